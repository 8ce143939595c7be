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
  auto wrap = [](auto rule) -> std::optional<BatchRuleSpec> {
    if (!rule) return std::nullopt;
    return BatchRuleSpec(std::move(*rule));
  };
  switch (kind) {
    case models::RuleKind::MapLocal:
      return wrap(engine.get_map_local_by_id(id));
    case models::RuleKind::Breakpoints:
      return wrap(engine.get_breakpoint_by_id(id));
    case models::RuleKind::BlockList:
      return wrap(engine.get_block_rule_by_id(id));
    case models::RuleKind::NetworkConditioning:
      return wrap(engine.get_throttle_rule_by_id(id));
    case models::RuleKind::Scripting:
      return wrap(engine.get_script_rule_by_id(id));
  }
  return std::nullopt;
}

std::expected<void, std::string> write_batch_rule(rules::RuleEngine& engine, BatchRuleSpec rule) {
  struct Write {
    rules::RuleEngine& engine;
    auto operator()(models::MapLocalRule r) { return engine.try_add_map_local(std::move(r)); }
    auto operator()(models::BreakpointRule r) { return engine.try_add_breakpoint(std::move(r)); }
    auto operator()(models::BlockRule r) { return engine.try_add_block_rule(std::move(r)); }
    auto operator()(models::ThrottleRule r) { return engine.try_add_throttle_rule(std::move(r)); }
    auto operator()(models::ScriptRule r) { return engine.try_add_script_rule(std::move(r)); }
  };
  return std::visit(Write{engine}, std::move(rule));
}

void remove_rule_from_engine(rules::RuleEngine& engine, models::RuleKind kind, std::string_view id) {
  switch (kind) {
    case models::RuleKind::MapLocal:
      engine.remove_map_local(id);
      return;
    case models::RuleKind::Breakpoints:
      engine.remove_breakpoint(id);
      return;
    case models::RuleKind::BlockList:
      engine.remove_block_rule(id);
      return;
    case models::RuleKind::NetworkConditioning:
      engine.remove_throttle_rule(id);
      return;
    case models::RuleKind::Scripting:
      engine.remove_script_rule(id);
      return;
  }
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
