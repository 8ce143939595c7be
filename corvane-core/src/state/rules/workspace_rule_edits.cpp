// Edits of one rule in any workspace's library: annotations, priority, a rule set from a complete
// record, and removal. The active workspace's rules live in the engine, which changes first and
// queues its file; any other workspace's rule file is read and rewritten now, under the workspace
// lock, and the workspace is touched.

#include <fmt/format.h>

#include <algorithm>

#include "base/timestamp.h"
#include "models/json_text_read.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/traffic/breakpoints.h"
#include "state/workspaces/annotations.h"
#include "state/workspaces/managed_payloads.h"
#include "state/workspaces/workspaces.h"
#include "storage/persistence/save.h"

namespace corvane::state {

namespace persistence = storage::persistence;

namespace {

constexpr std::string_view kRuleNotFound = "Rule not found in Workspace Rule Library: {}";

// "MapLocal", "Breakpoints", ...: the kinds as the externalKey conflict names them.
constexpr std::string_view kind_word(models::RuleKind kind) {
  constexpr std::string_view kWords[] = {"MapLocal", "Breakpoints", "BlockList", "NetworkConditioning",
                                         "Scripting"};
  return kWords[static_cast<std::size_t>(kind)];
}

template <class Rule>
std::expected<void, std::string> write_rule_file(const std::filesystem::path& path,
                                                 const std::vector<Rule>& rules, std::string_view label) {
  return persistence::write_json_sync(path, rules, label,
                                      [](const std::vector<Rule>& r) -> persistence::Serialized {
                                        return models::json_form::write_pretty(r);
                                      });
}

// Changes one stored rule of any workspace with `edit(common) -> changed`; a change sets updatedAt.
// Active: through the engine's update of the kind (its file queued, its event sent). Other: the
// rule file is rewritten when the rule changed, and the workspace is touched in any case.
template <class Rule, class Edit>
std::expected<void, std::string> edit_library_rule_locked(AppState& state, std::string_view workspace_id,
                                                          std::string_view rule_id, Edit&& edit) {
  using Traits = WorkspaceRule<Rule>;
  const auto now = base::Timestamp::now(state.clock());
  if (workspace_id == state.active_workspace_id()) {
    auto rule = state.rule_engine()->get<Rule>(rule_id);
    if (!rule) return std::unexpected(fmt::format(kRuleNotFound, rule_id));
    if (!edit(rule->common)) return {};
    rule->common.updated_at = now;
    auto stored = state.apply_rule_update(std::move(*rule));
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(fmt::format(kRuleNotFound, rule_id));
    return {};
  }
  const auto path = state.workspace_rule_file(workspace_id, Traits::kFile);
  auto rules = load_target_rules<Rule>(path, Traits::kFile);
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto it = std::find_if(rules->begin(), rules->end(), [&](const Rule& r) { return r.common.id == rule_id; });
  if (it == rules->end()) return std::unexpected(fmt::format(kRuleNotFound, rule_id));
  if (edit(it->common)) {
    it->common.updated_at = now;
    if (auto written = write_rule_file(path, *rules, Traits::kFile); !written) return written;
  }
  state.touch_workspace(workspace_id);
  return {};
}

}  // namespace

std::expected<void, std::string> AppStateRules::ensure_external_key_free(std::string_view workspace_id,
                                                                         std::string_view key,
                                                                         std::string_view own_rule_id) const {
  struct Holder {
    std::string id;
    models::RuleKind kind;
    std::string name;
  };
  std::optional<Holder> holder;
  if (workspace_id == app().active_workspace_id()) {
    if (auto found = fields().rule_engine->find_by_external_key(key))
      holder = Holder{std::move(found->rule_id), found->kind, std::move(found->name)};
  } else {
    auto payload = app().workspace_rules_payload_lock_free(workspace_id);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const auto search = [&](const auto& rules, models::RuleKind kind) {
      if (holder) return;
      for (const auto& r : rules)
        if (r.common.external_key == key) {
          holder = Holder{r.common.id, kind, r.common.name};
          return;
        }
    };
    search(payload->map_local, models::RuleKind::MapLocal);
    search(payload->breakpoints, models::RuleKind::Breakpoints);
    search(payload->block_list, models::RuleKind::BlockList);
    search(payload->network_conditioning, models::RuleKind::NetworkConditioning);
    search(payload->scripting, models::RuleKind::Scripting);
  }
  if (!holder || holder->id == own_rule_id) return {};
  return std::unexpected(
      fmt::format("externalKey '{}' already belongs to the {} rule '{}'. External keys are unique across the "
                  "Workspace.",
                  key, kind_word(holder->kind), holder->name));
}

std::expected<void, std::string> AppStateRules::set_rule_annotations(std::string_view workspace_id,
                                                                     models::RuleKind kind,
                                                                     std::string_view rule_id,
                                                                     const RuleAnnotationEdit& raw) {
  RuleAnnotationEdit edit = raw;
  if (edit.external_key && *edit.external_key) {
    auto key = annotations::normalize_external_key(*edit.external_key);
    if (!key) return std::unexpected(std::move(key.error()));
    edit.external_key = std::move(*key);  // blank: a clear
  }
  if (edit.tags) {
    auto tags = annotations::normalize_tags(std::move(*edit.tags));
    if (!tags) return std::unexpected(std::move(tags.error()));
    edit.tags = std::move(*tags);
  }
  if (!edit.tags && !edit.external_key)
    return std::unexpected(std::string("Provide externalKey, tags, or both"));

  std::lock_guard lock(fields().workspace_write_lock);
  if (!app().workspace_exists(workspace_id)) return std::unexpected(std::string(kWorkspaceNotFound));
  if (edit.external_key && *edit.external_key)
    if (auto free = ensure_external_key_free(workspace_id, **edit.external_key, rule_id); !free) return free;
  auto done = visit_rule_kind(kind, [&]<class Rule>(std::type_identity<Rule>) {
    return edit_library_rule_locked<Rule>(app(), workspace_id, rule_id,
                                          [&](models::RuleCommon& common) { return edit.apply(common); });
  });
  if (!done) return done;
  app().emit_workspace_rules_updated(workspace_id);
  return {};
}

std::expected<void, std::string> AppStateRules::set_rule_priority(std::string_view workspace_id,
                                                                  models::RuleKind kind,
                                                                  std::string_view rule_id,
                                                                  std::optional<int32_t> priority) {
  std::lock_guard lock(fields().workspace_write_lock);
  if (!app().workspace_exists(workspace_id)) return std::unexpected(std::string(kWorkspaceNotFound));
  auto done = visit_rule_kind(kind, [&]<class Rule>(std::type_identity<Rule>) {
    return edit_library_rule_locked<Rule>(app(), workspace_id, rule_id, [&](models::RuleCommon& common) {
      if (common.priority == priority) return false;
      common.priority = priority;
      return true;
    });
  });
  if (!done) return done;
  app().emit_workspace_rules_updated(workspace_id);
  return {};
}

std::expected<void, std::string> AppStateRules::set_workspace_rule_assigned(
    std::string_view workspace_id, models::RuleKind kind, const nlohmann::json& value,
    const std::optional<models::RuleAssignmentTarget>& target) {
  std::lock_guard lock(fields().workspace_write_lock);
  if (!app().workspace_exists(workspace_id)) return std::unexpected(std::string(kWorkspaceNotFound));
  const bool active = workspace_id == app().active_workspace_id();
  if (!value.is_object() || !value.contains("id") || !value["id"].is_string())
    return std::unexpected(std::string("Rule payload is missing an id"));
  const std::string id = value["id"].get<std::string>();
  const bool existed = app().workspace_rule_exists(workspace_id, kind, id);
  std::optional<RuleFileBefore> before;
  std::string_view file_label;
  std::string own_payload;
  auto stored =
      visit_rule_kind(kind, [&]<class Rule>(std::type_identity<Rule>) -> std::expected<void, std::string> {
        auto rule = models::json_form::from_buffered_value<Rule>(value);
        if (!rule) return std::unexpected(fmt::format("Invalid rule payload: {}", rule.error()));
        if (active) {
          if constexpr (models::RuleKindTraits<Rule>::kManagedPayload)
            return upsert_active_map_local(std::move(*rule));
          if (!existed) return add_rule_definition(std::move(*rule));
          auto updated = update_rule(std::move(*rule));
          if (!updated) return std::unexpected(std::move(updated.error()));
          return {};
        }
        // A file of another workspace gets the checks a rule of the active one gets: the same
        // normalised annotations and one holder per externalKey.
        if (auto normalized = normalize_rule_annotations(*rule); !normalized) return normalized;
        if (rule->common.external_key)
          if (auto free = ensure_external_key_free(workspace_id, *rule->common.external_key, id); !free)
            return free;
        file_label = WorkspaceRule<Rule>::kFile;
        if (!existed) before = rule_file_before(app().workspace_rule_file(workspace_id, file_label));
        std::expected<void, std::string> upserted;
        if constexpr (models::RuleKindTraits<Rule>::kManagedPayload) {
          if (rule->source_type == models::MapLocalSourceType::LocalFile) own_payload = rule->local_path;
          upserted = app().upsert_map_local_on_disk(workspace_id, std::move(*rule));
        } else
          upserted = app().upsert_rule_on_disk(workspace_id, std::move(*rule));
        if (!upserted) return upserted;
        app().touch_workspace(workspace_id);
        return {};
      });
  if (!stored) return stored;
  if (!existed) {
    // A new rule left unassigned would be the answer's "failed" yet live after a restart.
    if (auto assigned = assign_new_rule_locked(lock, workspace_id, kind, id, target); !assigned) {
      if (active) {
        remove_active_rule(kind, id);
      } else {
        // The rule's own Map Local payload goes with it, as removing an active rule takes it.
        restore_rule_file(*before, file_label);
        remove_managed_map_local_file(fields().data_dir, id, own_payload);
      }
      return assigned;
    }
    if (active) app().apply_active_scenario_runtime_locked(lock);
  }
  app().emit_workspace_rules_updated(workspace_id);
  return {};
}

std::expected<void, std::string> AppStateRules::remove_workspace_rule(std::string_view workspace_id,
                                                                      models::RuleKind kind,
                                                                      std::string_view rule_id) {
  std::lock_guard lock(fields().workspace_write_lock);
  if (!app().workspace_exists(workspace_id)) return std::unexpected(std::string(kWorkspaceNotFound));
  const bool active = workspace_id == app().active_workspace_id();
  auto removed = remove_rule_references_locked(
      lock, workspace_id, kind, rule_id, [&]() -> std::expected<void, std::string> {
        if (active) {
          remove_active_rule(kind, rule_id);
          return {};
        }
        auto gone = visit_rule_kind(
            kind, [&]<class Rule>(std::type_identity<Rule>) -> std::expected<void, std::string> {
              using Traits = WorkspaceRule<Rule>;
              const auto path = app().workspace_rule_file(workspace_id, Traits::kFile);
              auto rules = load_target_rules<Rule>(path, Traits::kFile);
              if (!rules) return std::unexpected(std::move(rules.error()));
              auto it = std::find_if(rules->begin(), rules->end(),
                                     [&](const Rule& r) { return r.common.id == rule_id; });
              if (it == rules->end()) return {};
              Rule gone = std::move(*it);
              rules->erase(it);
              if (auto written = write_rule_file(path, *rules, Traits::kFile); !written) return written;
              if constexpr (models::RuleKindTraits<Rule>::kManagedPayload)
                if (gone.source_type == models::MapLocalSourceType::LocalFile)
                  remove_managed_map_local_file(fields().data_dir, gone);
              return {};
            });
        if (gone) app().touch_workspace(workspace_id);
        return gone;
      });
  if (!removed) return removed;
  if (active) app().apply_active_scenario_runtime_locked(lock);
  app().emit_workspace_rules_updated(workspace_id);
  return {};
}

}  // namespace corvane::state
