#include "state/workspace_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "models/json_text_read.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/settings.h"
#include "state/workspaces.h"
#include "storage/persistence/load.h"

namespace corvane::state {

namespace persistence = storage::persistence;

template <class Rule>
std::expected<std::vector<Rule>, std::string> load_target_rules(const std::filesystem::path& path,
                                                                std::string_view label) {
  const auto bytes = persistence::read_state_file(path);
  if (!bytes) {
    if (persistence::is_absence(bytes.error())) return std::vector<Rule>{};
    return std::unexpected(fmt::format("Failed to read target workspace {} at {}: {}", label, path.string(),
                                       bytes.error().message()));
  }
  auto rules = models::json_form::from_json_text<std::vector<Rule>>(*bytes);
  if (!rules)
    return std::unexpected(
        fmt::format("Failed to parse target workspace {} at {}: {}", label, path.string(), rules.error()));
  return std::move(*rules);
}

template std::expected<std::vector<models::MapLocalRule>, std::string> load_target_rules(
    const std::filesystem::path&, std::string_view);
template std::expected<std::vector<models::BreakpointRule>, std::string> load_target_rules(
    const std::filesystem::path&, std::string_view);
template std::expected<std::vector<models::BlockRule>, std::string> load_target_rules(
    const std::filesystem::path&, std::string_view);
template std::expected<std::vector<models::ThrottleRule>, std::string> load_target_rules(
    const std::filesystem::path&, std::string_view);
template std::expected<std::vector<models::ScriptRule>, std::string> load_target_rules(
    const std::filesystem::path&, std::string_view);

namespace {

template <class Rule>
std::expected<std::vector<Rule>, std::string> read_rule_file(const AppState& state,
                                                             std::string_view workspace_id) {
  using Traits = WorkspaceRule<Rule>;
  return load_target_rules<Rule>(state.workspace_rule_file(workspace_id, Traits::FILE), Traits::FILE);
}

}  // namespace

bool AppState::workspace_exists(std::string_view workspace_id) const {
  std::shared_lock lock(f_->workspaces_mu);
  return std::any_of(f_->workspaces.begin(), f_->workspaces.end(),
                     [&](const models::Workspace& w) { return w.id == workspace_id; });
}

std::expected<WorkspaceRulesPayload, std::string> AppState::workspace_rules_payload_locked(
    std::string_view workspace_id) const {
  WorkspaceRulesPayload payload;
  if (workspace_id == active_workspace_id()) {
    const auto& engine = *f_->rule_engine;
    payload.map_local = engine.map_local_rules();
    payload.breakpoints = engine.breakpoint_rules();
    payload.block_rules = engine.block_rules();
    payload.throttle_rules = engine.throttle_rules();
    payload.script_rules = engine.script_rules();
    payload.tools_enabled.switches = tool_states();
    return payload;
  }
  auto map_local = read_rule_file<models::MapLocalRule>(*this, workspace_id);
  if (!map_local) return std::unexpected(std::move(map_local.error()));
  auto breakpoints = read_rule_file<models::BreakpointRule>(*this, workspace_id);
  if (!breakpoints) return std::unexpected(std::move(breakpoints.error()));
  auto block = read_rule_file<models::BlockRule>(*this, workspace_id);
  if (!block) return std::unexpected(std::move(block.error()));
  auto throttle = read_rule_file<models::ThrottleRule>(*this, workspace_id);
  if (!throttle) return std::unexpected(std::move(throttle.error()));
  auto script = read_rule_file<models::ScriptRule>(*this, workspace_id);
  if (!script) return std::unexpected(std::move(script.error()));
  payload.map_local = std::move(*map_local);
  payload.breakpoints = std::move(*breakpoints);
  payload.block_rules = std::move(*block);
  payload.throttle_rules = std::move(*throttle);
  payload.script_rules = std::move(*script);
  payload.tools_enabled.switches = load_workspace_tools_enabled(workspace_id);
  return payload;
}

std::expected<WorkspaceRulesPayload, std::string> AppState::get_workspace_rules(
    std::string_view workspace_id) {
  std::lock_guard lock(f_->workspace_write_lock);
  if (!workspace_exists(workspace_id)) return std::unexpected(std::string(kWorkspaceNotFound));
  return workspace_rules_payload_locked(workspace_id);
}

std::expected<models::MapLocalRule, std::string> AppState::read_workspace_map_local_rule(
    std::string_view workspace_id, std::string_view rule_id) {
  const auto not_found = [&] {
    return std::unexpected(fmt::format("Map Local rule not found: {}", rule_id));
  };
  std::lock_guard lock(f_->workspace_write_lock);
  if (workspace_id == active_workspace_id()) {
    auto rule = f_->rule_engine->get_map_local_by_id(rule_id);
    if (!rule) return not_found();
    return std::move(*rule);
  }
  // A folder is named only from a registered id: any other text, "../x" say, has no files.
  if (!workspace_exists(workspace_id)) return not_found();
  auto rules = read_rule_file<models::MapLocalRule>(*this, workspace_id);
  if (!rules) return std::unexpected(std::move(rules.error()));
  for (auto& rule : *rules)
    if (rule.common.id == rule_id) return std::move(rule);
  return not_found();
}

models::ScenarioToolStates AppState::load_workspace_tools_enabled(std::string_view workspace_id) const {
  auto read = persistence::load_json_sync(workspace_rule_file(workspace_id, kToolsEnabledFile),
                                          models::json_form::from_json_text<models::WorkspaceToolsEnabled>);
  return read ? read->switches : models::ScenarioToolStates{};
}

std::expected<void, std::string> AppState::set_workspace_tool_enabled(std::string_view workspace_id,
                                                                      models::RuleKind kind, bool enabled) {
  std::lock_guard lock(f_->workspace_write_lock);
  if (!workspace_exists(workspace_id)) return std::unexpected(std::string(kWorkspaceNotFound));
  auto active = workspace_active_scenario_id(workspace_id);
  if (!active) return std::unexpected(std::string("Scenario registry not found"));
  auto set = set_scenario_tool_enabled_locked(workspace_id, *active, kind, enabled);
  if (!set) return set;
  emit_workspace_rules_updated(workspace_id);
  return {};
}

void AppState::emit_workspace_rules_updated(std::string_view workspace_id) const {
  f_->events.emit("workspace-rules:updated", WorkspaceRulesUpdated{std::string(workspace_id)});
}

}  // namespace corvane::state
