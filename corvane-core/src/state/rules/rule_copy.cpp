// Copying a rule into another workspace or into its own: the copy gets a new id and fresh times,
// a Map Local copy its own payload file, and is assigned in the target. Every file is read and
// written on the blocking pool.

#include <fmt/format.h>

#include <algorithm>

#include "base/run_blocking.h"
#include "base/timestamp.h"
#include "base/uuid.h"
#include "models/json_form.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/workspaces/managed_payloads.h"
#include "state/workspaces/workspaces.h"
#include "storage/persistence/save.h"

namespace corvane::state {

namespace persistence = storage::persistence;
using Target = models::RuleAssignmentTarget;

namespace {

template <class Rule>
boost::asio::awaitable<std::expected<std::string, std::string>> copy_of_kind(std::shared_ptr<AppState> self,
                                                                             std::string rule_id,
                                                                             std::string source,
                                                                             std::string target_workspace,
                                                                             std::optional<Target> target) {
  // Every awaitable is named before its co_await: g++ 12 destroys temporaries of the expression twice.
  auto& pool = self->fields().pool;
  if constexpr (models::RuleKindTraits<Rule>::kManagedPayload) {
    auto reading =
        base::run_blocking(pool, [&] { return self->read_workspace_map_local_rule(source, rule_id); });
    auto rule = co_await std::move(reading);
    if (!rule) co_return std::unexpected(std::move(rule.error()));
    const std::string new_id = base::new_uuid_v4();
    auto cloning = self->clone_map_local_source(*rule, new_id);
    auto clone = co_await std::move(cloning);
    if (!clone) co_return std::unexpected(std::move(clone.error()));
    rule->common.id = new_id;
    rule->common.created_at = rule->common.updated_at = base::Timestamp::now(self->clock());
    rule->local_path = clone->local_path;
    rule->remote_url = clone->remote_url;
    auto placing = self->place_cloned_rule(std::move(target_workspace), std::move(target), std::move(*rule));
    auto placed = co_await std::move(placing);
    if (!placed) {
      if (clone->created_file) {
        auto removing = remove_managed_map_local_file_async(pool, self->data_dir(), new_id,
                                                            clone->created_file->string());
        co_await std::move(removing);
      }
      co_return std::unexpected(std::move(placed.error()));
    }
    co_return new_id;
  } else {
    auto cloning = base::run_blocking(pool, [&] { return self->clone_rule_for_copy<Rule>(source, rule_id); });
    auto copy = co_await std::move(cloning);
    if (!copy) co_return std::unexpected(std::move(copy.error()));
    std::string id = copy->common.id;
    auto placing = self->place_cloned_rule(std::move(target_workspace), std::move(target), std::move(*copy));
    auto placed = co_await std::move(placing);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    co_return id;
  }
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>>
AppStateRules::copy_rule_to_workspace_assigned(models::RuleKind kind, std::string rule_id,
                                               std::string source_workspace_id,
                                               std::string target_workspace_id,
                                               std::optional<Target> target) {
  auto self = app().shared_from_this();
  if (!app().workspace_exists(target_workspace_id))
    co_return std::unexpected(std::string(kWorkspaceNotFound));
  auto copying = visit_rule_kind(kind, [&]<class Rule>(std::type_identity<Rule>) {
    return copy_of_kind<Rule>(self, std::move(rule_id), std::move(source_workspace_id),
                              std::move(target_workspace_id), std::move(target));
  });
  co_return co_await std::move(copying);
}

template <class Rule>
std::expected<Rule, std::string> AppStateRules::clone_rule_for_copy(std::string_view source_workspace_id,
                                                                    std::string_view rule_id) {
  using Traits = WorkspaceRule<Rule>;
  std::optional<Rule> found;
  {
    std::lock_guard lock(fields().workspace_write_lock);
    if (source_workspace_id == app().active_workspace_id()) {
      found = fields().rule_engine->get<Rule>(rule_id);
    } else if (app().workspace_exists(source_workspace_id)) {  // only registered ids name folders
      auto rules = load_target_rules<Rule>(app().workspace_rule_file(source_workspace_id, Traits::kFile),
                                           Traits::kFile);
      if (!rules) return std::unexpected(std::move(rules.error()));
      auto it =
          std::find_if(rules->begin(), rules->end(), [&](const Rule& r) { return r.common.id == rule_id; });
      if (it != rules->end()) found = std::move(*it);
    }
  }
  if (!found) return std::unexpected(fmt::format("{} not found: {}", models::kNotFoundOf<Rule>, rule_id));
  found->common.id = base::new_uuid_v4();
  found->common.created_at = found->common.updated_at = base::Timestamp::now(fields().clock);
  return std::move(*found);
}

template <class Rule>
boost::asio::awaitable<std::expected<void, std::string>> AppStateRules::place_cloned_rule(
    std::string target_workspace_id, std::optional<Target> target, Rule rule) {
  auto self = app().shared_from_this();
  auto placing = base::run_blocking(
      fields().pool,
      [self, target_workspace_id = std::move(target_workspace_id), target = std::move(target),
       rule = std::move(rule)]() mutable -> std::expected<void, std::string> {
        // A job that throws would never answer its caller: the copy fails with what stopped it.
        try {
          return self->place_cloned_rule_blocking(target_workspace_id, target, std::move(rule));
        } catch (const std::exception& e) {
          return std::unexpected(fmt::format("Target workspace copy task failed: {}", e.what()));
        }
      });
  co_return co_await std::move(placing);
}

template <class Rule>
std::expected<void, std::string> AppStateRules::place_cloned_rule_blocking(
    std::string_view target_workspace_id, const std::optional<Target>& target, Rule rule) {
  using Traits = WorkspaceRule<Rule>;
  std::lock_guard lock(fields().workspace_write_lock);
  if (!app().workspace_exists(target_workspace_id)) return std::unexpected(std::string(kWorkspaceNotFound));
  if (auto valid = validate_assignment_target_locked(lock, target_workspace_id, target); !valid) return valid;
  const std::string id = rule.common.id;
  if (target_workspace_id == app().active_workspace_id()) {
    if (auto added = add_rule_definition(std::move(rule)); !added) return added;
    // An unassigned copy would be the answer's "failed" yet live after a restart.
    if (auto assigned = assign_new_rule_locked(lock, target_workspace_id, Traits::kKind, id, target);
        !assigned) {
      remove_active_rule(Traits::kKind, id);
      return assigned;
    }
    app().apply_active_scenario_runtime_locked(lock);
    return {};
  }
  app().ensure_workspace_dir(target_workspace_id);
  const auto path = app().workspace_rule_file(target_workspace_id, Traits::kFile);
  auto rules = load_target_rules<Rule>(path, Traits::kFile);
  if (!rules) return std::unexpected(std::move(rules.error()));
  if (auto valid = Traits::validate(rule, app()); !valid) return valid;
  auto held = app().workspace_rules_payload_locked(lock, target_workspace_id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto room = ensure_workspace_room(rule_count(*held), 1); !room) return room;
  // A file of another workspace keeps the active workspace's rules: normalised annotations and one
  // holder per externalKey.
  if (auto normalized = normalize_rule_annotations(rule); !normalized) return normalized;
  if (rule.common.external_key)
    if (auto free = ensure_external_key_free(target_workspace_id, *rule.common.external_key, id); !free)
      return free;
  const auto before = rule_file_before(path);
  rules->push_back(std::move(rule));
  auto written = persistence::write_json_sync(path, *rules, Traits::kFile,
                                              [](const std::vector<Rule>& r) -> persistence::Serialized {
                                                return models::json_form::write_pretty(r);
                                              });
  if (!written) return written;
  if (auto assigned = assign_new_rule_locked(lock, target_workspace_id, Traits::kKind, id, target);
      !assigned) {
    restore_rule_file(before, Traits::kFile);
    return assigned;
  }
  app().touch_workspace(target_workspace_id);
  return {};
}

#define CORVANE_COPY_OPERATIONS(Rule)                                                                 \
  template std::expected<Rule, std::string> AppStateRules::clone_rule_for_copy(std::string_view,      \
                                                                               std::string_view);     \
  template boost::asio::awaitable<std::expected<void, std::string>> AppStateRules::place_cloned_rule( \
      std::string, std::optional<Target>, Rule);                                                      \
  template std::expected<void, std::string> AppStateRules::place_cloned_rule_blocking(                \
      std::string_view, const std::optional<Target>&, Rule);
CORVANE_FOR_EACH_RULE_RECORD(CORVANE_COPY_OPERATIONS)
#undef CORVANE_COPY_OPERATIONS

}  // namespace corvane::state
