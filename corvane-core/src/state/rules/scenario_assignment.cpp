// Rule assignment: placing and taking back references to rules in the shared list and in
// scenarios, where a new rule's reference goes, swapping one reference for another, and dropping the
// references of a removed rule.

#include <fmt/format.h>

#include <algorithm>

#include "base/run_blocking.h"
#include "base/timestamp.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/scenarios/scenario_registry_edit.h"
#include "state/scenarios/scenarios.h"
#include "state/workspaces/workspaces.h"

namespace corvane::state {

namespace {

using scenarios::commit_registry_edit;
using scenarios::find_scenario;
using Target = models::RuleAssignmentTarget;

constexpr std::string_view kRuleNotInLibrary = "Rule not found in Workspace Rule Library";
constexpr std::string_view kNotAssigned = "Rule is not assigned to this Scenario";

}  // namespace

std::expected<void, std::string> AppStateRules::set_rule_assignment(std::string_view workspace_id,
                                                                    models::RuleKind kind,
                                                                    std::string_view rule_id,
                                                                    const Target& target, bool assigned) {
  std::lock_guard lock(fields().workspace_write_lock);
  return set_rule_assignment_locked(lock, workspace_id, kind, rule_id, target, assigned);
}

std::expected<void, std::string> AppStateRules::set_rule_assignment_locked(
    const WorkspaceWriteGuard& workspace_lock, std::string_view workspace_id, models::RuleKind kind,
    std::string_view rule_id, const Target& target, bool assigned) {
  if (!app().workspace_rule_exists(workspace_id, kind, rule_id))
    return std::unexpected(std::string(kRuleNotInLibrary));
  auto edited = commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<bool, std::string> {
        if (std::holds_alternative<Target::Shared>(target.value)) {
          scenarios::update_reference(r.shared_rule_refs.at(kind), rule_id, assigned);
        } else if (std::holds_alternative<Target::RuleLibrary>(target.value)) {
          if (assigned)
            return std::unexpected(std::string("Rule Library rules are intentionally unassigned"));
          scenarios::remove_reference_from_registry(r, kind, rule_id);
        } else {
          const auto& id = std::get<Target::Scenario>(target.value).scenario_id;
          auto* s = find_scenario(r, id);
          if (s == nullptr) return std::unexpected(std::string(scenarios::kScenarioNotFound));
          scenarios::update_reference(s->rule_refs.at(kind), rule_id, assigned);
          s->updated_at = base::Timestamp::now(fields().clock);
        }
        return workspace_id == app().active_workspace_id();
      },
      [&](const scenarios::Edited<bool>& saved) {
        if (!saved.value) return;
        app().apply_active_scenario_runtime_locked(workspace_lock);
        emit_active_rules_updated(kind);
      });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return {};
}

std::expected<void, std::string> AppStateRules::assign_new_rule_locked(
    const WorkspaceWriteGuard& workspace_lock, std::string_view workspace_id, models::RuleKind kind,
    std::string_view rule_id, const std::optional<Target>& target) {
  Target placed;
  if (target) {
    placed = *target;
  } else {
    auto active = app().workspace_active_scenario_id(workspace_id);
    if (!active) return std::unexpected(std::string(kWorkspaceNotFound));
    placed.value = Target::Scenario{std::move(*active)};
  }
  if (std::holds_alternative<Target::RuleLibrary>(placed.value)) return {};
  return set_rule_assignment_locked(workspace_lock, workspace_id, kind, rule_id, placed, true);
}

std::expected<void, std::string> AppStateRules::validate_assignment_target_locked(
    const WorkspaceWriteGuard&, std::string_view workspace_id, const std::optional<Target>& target) const {
  {
    std::shared_lock lock(fields().scenario_registries_mu);
    auto it = fields().scenario_registries.find(workspace_id);
    if (it == fields().scenario_registries.end()) return std::unexpected(std::string(kWorkspaceNotFound));
    const auto* scenario = target ? std::get_if<Target::Scenario>(&target->value) : nullptr;
    if (scenario == nullptr || find_scenario(it->second, scenario->scenario_id) != nullptr) return {};
  }
  std::shared_lock lock(fields().workspaces_mu);
  for (const auto& w : fields().workspaces)
    if (w.id == workspace_id)
      return std::unexpected(fmt::format("Scenario not found in Workspace {}", w.name));
  return std::unexpected(std::string(kWorkspaceNotFound));
}

