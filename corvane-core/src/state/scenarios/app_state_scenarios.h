#pragma once
// The state's part for scenarios: each workspace's registry ("scenarios.json"), their life cycle,
// and the activation that makes one scenario's rules the active set.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state_part.h"

// The records the part names; a caller that reads them includes their headers
// (models/workspace.h, models/scenario_tools.h, models/rule_common.h).
namespace corvane::models {
enum class RuleKind : uint8_t;
struct BlockRule;
struct MapLocalRule;
struct Scenario;
struct ScenarioMetadata;
struct ScenarioPassthrough;
struct ScenarioRegistryPayload;
struct ScenarioRuleRefs;
struct ScenarioToolStates;
}  // namespace corvane::models

namespace corvane::state {

class AppStateScenarios : public AppStatePart<AppStateScenarios> {
 public:
  // --- scenario registries ---
  // A copy, or "Workspace not found".
  std::expected<models::ScenarioRegistryPayload, std::string> scenario_registry(
      std::string_view workspace_id) const;
  std::optional<std::string> workspace_active_scenario_id(std::string_view workspace_id) const;
  // Writes "scenarios.json" and answers the write's failure.
  std::expected<void, std::string> write_scenario_registry(
      std::string_view workspace_id, const models::ScenarioRegistryPayload& registry) const;
  // Writes "scenarios.json"; a failure is logged and memory stays authoritative.
  void save_scenario_registry(std::string_view workspace_id,
                              const models::ScenarioRegistryPayload& registry) const;
  // The ids of the rules in the workspace's five rule files, in file order; an unregistered id has none.
  models::ScenarioRuleRefs all_workspace_rule_refs(std::string_view workspace_id) const;
  // A fresh registry with one active "Current setup" scenario over every rule of the workspace.
  models::ScenarioRegistryPayload migrated_scenario_registry(std::string_view workspace_id) const;

  // --- scenario lifecycle ---
  std::expected<models::Scenario, std::string> create_scenario(std::string_view workspace_id,
                                                               const models::ScenarioMetadata& metadata);
  std::expected<models::Scenario, std::string> create_scenario_with(std::string_view workspace_id,
                                                                    const models::ScenarioMetadata& metadata,
                                                                    const scenarios::ScenarioDraft& draft);
  std::expected<models::Scenario, std::string> update_scenario(std::string_view workspace_id,
                                                               std::string_view scenario_id,
                                                               const models::ScenarioMetadata& metadata);
  std::expected<models::Scenario, std::string> duplicate_scenario(std::string_view workspace_id,
                                                                  std::string_view source_id,
                                                                  std::string_view name);
  // The workspace's active scenario id after the deletion.
  std::expected<std::string, std::string> delete_scenario(std::string_view workspace_id,
                                                          std::string_view scenario_id);
  std::expected<models::Scenario, std::string> set_scenario_tags(
      std::string_view workspace_id, std::string_view scenario_id,
      const std::map<std::string, std::string>& tags);
  std::expected<models::Scenario, std::string> set_scenario_passthrough(
      std::string_view workspace_id, std::string_view scenario_id,
      const std::optional<models::ScenarioPassthrough>& passthrough);
  std::expected<models::Scenario, std::string> set_scenario_ssl_prerequisites(
      std::string_view workspace_id, std::string_view scenario_id, const std::vector<std::string>& hosts);
  void emit_scenarios_updated(std::string_view workspace_id,
                              const models::ScenarioRegistryPayload& registry) const;

  // --- activation and the effective rule set ---
  std::optional<scenarios::EffectiveState> active_scenario_effective_state(
      std::string_view workspace_id) const;
  std::set<std::string, std::less<>> active_rule_ids(models::RuleKind kind) const;
  // The engine's rules of one kind that the shared references or the active scenario hold.
  template <class Rule>
  std::vector<Rule> active_rules() const;
  std::vector<models::MapLocalRule> active_map_local_rules() const;
  std::vector<models::BlockRule> active_block_rules() const;
  // The caller holds workspace_write_lock(): applies the active scenario of the active workspace.
  void apply_active_scenario_runtime_locked(const WorkspaceWriteGuard& workspace_lock);
  // The caller holds workspace_write_lock(), with the active workspace already switched (or its
  // files replaced): applies its active scenario, then in one bulk load empties the engine and
  // loads the workspace's five rule files. Until that load ends, traffic keeps the snapshots it had;
  // the map-local rules are emptied at once and refilled.
  void reload_active_workspace_rules_locked(const WorkspaceWriteGuard& workspace_lock);
  // The same, taking workspace_write_lock() itself.
  void reload_active_workspace_rules();
  void write_workspace_tool_states_mirror(std::string_view workspace_id,
                                          const models::ScenarioToolStates& states) const;
  std::expected<scenarios::ScenarioActivationReport, std::string> activate_scenario(
      std::string_view workspace_id, std::string_view scenario_id);
  std::expected<scenarios::ScenarioActivationSummary, std::string> preview_scenario_activation(
      std::string_view workspace_id, std::string_view scenario_id);
  std::expected<void, std::string> set_scenario_tool_enabled(std::string_view workspace_id,
                                                             std::string_view scenario_id,
                                                             models::RuleKind kind, bool enabled);
  std::expected<void, std::string> set_tool_enabled_for_scenario(std::optional<std::string_view> workspace_id,
                                                                 std::optional<std::string_view> scenario_id,
                                                                 models::RuleKind kind, bool enabled);
  std::expected<void, std::string> set_scenario_tool_enabled_locked(const WorkspaceWriteGuard& workspace_lock,
                                                                    std::string_view workspace_id,
                                                                    std::string_view scenario_id,
                                                                    models::RuleKind kind, bool enabled);
  bool workspace_rule_exists(std::string_view workspace_id, models::RuleKind kind,
                             std::string_view rule_id) const;
  scenarios::RuleMembershipIndex rule_membership_for_workspace(std::string_view workspace_id,
                                                               models::RuleKind kind) const;
  // "tools:map-local-updated" ... "tools:script-rules-updated" with the active lists, only while a
  // sink is connected.
  void emit_active_tool_lists() const;
};

}  // namespace corvane::state
