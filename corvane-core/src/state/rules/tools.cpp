// Rule operations on the active workspace: the definition adds, assigned adds, updates and
// removals of the five kinds, the tool switches of the active scenario and the tool events; and
// the managed Map Local payloads of copies and duplicates.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/run_blocking.h"
#include "base/timestamp.h"
#include "base/uuid.h"
#include "rules/engine.h"
#include "rules/tunnel_coverage.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/scenarios/scenarios.h"
#include "state/traffic/breakpoints.h"
#include "state/workspaces/managed_payloads.h"
#include "storage/persistence/private_paths.h"

namespace corvane::state {

void carry_over_authored_fields(std::optional<int32_t>& priority, std::optional<std::string>& external_key,
                                std::map<std::string, std::string>& tags,
                                std::optional<int32_t> stored_priority,
                                std::optional<std::string> stored_external_key,
                                std::map<std::string, std::string> stored_tags) {
  priority = stored_priority;
  external_key = std::move(stored_external_key);
  tags = std::move(stored_tags);
}

template <class Rule>
std::expected<void, std::string> AppStateRules::add_rule_definition(Rule rule) {
  if (auto normalized = normalize_rule_annotations(rule); !normalized) return normalized;
  if (rule.common.external_key)
    if (auto free =
            ensure_external_key_free(app().active_workspace_id(), *rule.common.external_key, rule.common.id);
        !free)
      return free;
  if constexpr (models::RuleKindTraits<Rule>::kBoundedDelays)
    if (auto bound = check_throttle_delays(rule); !bound) return bound;
  // A rule stored under the same id is replaced, which adds nothing.
  if (!fields().rule_engine->get<Rule>(rule.common.id))
    if (auto room = ensure_workspace_room(fields().rule_engine->rule_count(), 1); !room) return room;
  if (auto added = fields().rule_engine->add(std::move(rule)); !added) return added;
  save_rules_to_file<Rule>();
  return {};
}

template <class Rule>
std::expected<void, std::string> AppStateRules::add_rule_assigned(
    Rule rule, std::optional<models::RuleAssignmentTarget> target) {
  std::lock_guard lock(fields().workspace_write_lock);
  return add_rule_assigned_locked(lock, std::move(rule), std::move(target));
}

template <class Rule>
std::expected<void, std::string> AppStateRules::add_rule_assigned_locked(
    const WorkspaceWriteGuard& workspace_lock, Rule rule,
    std::optional<models::RuleAssignmentTarget> target) {
  using Traits = WorkspaceRule<Rule>;
  const std::string workspace = app().active_workspace_id();
  const std::string id = rule.common.id;
  if (auto added = add_rule_definition(std::move(rule)); !added) return added;
  auto assigned = assign_new_rule_locked(workspace_lock, workspace, Traits::kKind, id, target);
  if (!assigned) remove_active_rule(Traits::kKind, id);
  return assigned;
}

std::expected<void, std::string> AppStateRules::add_map_local_rule(models::MapLocalRule rule) {
  return add_rule_assigned(std::move(rule), std::nullopt);
}

template <class Rule>
std::expected<bool, std::string> AppStateRules::update_rule(Rule rule) {
  if (auto stored = fields().rule_engine->get<Rule>(rule.common.id))
    carry_over_authored_fields(rule.common.priority, rule.common.external_key, rule.common.tags,
                               stored->common.priority, std::move(stored->common.external_key),
                               std::move(stored->common.tags));
  return apply_rule_update(std::move(rule));
}

template <class Rule>
std::expected<bool, std::string> AppStateRules::apply_rule_update(Rule rule) {
  using Traits = WorkspaceRule<Rule>;
  if constexpr (Traits::kBoundedDelays)
    if (auto bound = check_throttle_delays(rule); !bound) return std::unexpected(std::move(bound.error()));
  std::optional<Rule> previous;
  if constexpr (Traits::kManagedPayload) previous = fields().rule_engine->get<Rule>(rule.common.id);
  const auto source = [&] {
    if constexpr (Traits::kManagedPayload)
      return std::pair(rule.source_type, rule.local_path);
    else
      return 0;
  }();
  auto updated = fields().rule_engine->update(std::move(rule));
  if (!updated || !*updated) return updated;
  if constexpr (Traits::kManagedPayload)
    if (previous && payload_left_behind(*previous, source.first, source.second))
      remove_managed_map_local_file(fields().data_dir, *previous);
  save_rules_to_file<Rule>();
  emit_active_rules_updated(Traits::kKind);
  return true;
}

std::expected<void, std::string> AppStateRules::upsert_active_map_local(models::MapLocalRule rule) {
  if (!fields().rule_engine->get<models::MapLocalRule>(rule.common.id))
    return add_rule_definition(std::move(rule));
  auto updated = update_rule(std::move(rule));
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

bool AppStateRules::remove_map_local_rule_definition(std::string_view rule_id) {
  auto removed = fields().rule_engine->remove<models::MapLocalRule>(rule_id);
  if (!removed) return false;
  save_rules_to_file<models::MapLocalRule>();
  if (removed->source_type == models::MapLocalSourceType::LocalFile)
    remove_managed_map_local_file(fields().data_dir, *removed);
  emit_active_rules_updated(models::RuleKind::MapLocal);
  return true;
}

bool AppStateRules::remove_active_rule(models::RuleKind kind, std::string_view rule_id) {
  return visit_rule_kind(kind, [&]<class Rule>(std::type_identity<Rule>) {
    if constexpr (models::RuleKindTraits<Rule>::kManagedPayload) {
      return remove_map_local_rule_definition(rule_id);
    } else {
      if (!fields().rule_engine->remove<Rule>(rule_id)) return false;
      save_rules_to_file<Rule>();
      emit_active_rules_updated(kind);
      return true;
    }
  });
}

std::expected<bool, std::string> AppStateRules::remove_rule_and_references(models::RuleKind kind,
                                                                           std::string_view rule_id) {
  std::lock_guard lock(fields().workspace_write_lock);
  const std::string workspace = app().active_workspace_id();
  if (!app().workspace_rule_exists(workspace, kind, rule_id)) return false;
  auto removed = remove_rule_references_locked(lock, workspace, kind, rule_id,
                                               [&]() -> std::expected<void, std::string> {
                                                 remove_active_rule(kind, rule_id);
                                                 return {};
                                               });
  // A rule that stayed is not a rule that was never there: the caller hears why.
  if (!removed) return std::unexpected(std::move(removed.error()));
  app().apply_active_scenario_runtime_locked(lock);
  return true;
}

void AppStateRules::emit_active_rules_updated(models::RuleKind kind) const {
  if (!fields().events.is_connected()) return;
  visit_rule_kind(kind, [&]<class Rule>(std::type_identity<Rule>) {
    using Traits = WorkspaceRule<Rule>;
    fields().events.emit(Traits::kEvent, app().active_rules<Rule>());
  });
}

void AppStateRules::set_tool_enabled(models::RuleKind kind, bool enabled) {
  auto set = app().set_tool_enabled_for_scenario(std::nullopt, std::nullopt, kind, enabled);
  if (!set)
    spdlog::error(
        "Failed to update active Scenario {} state: {}",
        kind == models::RuleKind::Breakpoints ? std::string_view("Breakpoints") : models::kind_label(kind),
        set.error());
}

std::optional<models::BlockTunnelGap> AppStateRules::block_rule_tunnel_gap(
    std::string_view url_pattern, const std::optional<std::string>& method) const {
  auto gap = rules::tunnel_coverage::find_tunnel_gap(url_pattern, method);
  if (!gap || app().is_ssl_enabled_for_request(gap->host, std::nullopt)) return std::nullopt;
  return gap;
}

// --- managed Map Local payloads ---

std::expected<AppState::MapLocalSourceClone, std::string> AppStateRules::copy_map_local_payload(
    const models::MapLocalRule& source, std::string_view new_id) const {
  const auto target = duplicated_map_local_path(fields().data_dir, source.local_path, new_id);
  const auto folder = target.parent_path();
  if (folder.empty()) return std::unexpected(std::string("Failed to resolve Map Local managed directory"));
  if (const auto ec = storage::persistence::create_private_folders(folder))
    return std::unexpected(fmt::format("Failed to create Map Local managed directory: {}", ec.message()));
  if (auto copied = copy_map_local_payload_file(source.local_path, target); !copied)
    return std::unexpected(std::move(copied.error()));
  return MapLocalSourceClone{target.string(), std::nullopt, target};
}

boost::asio::awaitable<std::expected<AppState::MapLocalSourceClone, std::string>>
AppStateRules::clone_map_local_source(models::MapLocalRule source, std::string new_id) const {
  switch (source.source_type) {
    case models::MapLocalSourceType::Inline:
      co_return MapLocalSourceClone{};
    case models::MapLocalSourceType::RemoteUrl:
      co_return MapLocalSourceClone{{}, source.remote_url, std::nullopt};
    case models::MapLocalSourceType::LocalFile:
      break;
  }
  auto self = app().shared_from_this();
  // Named before the co_await: g++ 12 destroys temporaries of the expression twice.
  auto copying = base::run_blocking(
      fields().pool,
      [self, source = std::move(source),
       new_id = std::move(new_id)]() -> std::expected<MapLocalSourceClone, std::string> {
        // A job that throws would never answer its caller.
        try {
          return self->copy_map_local_payload(source, new_id);
        } catch (const std::exception&) {
          return std::unexpected(std::string("Failed to copy Map Local file: background task failed"));
        }
      });
  co_return co_await std::move(copying);
}

boost::asio::awaitable<std::expected<models::MapLocalRule, std::string>>
AppStateRules::duplicate_map_local_rule(std::string id) {
  auto self = app().shared_from_this();
  auto source = fields().rule_engine->get<models::MapLocalRule>(id);
  if (!source) co_return std::unexpected(fmt::format("Map Local rule not found: {}", id));
  const std::string new_id = base::new_uuid_v4();
  auto cloning = clone_map_local_source(*source, new_id);
  auto clone = co_await std::move(cloning);
  if (!clone) co_return std::unexpected(std::move(clone.error()));
  const auto now = base::Timestamp::now(fields().clock);
  models::MapLocalRule copy = std::move(*source);
  copy.common.id = new_id;
  copy.common.name = fmt::format("{} (copy)", copy.common.name);
  copy.common.external_key.reset();
  copy.common.created_at = copy.common.updated_at = now;
  copy.local_path = clone->local_path;
  copy.remote_url = clone->remote_url;
  // The add takes the workspace lock and may write files: it runs on the blocking pool.
  auto adding = base::run_blocking(fields().pool, [self, copy] { return self->add_map_local_rule(copy); });
  auto added = co_await std::move(adding);
  if (!added) {
    if (clone->created_file) {
      auto removing = remove_managed_map_local_file_async(fields().pool, fields().data_dir, new_id,
                                                          clone->created_file->string());
      co_await std::move(removing);
    }
    co_return std::unexpected(std::move(added.error()));
  }
  co_return copy;
}

#define CORVANE_RULE_OPERATIONS(Rule)                                                 \
  template std::expected<void, std::string> AppStateRules::add_rule_definition(Rule); \
  template std::expected<void, std::string> AppStateRules::add_rule_assigned(         \
      Rule, std::optional<models::RuleAssignmentTarget>);                             \
  template std::expected<void, std::string> AppStateRules::add_rule_assigned_locked(  \
      const WorkspaceWriteGuard&, Rule, std::optional<models::RuleAssignmentTarget>); \
  template std::expected<bool, std::string> AppStateRules::update_rule(Rule);         \
  template std::expected<bool, std::string> AppStateRules::apply_rule_update(Rule);
CORVANE_FOR_EACH_RULE_RECORD(CORVANE_RULE_OPERATIONS)
#undef CORVANE_RULE_OPERATIONS

}  // namespace corvane::state
