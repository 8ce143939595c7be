// Reconciling a workspace's rules with a keyed batch: resolution of every rule and prune key before
// anything is stored, the commit on the live engine or a scratch engine staged from the files, the
// scenario references of created and pruned rules, and the files. A batch stores all of it or none.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <unordered_set>

#include "base/timestamp.h"
#include "models/json_form.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/scenarios/scenario_registry_edit.h"
#include "state/scenarios/scenarios.h"
#include "state/workspaces/annotations.h"
#include "state/workspaces/managed_payloads.h"
#include "state/workspaces/workspaces.h"
#include "storage/persistence/load.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/save.h"

namespace corvane::state {

namespace persistence = storage::persistence;
using rule_batch::BatchRuleSpec;
using rule_batch::Disposition;
using rule_batch::ResolvedPrune;
using rule_batch::ResolvedRule;

namespace {

inline constexpr std::size_t kMaxBatchOperations = 200;
using KindIds = std::vector<std::pair<models::RuleKind, std::string>>;
using KeyIndex = std::unordered_map<std::string, std::pair<models::RuleKind, std::string>>;

// A stored rule of another workspace that the scratch engine refused: it stays in its file, and its
// external key still names it.
struct UnloadableRule {
  BatchRuleSpec rule;
  std::string reason;
};
using UnloadableIndex = std::unordered_map<std::string, UnloadableRule>;

base::Timestamp plus_micros(base::Timestamp t, int64_t micros) {
  int64_t nanos = static_cast<int64_t>(t.nanoseconds()) + micros * 1000;
  const int64_t seconds = t.seconds() + nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  return base::Timestamp::from_unix(seconds, static_cast<uint32_t>(nanos)).value_or(t);
}

struct Resolver {
  AppState& state;
  const rules::RuleEngine& engine;
  const KeyIndex& index;
  const UnloadableIndex& unloadable;
  base::Timestamp now;
  std::unordered_set<std::string> batch_keys{};
  std::unordered_set<std::string> prune_keys{};

  template <rule_batch::BatchRule Rule>
  std::expected<ResolvedRule, std::string> rule(std::size_t i, Rule rule) {
    const auto at = [&](const std::string& e) { return fmt::format("Rule at index {}: {}", i, e); };
    auto key = annotations::normalize_external_key(rule.common.external_key);
    if (!key) return std::unexpected(at(key.error()));
    rule.common.external_key = *key;
    auto tags = annotations::normalize_tags(std::move(rule.common.tags));
    if (!tags) return std::unexpected(at(tags.error()));
    rule.common.tags = std::move(*tags);

    ResolvedRule out;
    const KeyIndex::value_type* found = nullptr;
    if (*key) {
      if (!batch_keys.insert(**key).second)
        return std::unexpected(
            fmt::format("Two rules in this batch claim externalKey '{}'. An external key "
                        "identifies exactly one rule, so this batch cannot be reconciled.",
                        **key));
      if (auto it = index.find(**key); it != index.end()) found = &*it;
      // Creating a rule for the key would give it to two rules, and a later prune would remove
      // only the new one.
      if (auto it = unloadable.find(**key); found == nullptr && it != unloadable.end())
        return std::unexpected(at(fmt::format(
            "externalKey '{}' names the stored {} rule '{}', which cannot be loaded ({}). Prune the key "
            "or correct that rule first",
            **key, models::kind_label(rule_batch::kind_of(it->second.rule)),
            rule_batch::id_of(it->second.rule), it->second.reason)));
    }
    if (found != nullptr && found->second.first != models::kind_of<Rule>)
      return std::unexpected(
          fmt::format("externalKey '{}' already belongs to a {} rule. External keys are unique across the "
                      "Workspace, so pick a different key or update that rule instead.",
                      **key, models::kind_label(found->second.first)));
    if (found == nullptr) {
      out.disposition = Disposition::Create;
      rule.common.created_at = rule.common.updated_at = plus_micros(now, static_cast<int64_t>(i));
    } else {
      auto stored = engine.get<Rule>(found->second.second);
      if (!stored)
        return std::unexpected(
            at(fmt::format("externalKey '{}' disappeared while the batch was being resolved", **key)));
      rule.common.id = stored->common.id;
      rule.common.priority = stored->common.priority;
      rule.common.created_at = stored->common.created_at;
      rule.common.updated_at = stored->common.updated_at;
      if (rule == *stored) {
        out.disposition = Disposition::Unchanged;
      } else {
        out.disposition = Disposition::Update;
        // Strictly later than the stored time even when the clock has not moved.
        rule.common.updated_at = std::max(now, plus_micros(stored->common.updated_at, 1));
        if constexpr (models::RuleKindTraits<Rule>::kManagedPayload)
          if (payload_left_behind(*stored, rule.source_type, rule.local_path))
            out.stale_payload_path = stored->local_path;
      }
    }
    if (auto valid = WorkspaceRule<Rule>::validate(rule, state); !valid)
      return std::unexpected(at(valid.error()));
    out.rule = BatchRuleSpec(std::move(rule));
    return out;
  }