std::expected<void, std::string> AppStateRules::swap_scenario_rule_reference(std::string_view workspace_id,
                                                                             std::string_view scenario_id,
                                                                             models::RuleKind kind,
                                                                             std::string_view old_id,
                                                                             std::string_view new_id) {
  std::lock_guard lock(fields().workspace_write_lock);
  if (!app().workspace_rule_exists(workspace_id, kind, new_id))
    return std::unexpected(std::string("Independent rule copy is missing from the Rule Library"));
  auto edited = commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<bool, std::string> {
        auto* s = find_scenario(r, scenario_id);
        if (s == nullptr) return std::unexpected(std::string(scenarios::kScenarioNotFound));
        auto& list = s->rule_refs.at(kind);
        auto it = std::find(list.begin(), list.end(), old_id);
        if (it == list.end()) return std::unexpected(std::string(kNotAssigned));
        *it = std::string(new_id);
        list.erase(std::unique(list.begin(), list.end()), list.end());
        s->updated_at = base::Timestamp::now(fields().clock);
        return workspace_id == app().active_workspace_id();
      },
      [&](const scenarios::Edited<bool>& saved) {
        if (!saved.value) return;
        app().apply_active_scenario_runtime_locked(lock);
        emit_active_rules_updated(kind);
      });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return {};
}

std::expected<void, std::string> AppStateRules::remove_rule_references_locked(
    const WorkspaceWriteGuard&, std::string_view workspace_id, models::RuleKind kind,
    std::string_view rule_id, const std::function<std::expected<void, std::string>()>& remove_rule) {
  // No registry: no references to drop. Registries come and go only under the workspace lock.
  if (!app().workspace_active_scenario_id(workspace_id)) return remove_rule();
  // Saved also when nothing changed, so the file follows memory after every removal.
  auto edited = commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<bool, std::string> {
        return scenarios::remove_reference_from_registry(r, kind, rule_id);
      },
      [&](const scenarios::Edited<bool>& saved) -> std::expected<void, std::string> {
        auto removed = remove_rule();
        // The rule stays, so its references come back; a failed save of them is logged, and the
        // next start finds the rule unassigned rather than gone.
        if (!removed) app().save_scenario_registry(workspace_id, saved.before);
        return removed;
      });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return {};
}

boost::asio::awaitable<std::expected<std::string, std::string>> AppStateRules::make_scenario_rule_independent(
    std::string workspace_id, std::string scenario_id, models::RuleKind kind, std::string rule_id) {
  auto self = app().shared_from_this();
  auto registry = app().scenario_registry(workspace_id);
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  const auto* scenario = find_scenario(*registry, scenario_id);
  if (scenario == nullptr) co_return std::unexpected(std::string(scenarios::kScenarioNotFound));
  const auto& list = scenario->rule_refs.at(kind);
  if (std::find(list.begin(), list.end(), rule_id) == list.end())
    co_return std::unexpected(std::string(kNotAssigned));
  // Awaitables are named before their co_await: g++ 12 destroys temporaries of the expression twice.
  auto copying = copy_rule_to_workspace_assigned(kind, rule_id, workspace_id, workspace_id,
                                                 Target{Target::RuleLibrary{}});
  auto copy = co_await std::move(copying);
  if (!copy) co_return copy;
  auto swapping = base::run_blocking(fields().pool, [&, self] {
    auto done = self->swap_scenario_rule_reference(workspace_id, scenario_id, kind, rule_id, *copy);
    if (!done) (void)self->remove_workspace_rule(workspace_id, kind, *copy);
    return done;
  });
  auto swapped = co_await std::move(swapping);
  if (!swapped) co_return std::unexpected(std::move(swapped.error()));
  co_return std::move(*copy);
}

}  // namespace corvane::state
