#pragma once
// The bodies of the scenario commands of a workspace: the registry, the scenario lifecycle, its
// activation and preview, and its tags, tool switches, pass-through and SSL prerequisites. Each is
// one operation of the application state; its messages pass through unchanged.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/rule_common.h"
#include "models/workspace.h"
#include "state/scenarios/scenarios.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::scenarios {

using State = std::shared_ptr<state::AppState>;
template <class T>
using Result = std::expected<T, std::string>;

Result<models::ScenarioRegistryPayload> get_scenarios(const State& state, const std::string& workspace_id);
Result<models::Scenario> create_scenario(const State& state, const std::string& workspace_id,
                                         const models::ScenarioMetadata& metadata);
Result<models::Scenario> update_scenario(const State& state, const std::string& workspace_id,
                                         const std::string& scenario_id,
                                         const models::ScenarioMetadata& metadata);
Result<void> delete_scenario(const State& state, const std::string& workspace_id,
                             const std::string& scenario_id);
Result<models::Scenario> duplicate_scenario(const State& state, const std::string& workspace_id,
                                            const std::string& scenario_id, const std::string& name);
Result<state::scenarios::ScenarioActivationReport> activate_scenario(const State& state,
                                                                     const std::string& workspace_id,
                                                                     const std::string& scenario_id);
// Changes nothing.
Result<state::scenarios::ScenarioActivationSummary> preview_scenario_activation(
    const State& state, const std::string& workspace_id, const std::string& scenario_id);
Result<models::Scenario> set_scenario_tags(const State& state, const std::string& workspace_id,
                                           const std::string& scenario_id,
                                           const std::map<std::string, std::string>& tags);
Result<void> set_scenario_tool_enabled(const State& state, const std::string& workspace_id,
                                       const std::string& scenario_id, models::RuleKind kind, bool enabled);
// No declaration clears it.
Result<models::Scenario> set_scenario_passthrough(
    const State& state, const std::string& workspace_id, const std::string& scenario_id,
    const std::optional<models::ScenarioPassthrough>& passthrough);
Result<models::Scenario> set_scenario_ssl_prerequisites(const State& state, const std::string& workspace_id,
                                                        const std::string& scenario_id,
                                                        const std::vector<std::string>& hosts);

}  // namespace corvane::commands::scenarios