  std::expected<ResolvedPrune, std::string> prune(std::size_t j, const std::string& text) {
    const auto at = [&](const std::string& reason) {
      return std::unexpected(fmt::format("Prune key at index {}: {}", j, reason));
    };
    auto key = annotations::normalize_external_key(text);
    if (!key) return at(key.error());
    if (!*key) return at("externalKey cannot be blank");
    const std::string& k = **key;
    if (!prune_keys.insert(k).second) return at(fmt::format("externalKey '{}' appears more than once", k));
    if (batch_keys.contains(k))
      return at(fmt::format("externalKey '{}' is also authored by this batch and cannot be pruned", k));
    ResolvedPrune out;
    out.external_key = k;
    auto it = index.find(k);
    if (it == index.end()) {
      // A stored rule the scratch engine could not load is pruned from its file all the same.
      if (auto stored = unloadable.find(k); stored != unloadable.end()) out.rule = stored->second.rule;
    } else {
      out.rule = rule_batch::snapshot_rule(engine, it->second.first, it->second.second);
      if (!out.rule)
        return at(fmt::format("externalKey '{}' disappeared while the batch was being resolved", k));
    }
    if (!out.rule) return out;
    if (const auto* m = std::get_if<models::MapLocalRule>(&*out.rule);
        m != nullptr && m->source_type == models::MapLocalSourceType::LocalFile)
      out.stale_payload_path = m->local_path;
    return out;
  }
};

struct Staged {
  std::shared_ptr<rules::RuleEngine> engine;
  UnloadableIndex unloadable;  // by external key
};

// A scratch engine holding another workspace's rules; a rule its kind's add refuses is left out of
// it, and noted by its external key.
Staged stage(const AppState& state, std::string_view workspace_id, const WorkspaceRulesPayload& payload) {
  auto engine = rules::RuleEngine::detached(state.rule_engine()->script_runner(), state.clock());
  UnloadableIndex unloadable;
  rules::stage_rules(
      *engine, workspace_id, payload, {},
      [&](models::RuleKind kind, std::size_t index, const std::string& error) {
        models::visit_rule_kind(kind, [&]<class Rule>(std::type_identity<Rule>) {
          const Rule& rule = payload.get<Rule>()[index];
          if (rule.common.external_key)
            unloadable.try_emplace(*rule.common.external_key, UnloadableRule{BatchRuleSpec(rule), error});
        });
      });
  return {std::move(engine), std::move(unloadable)};
}

// A file of another workspace as it was before the batch: its text, or none when it was absent.
struct OriginalFile {
  std::filesystem::path path;
  std::optional<std::string> text;
  std::string_view label;
};

void restore(const std::vector<OriginalFile>& files) {
  for (const auto& file : files) {
    std::expected<void, std::string> put;
    if (file.text)
      put = persistence::detail::write_sync(file.path, persistence::Serialized(*file.text), file.label);
    else
      put = persistence::remove_file_if_present(file.path);
    if (!put)
      spdlog::error("Failed to restore {} after a failed rule batch: {}", file.path.string(), put.error());
  }
}

// Rewrites the touched files of another workspace from the lists read at staging, so entries the
// scratch engine could not load stay, in their places: a stored rule is replaced where it stands, a
// new one appended, a pruned one removed. The first failed write puts back the files already written
// and is the answer.
std::expected<std::vector<OriginalFile>, std::string> write_workspace_files(
    AppState& state, std::string_view workspace_id, WorkspaceRulesPayload staged,
    const std::vector<ResolvedRule>& resolved, const std::vector<ResolvedPrune>& prunes,
    const std::array<bool, 5>& touched) {
  state.ensure_workspace_dir(workspace_id);
  std::vector<OriginalFile> originals;
  for (auto kind : models::kRuleKinds) {
    if (!touched[static_cast<std::size_t>(kind)]) continue;
    auto written =
        visit_rule_kind(kind, [&]<class Rule>(std::type_identity<Rule>) -> std::expected<void, std::string> {
          using Traits = WorkspaceRule<Rule>;
          auto& list = staged.get<Rule>();
          for (const auto& item : resolved) {
            const auto* rule = std::get_if<Rule>(&item.rule);
            if (rule == nullptr || item.disposition == Disposition::Unchanged) continue;
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const Rule& r) { return r.common.id == rule->common.id; });
            if (it != list.end())
              *it = *rule;
            else
              list.push_back(*rule);
          }
          for (const auto& prune : prunes)
            if (const auto* rule = prune.rule ? std::get_if<Rule>(&*prune.rule) : nullptr)
              std::erase_if(list, [&](const Rule& r) { return r.common.id == rule->common.id; });
          const auto path = state.workspace_rule_file(workspace_id, Traits::kFile);
          auto before = persistence::read_state_file(path);
          if (!before && !persistence::is_absence(before.error()))
            return std::unexpected(
                fmt::format("Failed to read {}: {}", Traits::kFile, before.error().message()));
          auto done = persistence::write_json_sync(path, list, Traits::kLabel,
                                                   [](const std::vector<Rule>& r) -> persistence::Serialized {
                                                     return models::json_form::write_pretty(r);
                                                   });
          if (!done) return done;
          originals.push_back(
              {path, before ? std::optional(std::move(*before)) : std::nullopt, Traits::kLabel});
          return {};
        });
    if (!written) {
      restore(originals);
      return std::unexpected(std::move(written.error()));
    }
  }
  return originals;
}

