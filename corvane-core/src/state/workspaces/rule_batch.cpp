// Committing a resolved rule batch to a rule engine, and rolling it back.

#include "state/workspaces/rule_batch.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "rules/engine.h"
#include "state/workspaces/workspace_rules.h"

namespace corvane::state::rule_batch {

models::RuleKind kind_of(const BatchRuleSpec& rule) {
  return static_cast<models::RuleKind>(rule.index());
}

const std::string& id_of(const BatchRuleSpec& rule) {
  return std::visit([](const auto& r) -> const std::string& { return r.common.id; }, rule);
}

const std::optional<std::string>& external_key_of(const BatchRuleSpec& rule) {
  return std::visit([](const auto& r) -> const std::optional<std::string>& { return r.common.external_key; },
                    rule);
}

RuleBatchResult RuleBatchResult::from(CommittedBatch committed) {
  RuleBatchResult out;
  for (const auto& o : committed.outcomes) {
    out.created += o.created ? 1 : 0;
    out.unchanged += o.unchanged ? 1 : 0;
  }
  out.updated = committed.outcomes.size() - out.created - out.unchanged;
  for (const auto& p : committed.prune_outcomes) out.pruned += p.removed ? 1 : 0;
  out.outcomes = std::move(committed.outcomes);
  out.prune_outcomes = std::move(committed.prune_outcomes);
  return out;
}

RuleBatchOutcome rule_outcome(const ResolvedRule& rule) {
  return RuleBatchOutcome{id_of(rule.rule), external_key_of(rule.rule), kind_of(rule.rule),
                          rule.disposition == Disposition::Create,
                          rule.disposition == Disposition::Unchanged};
}

RuleBatchPruneOutcome prune_outcome(const ResolvedPrune& prune) {
  RuleBatchPruneOutcome out;
  out.external_key = prune.external_key;
  if (prune.rule) {
    out.rule_id = id_of(*prune.rule);
    out.kind = kind_of(*prune.rule);
    out.removed = true;
  }
  return out;
}

std::optional<BatchRuleSpec> snapshot_rule(const rules::RuleEngine& engine, models::RuleKind kind,
                                           std::string_view id) {
  return models::visit_rule_kind(kind,
                                 [&]<class Rule>(std::type_identity<Rule>) -> std::optional<BatchRuleSpec> {
                                   auto rule = engine.get<Rule>(id);
                                   if (!rule) return std::nullopt;
                                   return BatchRuleSpec(std::move(*rule));
                                 });
}

std::expected<void, std::string> write_batch_rule(rules::RuleEngine& engine, BatchRuleSpec rule) {
  return std::visit([&](auto r) { return engine.add(std::move(r)); }, std::move(rule));
}

void remove_rule_from_engine(rules::RuleEngine& engine, models::RuleKind kind, std::string_view id) {
  models::visit_rule_kind(kind, [&]<class Rule>(std::type_identity<Rule>) { engine.remove<Rule>(id); });
}

void undo_batch_rule(rules::RuleEngine& engine, const BatchUndo& undo) {
  if (const auto* restore = std::get_if<BatchUndo::Restore>(&undo.value)) {
    if (auto written = write_batch_rule(engine, restore->rule); !written)
      spdlog::error("Failed to restore a rule while rolling back a batch: {}", written.error());
    return;
  }
  const auto& remove = std::get<BatchUndo::Remove>(undo.value);
  remove_rule_from_engine(engine, remove.kind, remove.id);
}

namespace {

void undo_all(rules::RuleEngine& engine, const std::vector<BatchUndo>& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) undo_batch_rule(engine, *it);
}

}  // namespace

std::expected<CommittedBatch, std::string> commit_batch(rules::RuleEngine& engine,
                                                        const std::vector<ResolvedRule>& rules,
                                                        const std::vector<ResolvedPrune>& prunes) {
  const bool changes =
      std::any_of(rules.begin(), rules.end(),
                  [](const auto& r) { return r.disposition != Disposition::Unchanged; }) ||
      std::any_of(prunes.begin(), prunes.end(), [](const auto& p) { return p.rule.has_value(); });
  if (!changes) {
    CommittedBatch out;
    for (const auto& r : rules) out.outcomes.push_back(rule_outcome(r));
    for (const auto& p : prunes) out.prune_outcomes.push_back(prune_outcome(p));
    return out;
  }
  const auto creates = static_cast<uint64_t>(std::count_if(
      rules.begin(), rules.end(), [](const auto& r) { return r.disposition == Disposition::Create; }));
  const auto pruned = static_cast<uint64_t>(
      std::count_if(prunes.begin(), prunes.end(), [](const auto& p) { return p.rule.has_value(); }));
  const uint64_t held = engine.rule_count();
  if (auto room = ensure_workspace_room(held - std::min(held, pruned), creates); !room)
    return std::unexpected(std::move(room.error()));
  return engine.bulk_load([&]() -> std::expected<CommittedBatch, std::string> {
    CommittedBatch out;
    out.undo.reserve(rules.size() + prunes.size());
    for (const auto& item : rules) {
      RuleBatchOutcome outcome = rule_outcome(item);
      if (item.disposition == Disposition::Unchanged) {
        out.outcomes.push_back(std::move(outcome));
        continue;
      }
      const models::RuleKind kind = kind_of(item.rule);
      const std::string& id = id_of(item.rule);
      std::optional<BatchRuleSpec> prior;
      if (item.disposition == Disposition::Update) {
        prior = snapshot_rule(engine, kind, id);
        if (!prior) {
          undo_all(engine, out.undo);
          return std::unexpected(fmt::format("Rule '{}' disappeared while the batch was committing", id));
        }
      }
      if (auto written = write_batch_rule(engine, item.rule); !written) {
        undo_all(engine, out.undo);
        return std::unexpected(std::move(written.error()));
      }
      auto& undo = out.undo.emplace_back();
      if (prior)
        undo.value.emplace<BatchUndo::Restore>(std::move(*prior));
      else
        undo.value.emplace<BatchUndo::Remove>(kind, id);
      out.outcomes.push_back(std::move(outcome));
    }
    for (const auto& prune : prunes) {
      if (prune.rule) {
        remove_rule_from_engine(engine, kind_of(*prune.rule), id_of(*prune.rule));
        out.undo.emplace_back().value.emplace<BatchUndo::Restore>(*prune.rule);
      }
      out.prune_outcomes.push_back(prune_outcome(prune));
    }
    return out;
  });
}

void roll_back_batch(rules::RuleEngine& engine, const std::vector<BatchUndo>& undo) {
  if (undo.empty()) return;
  engine.bulk_load([&] { undo_all(engine, undo); });
}

}  // namespace corvane::state::rule_batch
