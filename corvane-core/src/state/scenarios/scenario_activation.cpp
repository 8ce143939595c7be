// Activation and the effective rule set: the active lists, activation with its report, the preview,
// scenario tool flags, and the membership questions the rule listings ask.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unordered_set>

#include "base/timestamp.h"
#include "models/json_text_read.h"
#include "rules/engine.h"
#include "rules/shadowing.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/hosts/passthrough.h"
#include "state/scenarios/scenario_registry_edit.h"
#include "state/scenarios/scenarios.h"
#include "state/traffic/breakpoints.h"
#include "state/workspaces/workspaces.h"
#include "storage/persistence/save.h"

namespace corvane::state {
namespace scenarios {

std::vector<std::string> tool_warnings(const EffectiveState& state) {
  std::vector<std::string> out;
  for (auto kind : models::kRuleKinds) {
    const std::size_t n = state.refs.at(kind).size();
    if (state.tools.at(kind) || n == 0) continue;
    const auto label = models::kind_label(kind);
    out.push_back(fmt::format("{} is switched off, so the {} {} {} in this Scenario will not fire.", label, n,
                              label, n == 1 ? "rule" : "rules"));
  }
  return out;
}

}  // namespace scenarios

namespace {

using scenarios::commit_registry_edit;
using scenarios::find_scenario;

std::optional<scenarios::EffectiveState> effective_state_of(const models::ScenarioRegistryPayload& registry) {
  const auto* active = find_scenario(registry, registry.active_scenario_id);
  if (active == nullptr) return std::nullopt;
  return scenarios::EffectiveState{registry.shared_rule_refs.union_with(active->rule_refs),
                                   active->tool_states};
}

scenarios::EffectiveState effective_state_for(const models::ScenarioRegistryPayload& registry,
                                              const models::Scenario& scenario) {
  return {registry.shared_rule_refs.union_with(scenario.rule_refs), scenario.tool_states};
}

template <class Rule>
std::vector<Rule> keep_active(std::vector<Rule> rules, const std::set<std::string, std::less<>>& ids) {
  std::erase_if(rules, [&](const Rule& r) { return !ids.contains(r.common.id); });
  return rules;
}

}  // namespace

std::optional<scenarios::EffectiveState> AppStateScenarios::active_scenario_effective_state(
    std::string_view workspace_id) const {
  std::shared_lock lock(fields().scenario_registries_mu);
  auto it = fields().scenario_registries.find(workspace_id);
  if (it == fields().scenario_registries.end()) return std::nullopt;
  return effective_state_of(it->second);
}

std::set<std::string, std::less<>> AppStateScenarios::active_rule_ids(models::RuleKind kind) const {
  const auto state = active_scenario_effective_state(app().active_workspace_id());
  if (!state) return {};
  const auto& list = state->refs.at(kind);
  return {list.begin(), list.end()};
}

template <class Rule>
std::vector<Rule> AppStateScenarios::active_rules() const {
  return keep_active(fields().rule_engine->list<Rule>(), active_rule_ids(models::kind_of<Rule>));
}

#define CORVANE_ACTIVE_RULES(Rule) template std::vector<Rule> AppStateScenarios::active_rules<Rule>() const;
CORVANE_FOR_EACH_RULE_RECORD(CORVANE_ACTIVE_RULES)
#undef CORVANE_ACTIVE_RULES

std::vector<models::MapLocalRule> AppStateScenarios::active_map_local_rules() const {
  return active_rules<models::MapLocalRule>();
}
std::vector<models::BlockRule> AppStateScenarios::active_block_rules() const {
  return active_rules<models::BlockRule>();
}

void AppStateScenarios::emit_active_tool_lists() const {
  if (!fields().events.is_connected()) return;
  models::for_each_rule_kind([&]<class Rule>(std::type_identity<Rule>) {
    fields().events.emit(models::RuleKindTraits<Rule>::kEvent, active_rules<Rule>());
  });
}

void AppStateScenarios::write_workspace_tool_states_mirror(std::string_view workspace_id,
                                                           const models::ScenarioToolStates& states) const {
  auto written = storage::persistence::write_json_sync(
      app().workspace_rule_file(workspace_id, kToolsEnabledFile), models::ToolsEnabledConfig{states},
      "tools enabled compatibility mirror",
      [](const models::ToolsEnabledConfig& c) -> storage::persistence::Serialized {
        return models::json_form::write_pretty(c);
      });
  // The switches are kept in "scenarios.json", whose write the operation answers; this file only
  // follows them for older readers, so its failure is logged and the switch stands.
  if (!written) spdlog::error("{}", written.error());
}

namespace {

template <class Rule>
std::vector<Rule> referenced(const std::vector<Rule>& rules, const models::ScenarioRuleRefs& refs) {
  const auto& list = refs.at(models::kind_of<Rule>);
  const std::unordered_set<std::string_view> ids(list.begin(), list.end());
  std::vector<Rule> out;
  for (const auto& r : rules)
    if (ids.contains(r.common.id)) out.push_back(r);
  return out;
}

// The rules of the effective lists that can never fire; scripts all run, so they are not analysed.
std::vector<nlohmann::json> shadowed_rules_for_refs(const WorkspaceRulesPayload& rules,
                                                    const models::ScenarioRuleRefs& refs) {
  std::vector<nlohmann::json> out;
  for (const auto& shadowed : rules::shadowing::analyze_effective_rules(
           referenced(rules.map_local, refs), referenced(rules.breakpoints, refs),
           referenced(rules.block_list, refs), referenced(rules.network_conditioning, refs)))
    out.push_back(models::json_form::to_value_tree(shadowed));
  return out;
}

std::vector<std::string> unsatisfied_ssl_hosts(const AppState& state, const models::Scenario& scenario) {
  std::vector<std::string> out;
  for (const auto& host : scenario.ssl_prerequisites)
    if (!state.is_ssl_enabled_for_request(host, std::nullopt)) out.push_back(host);
  return out;
}

}  // namespace

std::expected<scenarios::ScenarioActivationReport, std::string> AppStateScenarios::activate_scenario(
    std::string_view workspace_id, std::string_view scenario_id) {
  std::lock_guard lock(fields().workspace_write_lock);
  if (workspace_id != app().active_workspace_id())
    return std::unexpected(std::string("Activate the Workspace before activating one of its Scenarios"));
  struct Found {
    models::Scenario scenario;
    scenarios::EffectiveState effective;
    bool changed = false;
  };
  // The switch happens only once "scenarios.json" records it: a failed write leaves the old
  // scenario active, its paused exchanges included. Activating the active one writes nothing.
  auto edited = commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<Found, std::string> {
        const auto* s = find_scenario(r, scenario_id);
        if (s == nullptr) return std::unexpected(std::string(scenarios::kScenarioNotFound));
        Found found{*s, effective_state_for(r, *s), r.active_scenario_id != s->id};
        r.active_scenario_id = s->id;
        return found;
      },
      [&](const scenarios::Edited<Found>& saved) {
        app().cancel_all_breakpoints();
        write_workspace_tool_states_mirror(workspace_id, saved.value.scenario.tool_states);
        apply_active_scenario_runtime_locked(lock);
        emit_active_tool_lists();
      },
      [](const Found& found) { return found.changed; });
  if (!edited) return std::unexpected(std::move(edited.error()));
  const auto& [scenario, effective, changed] = edited->value;
  if (changed)
    fields().events.emit_with("scenario:switched", [&] {
      return scenarios::ScenarioSwitched{std::string(workspace_id), scenario.id, scenario.metadata.name};
    });
  fields().passthrough.apply_scenario_passthrough(scenario.passthrough);
  const auto policy = fields().passthrough.current();
  return scenarios::ScenarioActivationReport{scenario.id,
                                             scenario.metadata.name,
                                             std::string(passthrough_mode_name(policy->mode)),
                                             std::string(passthrough_source_name(policy->source)),
                                             unsatisfied_ssl_hosts(app(), scenario),
                                             scenarios::tool_warnings(effective)};
}