// Writes the touched files of the active workspace now, from the engine: a batch answered as
// stored must be on disk, which a background save cannot promise. A save queued earlier is older
// than these writes and never lands over them. Stops at the first failed write.
std::expected<void, std::string> write_active_files(AppState& state, std::string_view workspace_id,
                                                    const rules::RuleEngine& engine,
                                                    const std::array<bool, 5>& touched) {
  state.ensure_workspace_dir(workspace_id);
  for (auto kind : models::kRuleKinds) {
    if (!touched[static_cast<std::size_t>(kind)]) continue;
    auto written =
        visit_rule_kind(kind, [&]<class Rule>(std::type_identity<Rule>) -> std::expected<void, std::string> {
          using Traits = WorkspaceRule<Rule>;
          return persistence::write_json_sync(state.workspace_rule_file(workspace_id, Traits::kFile),
                                              engine.list<Rule>(), Traits::kLabel,
                                              [](const std::vector<Rule>& r) -> persistence::Serialized {
                                                return models::json_form::write_pretty(r);
                                              });
        });
    if (!written) return written;
  }
  return {};
}

// After a failed batch on the active workspace: the engine back as it was, and its files rewritten
// from it (not from texts read before, which would drop a queued save the batch's write superseded).
void roll_back_active(AppState& state, std::string_view workspace_id, rules::RuleEngine& engine,
                      const std::vector<rule_batch::BatchUndo>& undo, const std::array<bool, 5>& touched) {
  rule_batch::roll_back_batch(engine, undo);
  if (auto rewritten = write_active_files(state, workspace_id, engine, touched); !rewritten)
    spdlog::error("Failed to restore the rule files after a failed rule batch: {}", rewritten.error());
}

