// The bodies of the scenario commands.

#include "commands/scenarios.h"

#include "state/scenarios/app_state_scenarios.h"
#include "state/scenarios/scenarios.h"

namespace corvane::commands::scenarios {

namespace {

state::AppStateScenarios& scenario_part(const State& state) {
  return state::part_of<state::AppStateScenarios>(*state);
}

}  // namespace

Result<models::ScenarioRegistryPayload> get_scenarios(const State& state, const std::string& workspace_id) {
  return scenario_part(state).scenario_registry(workspace_id);
}

Result<models::Scenario> create_scenario(const State& state, const std::string& workspace_id,
                                         const models::ScenarioMetadata& metadata) {
  return scenario_part(state).create_scenario(workspace_id, metadata);
}

Result<models::Scenario> update_scenario(const State& state, const std::string& workspace_id,
                                         const std::string& scenario_id,
                                         const models::ScenarioMetadata& metadata) {
  return scenario_part(state).update_scenario(workspace_id, scenario_id, metadata);
}

Result<void> delete_scenario(const State& state, const std::string& workspace_id,
                             const std::string& scenario_id) {
  // The window reads the new active Scenario from the registry event, so the id is not answered.
  auto deleted = scenario_part(state).delete_scenario(workspace_id, scenario_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

Result<models::Scenario> duplicate_scenario(const State& state, const std::string& workspace_id,
                                            const std::string& scenario_id, const std::string& name) {
  return scenario_part(state).duplicate_scenario(workspace_id, scenario_id, name);
}

Result<state::scenarios::ScenarioActivationReport> activate_scenario(const State& state,
                                                                     const std::string& workspace_id,
                                                                     const std::string& scenario_id) {
  return scenario_part(state).activate_scenario(workspace_id, scenario_id);
}

Result<state::scenarios::ScenarioActivationSummary> preview_scenario_activation(
    const State& state, const std::string& workspace_id, const std::string& scenario_id) {
  return scenario_part(state).preview_scenario_activation(workspace_id, scenario_id);
}

Result<models::Scenario> set_scenario_tags(const State& state, const std::string& workspace_id,
                                           const std::string& scenario_id,
                                           const std::map<std::string, std::string>& tags) {
  return scenario_part(state).set_scenario_tags(workspace_id, scenario_id, tags);
}

Result<void> set_scenario_tool_enabled(const State& state, const std::string& workspace_id,
                                       const std::string& scenario_id, models::RuleKind kind, bool enabled) {
  return scenario_part(state).set_scenario_tool_enabled(workspace_id, scenario_id, kind, enabled);
}

Result<models::Scenario> set_scenario_passthrough(
    const State& state, const std::string& workspace_id, const std::string& scenario_id,
    const std::optional<models::ScenarioPassthrough>& passthrough) {
  return scenario_part(state).set_scenario_passthrough(workspace_id, scenario_id, passthrough);
}

Result<models::Scenario> set_scenario_ssl_prerequisites(const State& state, const std::string& workspace_id,
                                                        const std::string& scenario_id,
                                                        const std::vector<std::string>& hosts) {
  return scenario_part(state).set_scenario_ssl_prerequisites(workspace_id, scenario_id, hosts);
}

}  // namespace corvane::commands::scenarios
