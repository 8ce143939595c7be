#pragma once
// The engine half of a rule batch: committing resolved items and prunes to a rule engine as one
// unit, and rolling a committed batch back. A batch is resolved (keys, tags, dispositions,
// validation) by the workspace layer, which then calls commit_batch on the live engine or on a
// staged scratch engine, and roll_back_batch with the committed undo records when it cannot
// finish the batch afterwards. Every change happens inside one bulk load of the engine, so the
// proxy path sees each tool wholly before or wholly after it.

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "models/rule_common.h"
#include "models/rule_kind.h"

namespace corvane::rules {
class RuleEngine;
}

namespace corvane::state::rule_batch {

// The rule records a batch takes: the five kinds, each read and changed through its common fields and
// checked by its kind's WorkspaceRule validation.
template <class Rule>
concept BatchRule = std::same_as<Rule, models::MapLocalRule> || std::same_as<Rule, models::BreakpointRule> ||
    std::same_as<Rule, models::BlockRule> || std::same_as<Rule, models::ThrottleRule> ||
    std::same_as<Rule, models::ScriptRule>;

// One complete rule record of one of the five kinds; the alternatives are in RuleKind order.
using BatchRuleSpec = models::AnyRule;

models::RuleKind kind_of(const BatchRuleSpec& rule);
const std::string& id_of(const BatchRuleSpec& rule);
const std::optional<std::string>& external_key_of(const BatchRuleSpec& rule);

// Update replaces the stored rule with the same id (the bulk loader calls it a refresh).
enum class Disposition { Create, Update, Unchanged };

struct ResolvedRule {
  BatchRuleSpec rule;  // as it is to be stored
  Disposition disposition = Disposition::Create;
  std::optional<std::string> stale_payload_path;  // a managed Map Local file the stored rule stops using
};

struct ResolvedPrune {
  std::optional<BatchRuleSpec> rule;  // the stored rule the key names; absent when none holds it
  std::string external_key;           // normalised
  std::optional<std::string> stale_payload_path;
};

struct BatchUndo {
  struct Restore {
    BatchRuleSpec rule;  // the rule as it was before the batch changed it
  };
  struct Remove {
    models::RuleKind kind = models::RuleKind::MapLocal;
    std::string id;  // a rule the batch created
  };
  std::variant<Restore, Remove> value;
};

struct RuleBatchOutcome {
  std::string rule_id;  // the stored id (the existing one for an update)
  std::optional<std::string> external_key;
  models::RuleKind kind = models::RuleKind::MapLocal;
  bool created = false;
  bool unchanged = false;  // neither flag: updated
  friend bool operator==(const RuleBatchOutcome&, const RuleBatchOutcome&) = default;
};

struct RuleBatchPruneOutcome {
  std::string external_key;
  std::optional<std::string> rule_id;  // absent when no rule held the key
  std::optional<models::RuleKind> kind;
  bool removed = false;
  friend bool operator==(const RuleBatchPruneOutcome&, const RuleBatchPruneOutcome&) = default;
};

struct CommittedBatch {
  std::vector<RuleBatchOutcome> outcomes;             // batch order
  std::vector<RuleBatchPruneOutcome> prune_outcomes;  // prune-key order
  std::vector<BatchUndo> undo;                        // the order the changes were made
};

struct RuleBatchResult {
  std::vector<RuleBatchOutcome> outcomes;
  std::vector<RuleBatchPruneOutcome> prune_outcomes;
  std::size_t created = 0;
  std::size_t unchanged = 0;
  std::size_t updated = 0;
  std::size_t pruned = 0;

  static RuleBatchResult from(CommittedBatch committed);
};

// Writes the items in order, then removes the pruned rules. The first write the engine refuses
// undoes the changes made so far (last first) and ends the batch with the engine's text; so does a
// rule to update that has vanished, with "Rule '{}' disappeared while the batch was committing".
// A batch in which nothing changes does not touch the engine.
std::expected<CommittedBatch, std::string> commit_batch(rules::RuleEngine& engine,
                                                        const std::vector<ResolvedRule>& rules,
                                                        const std::vector<ResolvedPrune>& prunes);
// Applies the undo records last first, in one bulk load; nothing for an empty list.
void roll_back_batch(rules::RuleEngine& engine, const std::vector<BatchUndo>& undo);

// The helpers the two steps are made of.
RuleBatchOutcome rule_outcome(const ResolvedRule& rule);
RuleBatchPruneOutcome prune_outcome(const ResolvedPrune& prune);
std::optional<BatchRuleSpec> snapshot_rule(const rules::RuleEngine& engine, models::RuleKind kind,
                                           std::string_view id);
// The try-add of the rule's kind: stores it under its id, replacing a stored rule with that id.
std::expected<void, std::string> write_batch_rule(rules::RuleEngine& engine, BatchRuleSpec rule);
// A rule that is not stored is no error.
void remove_rule_from_engine(rules::RuleEngine& engine, models::RuleKind kind, std::string_view id);
// Restore writes the rule back (a refusal is logged and skipped); Remove removes it.
void undo_batch_rule(rules::RuleEngine& engine, const BatchUndo& undo);

}  // namespace corvane::state::rule_batch