// Writes the touched kinds' files of the workspace: from the live engine for the active one, from the
// lists read at staging for another. Answers the other workspace's files as they were, for undoing.
std::expected<std::vector<OriginalFile>, std::string> persist_batch(
    AppState& state, std::string_view workspace_id, const rules::RuleEngine& engine, bool active,
    std::optional<WorkspaceRulesPayload> staged, const std::vector<ResolvedRule>& resolved,
    const std::vector<ResolvedPrune>& prunes, const std::array<bool, 5>& touched) {
  if (active) {
    if (auto written = write_active_files(state, workspace_id, engine, touched); !written)
      return std::unexpected(std::move(written.error()));
    return std::vector<OriginalFile>{};
  }
  return write_workspace_files(state, workspace_id, std::move(*staged), resolved, prunes, touched);
}

}  // namespace

std::expected<rule_batch::RuleBatchResult, std::string> AppStateRules::reconcile_rule_batch_in(
    std::optional<std::string> workspace_id, std::vector<BatchRuleSpec> rules,
    std::optional<models::RuleAssignmentTarget> assignment, std::vector<std::string> prune_keys) {
  const std::size_t n = rules.size() + prune_keys.size();
  if (n == 0) return std::unexpected(std::string("A rule batch must contain at least one rule or prune key"));
  if (n > kMaxBatchOperations)
    return std::unexpected(
        fmt::format("A rule batch accepts at most {} create, refresh, or prune operations (received {})",
                    kMaxBatchOperations, n));

  std::lock_guard lock(fields().workspace_write_lock);
  const std::string workspace = workspace_id ? std::move(*workspace_id) : app().active_workspace_id();
  if (!app().workspace_exists(workspace)) return std::unexpected(std::string(kWorkspaceNotFound));
  if (auto valid = validate_assignment_target_locked(lock, workspace, assignment); !valid)
    return std::unexpected(std::move(valid.error()));
  const bool active = workspace == app().active_workspace_id();
  std::shared_ptr<rules::RuleEngine> engine = fields().rule_engine;
  std::optional<WorkspaceRulesPayload> staged;
  UnloadableIndex unloadable;
  if (!active) {
    auto payload = app().workspace_rules_payload_locked(lock, workspace);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto scratch = stage(app(), workspace, *payload);
    engine = std::move(scratch.engine);
    unloadable = std::move(scratch.unloadable);
    staged = std::move(*payload);
  }

  const KeyIndex index = engine->external_key_index();
  Resolver resolver{app(), *engine, index, unloadable, base::Timestamp::now(fields().clock)};
  std::vector<ResolvedRule> resolved;
  resolved.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto item = std::visit([&](auto& rule) { return resolver.rule(i, std::move(rule)); }, rules[i]);
    if (!item) return std::unexpected(std::move(item.error()));
    resolved.push_back(std::move(*item));
  }
  std::vector<ResolvedPrune> prunes;
  prunes.reserve(prune_keys.size());
  for (std::size_t j = 0; j < prune_keys.size(); ++j) {
    auto item = resolver.prune(j, prune_keys[j]);
    if (!item) return std::unexpected(std::move(item.error()));
    prunes.push_back(std::move(*item));
  }

  auto committed = rule_batch::commit_batch(*engine, resolved, prunes);
  if (!committed) return std::unexpected(std::move(committed.error()));
  KindIds created, pruned;
  std::array<bool, 5> touched{};
  for (const auto& o : committed->outcomes) {
    if (o.created) created.emplace_back(o.kind, o.rule_id);
    if (!o.unchanged) touched[static_cast<std::size_t>(o.kind)] = true;
  }
  for (const auto& p : committed->prune_outcomes)
    if (p.removed) {
      pruned.emplace_back(*p.kind, *p.rule_id);
      touched[static_cast<std::size_t>(*p.kind)] = true;
    }
  const bool any_touched = std::find(touched.begin(), touched.end(), true) != touched.end();

  // The files are written before the references, so a failed write leaves no reference to a rule
  // that exists nowhere; either failure undoes the commit and puts the files back as they were.
  std::vector<OriginalFile> originals;
  if (any_touched) {
    auto written =
        persist_batch(app(), workspace, *engine, active, std::move(staged), resolved, prunes, touched);
    if (!written) {
      if (active) roll_back_active(app(), workspace, *engine, committed->undo, touched);
      return std::unexpected(std::move(written.error()));
    }
    originals = std::move(*written);
  }
  auto live = reconcile_batch_rule_references_locked(lock, workspace, created, pruned, assignment);
  if (!live) {
    if (active)
      roll_back_active(app(), workspace, *engine, committed->undo, touched);
    else
      restore(originals);
    return std::unexpected(std::move(live.error()));
  }
  committed->undo.clear();
  if (active) {
    if (*live) app().apply_active_scenario_runtime_locked(lock);
    for (auto kind : models::kRuleKinds)
      if (touched[static_cast<std::size_t>(kind)]) emit_active_rules_updated(kind);
  } else if (any_touched) {
    app().touch_workspace(workspace);
    app().emit_workspace_rules_updated(workspace);
  }
  for (const auto& item : resolved)
    if (item.stale_payload_path)
      remove_managed_map_local_file(fields().data_dir, rule_batch::id_of(item.rule),
                                    *item.stale_payload_path);
  for (const auto& prune : prunes)
    if (prune.stale_payload_path)
      remove_managed_map_local_file(fields().data_dir, rule_batch::id_of(*prune.rule),
                                    *prune.stale_payload_path);
  return rule_batch::RuleBatchResult::from(std::move(*committed));
}

