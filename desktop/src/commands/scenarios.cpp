// The bodies of the scenario commands.

#include "commands/scenarios.h"

#include "state/app_state.h"
#include "state/scenarios/scenarios.h"

namespace corvane::commands::scenarios {

Result<models::ScenarioRegistryPayload> get_scenarios(const State& state, const std::string& workspace_id) {
  return state->scenario_registry(workspace_id);
}

Result<models::Scenario> create_scenario(const State& state, const std::string& workspace_id,
                                         const models::ScenarioMetadata& metadata) {
  return state->create_scenario(workspace_id, metadata);
}

Result<models::Scenario> update_scenario(const State& state, const std::string& workspace_id,
                                         const std::string& scenario_id,
                                         const models::ScenarioMetadata& metadata) {
  return state->update_scenario(workspace_id, scenario_id, metadata);
}

Result<void> delete_scenario(const State& state, const std::string& workspace_id,
                             const std::string& scenario_id) {
  // The window reads the new active Scenario from the registry event, so the id is not answered.
  auto deleted = state->delete_scenario(workspace_id, scenario_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

Result<models::Scenario> duplicate_scenario(const State& state, const std::string& workspace_id,
                                            const std::string& scenario_id, const std::string& name) {
  return state->duplicate_scenario(workspace_id, scenario_id, name);
}

Result<state::scenarios::ScenarioActivationReport> activate_scenario(const State& state,
                                                                     const std::string& workspace_id,
                                                                     const std::string& scenario_id) {
  return state->activate_scenario(workspace_id, scenario_id);
}

Result<state::scenarios::ScenarioActivationSummary> preview_scenario_activation(
    const State& state, const std::string& workspace_id, const std::string& scenario_id) {
  return state->preview_scenario_activation(workspace_id, scenario_id);
}

Result<models::Scenario> set_scenario_tags(const State& state, const std::string& workspace_id,
                                           const std::string& scenario_id,
                                           const std::map<std::string, std::string>& tags) {
  return state->set_scenario_tags(workspace_id, scenario_id, tags);
}

Result<void> set_scenario_tool_enabled(const State& state, const std::string& workspace_id,
                                       const std::string& scenario_id, models::RuleKind kind, bool enabled) {
  return state->set_scenario_tool_enabled(workspace_id, scenario_id, kind, enabled);
}

Result<models::Scenario> set_scenario_passthrough(
    const State& state, const std::string& workspace_id, const std::string& scenario_id,
    const std::optional<models::ScenarioPassthrough>& passthrough) {
  return state->set_scenario_passthrough(workspace_id, scenario_id, passthrough);
}

Result<models::Scenario> set_scenario_ssl_prerequisites(const State& state, const std::string& workspace_id,
                                                        const std::string& scenario_id,
                                                        const std::vector<std::string>& hosts) {
  return state->set_scenario_ssl_prerequisites(workspace_id, scenario_id, hosts);
}

}  // namespace corvane::commands::scenarios