std::expected<scenarios::ScenarioActivationSummary, std::string>
AppStateScenarios::preview_scenario_activation(std::string_view workspace_id, std::string_view scenario_id) {
  auto registry = scenario_registry(workspace_id);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const auto* previewed = find_scenario(*registry, scenario_id);
  if (previewed == nullptr) return std::unexpected(std::string(scenarios::kScenarioNotFound));
  const auto* current = find_scenario(*registry, registry->active_scenario_id);
  if (current == nullptr) return std::unexpected(std::string("Active Scenario is invalid"));

  const auto next = effective_state_for(*registry, *previewed);
  const auto now = effective_state_for(*registry, *current);
  const auto next_refs = scenarios::flattened_refs(next.refs);
  const auto now_refs = scenarios::flattened_refs(now.refs);
  scenarios::ScenarioActivationSummary summary;
  summary.scenario_id = previewed->id;
  summary.scenario_name = previewed->metadata.name;
  for (const auto& ref : next_refs) summary.enabled_rule_count += now_refs.contains(ref) ? 0 : 1;
  for (const auto& ref : now_refs) summary.disabled_rule_count += next_refs.contains(ref) ? 0 : 1;
  for (auto kind : models::kRuleKinds) {
    const bool on_next = next.tools.at(kind);
    const bool on_now = now.tools.at(kind);
    if (on_next && !on_now) summary.enabled_tools.push_back(kind);
    if (!on_next && on_now) summary.disabled_tools.push_back(kind);
  }
  // A workspace whose rule files cannot be read previews without the analysis. The rules are read
  // without the workspace lock, which a preview never waits for: it sees them before or after a
  // change running beside it, each list whole.
  if (auto rules = app().workspace_rules_payload_lock_free(workspace_id))
    summary.shadowed_rules = shadowed_rules_for_refs(*rules, next.refs);
  summary.passthrough = previewed->passthrough;
  summary.unsatisfied_ssl_hosts = unsatisfied_ssl_hosts(app(), *previewed);
  summary.warnings = scenarios::tool_warnings(next);
  return summary;
}