std::expected<bool, std::string> AppStateRules::reconcile_batch_rule_references_locked(
    const WorkspaceWriteGuard& workspace_lock, std::string_view workspace_id, const KindIds& created,
    const KindIds& pruned, const std::optional<models::RuleAssignmentTarget>& assignment) {
  using Target = models::RuleAssignmentTarget;
  if (created.empty() && pruned.empty()) return false;
  struct Change {
    bool changed = false;
    bool live = false;
  };
  // References that did not reach the file would be gone at the next start while the rules stay:
  // the registry goes back as it was and the batch fails with the write's message.
  auto edited = scenarios::commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<Change, std::string> {
        std::optional<Target> settled;
        if (!created.empty()) {
          settled = assignment ? *assignment : Target{Target::Scenario{r.active_scenario_id}};
          if (const auto* s = std::get_if<Target::Scenario>(&settled->value);
              s != nullptr && scenarios::find_scenario(r, s->scenario_id) == nullptr)
            return std::unexpected(std::string(scenarios::kScenarioNotFound));
        }
        const bool is_active = workspace_id == app().active_workspace_id();
        scenarios::RefSet set(pruned.begin(), pruned.end());
        bool live_prune = false;
        if (is_active) {
          const auto* current = scenarios::find_scenario(r, r.active_scenario_id);
          live_prune = scenarios::refs_contain_any(r.shared_rule_refs, set) ||
                       (current != nullptr && scenarios::refs_contain_any(current->rule_refs, set));
        }
        Change out;
        out.changed = scenarios::remove_references_from_registry(r, set);
        bool added = false, live_assign = false;
        if (settled && std::holds_alternative<Target::Shared>(settled->value)) {
          for (const auto& [kind, id] : created)
            added |= scenarios::update_reference(r.shared_rule_refs.at(kind), id, true);
          live_assign = is_active;
        } else if (const auto* target = settled ? std::get_if<Target::Scenario>(&settled->value) : nullptr) {
          auto* s = scenarios::find_scenario(r, target->scenario_id);
          for (const auto& [kind, id] : created)
            added |= scenarios::update_reference(s->rule_refs.at(kind), id, true);
          if (added) s->updated_at = base::Timestamp::now(fields().clock);
          live_assign = is_active && s->id == r.active_scenario_id;
        }
        out.changed = out.changed || added;
        out.live = live_prune || (added && live_assign);
        return out;
      },
      scenarios::NothingApplied{}, [](const Change& change) { return change.changed; });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return edited->value.changed && edited->value.live;
}

}  // namespace corvane::state