std::expected<void, std::string> AppStateScenarios::set_scenario_tool_enabled(std::string_view workspace_id,
                                                                              std::string_view scenario_id,
                                                                              models::RuleKind kind,
                                                                              bool enabled) {
  return set_tool_enabled_for_scenario(workspace_id, scenario_id, kind, enabled);
}

std::expected<void, std::string> AppStateScenarios::set_tool_enabled_for_scenario(
    std::optional<std::string_view> workspace_id, std::optional<std::string_view> scenario_id,
    models::RuleKind kind, bool enabled) {
  std::lock_guard lock(fields().workspace_write_lock);
  const std::string workspace = workspace_id ? std::string(*workspace_id) : app().active_workspace_id();
  std::string scenario;
  if (scenario_id) {
    scenario = std::string(*scenario_id);
  } else {
    auto active = workspace_active_scenario_id(workspace);
    if (!active) return std::unexpected(std::string(kWorkspaceNotFound));
    scenario = std::move(*active);
  }
  return set_scenario_tool_enabled_locked(lock, workspace, scenario, kind, enabled);
}

std::expected<void, std::string> AppStateScenarios::set_scenario_tool_enabled_locked(
    const WorkspaceWriteGuard& workspace_lock, std::string_view workspace_id, std::string_view scenario_id,
    models::RuleKind kind, bool enabled) {
  struct Changed {
    models::ScenarioToolStates tools;
    bool active_in_workspace = false;
    bool active_workspace = false;
  };
  auto edited = commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<Changed, std::string> {
        auto* s = find_scenario(r, scenario_id);
        if (s == nullptr) return std::unexpected(std::string(scenarios::kScenarioNotFound));
        s->tool_states.at(kind) = enabled;
        s->updated_at = base::Timestamp::now(fields().clock);
        Changed out{s->tool_states, r.active_scenario_id == s->id, false};
        if (out.active_in_workspace) out.active_workspace = workspace_id == app().active_workspace_id();
        return out;
      },
      [&](const scenarios::Edited<Changed>& saved) {
        if (saved.value.active_in_workspace)
          write_workspace_tool_states_mirror(workspace_id, saved.value.tools);
        if (saved.value.active_workspace) apply_active_scenario_runtime_locked(workspace_lock);
      });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return {};
}

bool AppStateScenarios::workspace_rule_exists(std::string_view workspace_id, models::RuleKind kind,
                                              std::string_view rule_id) const {
  if (workspace_id == app().active_workspace_id()) {
    return models::visit_rule_kind(kind, [&]<class Rule>(std::type_identity<Rule>) {
      return fields().rule_engine->get<Rule>(rule_id).has_value();
    });
  }
  // all_workspace_rule_refs reads nothing for an id that is not registered.
  const auto refs = all_workspace_rule_refs(workspace_id);
  const auto& list = refs.at(kind);
  return std::find(list.begin(), list.end(), rule_id) != list.end();
}

scenarios::RuleMembershipIndex AppStateScenarios::rule_membership_for_workspace(std::string_view workspace_id,
                                                                                models::RuleKind kind) const {
  scenarios::RuleMembershipIndex index;
  std::shared_lock lock(fields().scenario_registries_mu);
  auto it = fields().scenario_registries.find(workspace_id);
  if (it == fields().scenario_registries.end()) return index;
  for (const auto& s : it->second.scenarios)
    for (const auto& id : s.rule_refs.at(kind)) index.scenarios_by_rule[id].push_back(s.id);
  const auto& shared = it->second.shared_rule_refs.at(kind);
  index.shared.insert(shared.begin(), shared.end());
  return index;
}

}  // namespace corvane::state
