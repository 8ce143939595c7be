#pragma once
// The rule batch tool: many rules of all five tools created, refreshed or pruned in one call, keyed by
// external keys so that running the same authoring pass again changes only what changed. The tool
// reads the entries with each tool's new-rule reader and turns each into a stored rule record; the
// transaction (checks, commit, references, files, events) is the workspace operation's.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/tools/rule_common.h"
#include "models/json_form.h"
#include "models/mcp_rule_inputs.h"
#include "state/workspaces/rule_batch.h"

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools::rule_batch {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;
using rule_common::McpRuleKind;

// One variant of an entry: the tool's new-rule input under the tag that names the tool.
template <class Input, McpRuleKind K, const std::string_view& Tag>
struct BatchEntry {
  static constexpr std::string_view kTag = Tag;
  static constexpr std::string_view kVariantName = Input::kName;
  static constexpr McpRuleKind kKind = K;
  static constexpr auto& kDoc = Input::kDoc;
  Input rule;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    Input::json_fields(self.rule, visit);
  }
  friend bool operator==(const BatchEntry&, const BatchEntry&) = default;
};

inline constexpr std::string_view kMapLocalTag = "mapLocal";
inline constexpr std::string_view kBreakpointsTag = "breakpoints";
inline constexpr std::string_view kBlockListTag = "blockList";
inline constexpr std::string_view kNetworkConditioningTag = "networkConditioning";
inline constexpr std::string_view kScriptingTag = "scripting";

struct BatchRuleInput {
  std::variant<
      BatchEntry<models::NewMapLocalRuleInput, McpRuleKind::MapLocal, kMapLocalTag>,
      BatchEntry<models::NewBreakpointInput, McpRuleKind::Breakpoints, kBreakpointsTag>,
      BatchEntry<models::NewBlockRuleInput, McpRuleKind::BlockList, kBlockListTag>,
      BatchEntry<models::NewThrottleRuleInput, McpRuleKind::NetworkConditioning, kNetworkConditioningTag>,
      BatchEntry<models::NewScriptRuleInput, McpRuleKind::Scripting, kScriptingTag>>
      value;

  static constexpr std::string_view kName = "BatchRuleInput";
  static constexpr std::string_view kTagKey = "tool";
  static constexpr std::string_view kDoc[] = {
      "One rule in a batch, tagged by the tool that owns it.", "",
      "An internally tagged enum rather than five parallel arrays: the batch's",
      "order is what the result is reported against, and parallel arrays would lose", "it."};
  friend bool operator==(const BatchRuleInput&, const BatchRuleInput&) = default;
};

struct CreateRuleBatchInput {
  std::vector<BatchRuleInput> rules;
  std::optional<std::string> workspace_id;
  std::vector<std::string> prune_external_keys;
  models::McpRuleAssignmentInput assignment;

  static constexpr std::string_view kName = "CreateRuleBatchInput";
  static constexpr bool kObjectOnly = true;
  static constexpr std::string_view kDoc[] = {"Input for authoring a whole set of rules at once."};
  static constexpr std::string_view kRulesDoc[] = {
      "The rules to create or refresh, in the order they should be created.",
      "Creation order is what decides precedence between rules that share the",
      "neutral priority band, so put narrow fixtures before catch-alls. May be",
      "omitted for a prune-only batch."};
  static constexpr std::string_view kWorkspaceDoc[] = {
      "Workspace the rules are written into. Defaults to the active Workspace.",
      "Naming another one writes into it without activating it, so an authoring",
      "pass never disturbs what the proxy is currently matching against \xE2\x80\x94",
      "and `externalKey` reconciliation resolves against that Workspace's rules, not the active one's."};
  static constexpr std::string_view kPruneDoc[] = {
      "External keys of stale rules to delete in the same transaction. Missing",
      "keys are successful no-ops. This list is explicit so one authoring owner",
      "cannot accidentally delete keyed rules managed by another."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    // No "default" keyword for rules: it is written only when not empty.
    visit(Field{"rules", Write::WhenNotEmpty, Read::Default, kRulesDoc}, self.rules);
    visit(Field{"workspaceId", Write::Always, Read::Default, kWorkspaceDoc}, self.workspace_id);
    visit(Field{"pruneExternalKeys", Write::Always, Read::Default, kPruneDoc}, self.prune_external_keys);
    models::McpRuleAssignmentInput::json_fields(self.assignment, models::json_form::deferred(visit));
  }
  friend bool operator==(const CreateRuleBatchInput&, const CreateRuleBatchInput&) = default;
};

struct BatchRuleOutcomeInfo {
  McpRuleKind tool = McpRuleKind::MapLocal;
  std::string rule_id;
  std::optional<std::string> external_key;
  bool created = false;
  bool unchanged = false;

  static constexpr std::string_view kName = "BatchRuleOutcomeInfo";
  static constexpr std::string_view kDoc[] = {
      "What the batch did to one submitted rule, in submission order."};
  static constexpr std::string_view kCreatedDoc[] = {
      "`false` means an existing rule with this `externalKey` was found."};
  static constexpr std::string_view kUnchangedDoc[] = {
      "Whether its normalized content already matched. Submitted priority is",
      "excluded: reconciled rules keep stored priority, which is changed only",
      "through `corvane_rules_setPriority`. An unchanged rule keeps its update",
      "timestamp and hit counter and does not trigger persistence or a matcher", "rebuild."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"tool"}, self.tool);
    visit(Field{"ruleId"}, self.rule_id);
    visit(Field{"externalKey", Write::WhenPresent, Read::Optional}, self.external_key);
    visit(Field{"created", Write::Always, Read::Required, kCreatedDoc}, self.created);
    visit(Field{"unchanged", Write::Always, Read::Required, kUnchangedDoc}, self.unchanged);
  }
  friend bool operator==(const BatchRuleOutcomeInfo&, const BatchRuleOutcomeInfo&) = default;
};

struct BatchPruneOutcomeInfo {
  std::string external_key;
  std::optional<McpRuleKind> tool;
  std::optional<std::string> rule_id;
  bool deleted = false;

  static constexpr std::string_view kName = "BatchPruneOutcomeInfo";
  static constexpr std::string_view kDoc[] = {
      "What one requested external-key prune did, in submission order."};
  static constexpr std::string_view kDeletedDoc[] = {
      "`false` means the key was already absent, so the prune was an idempotent", "no-op."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"externalKey"}, self.external_key);
    visit(Field{"tool", Write::WhenPresent, Read::Optional}, self.tool);
    visit(Field{"ruleId", Write::WhenPresent, Read::Optional}, self.rule_id);
    visit(Field{"deleted", Write::Always, Read::Required, kDeletedDoc}, self.deleted);
  }
  friend bool operator==(const BatchPruneOutcomeInfo&, const BatchPruneOutcomeInfo&) = default;
};

struct CreateRuleBatchOutput {
  bool success = false;
  std::vector<BatchRuleOutcomeInfo> rules;
  std::vector<BatchPruneOutcomeInfo> pruned;
  uint64_t created = 0;
  uint64_t updated = 0;
  uint64_t unchanged = 0;
  uint64_t deleted = 0;
  std::optional<std::string> error;

  static CreateRuleBatchOutput failure(std::string message);

  static constexpr std::string_view kName = "CreateRuleBatchOutput";
  static constexpr std::string_view kDoc[] = {"Output from a batch submission."};
  static constexpr std::string_view kRulesDoc[] = {
      "One entry per submitted rule, in submission order. Empty on failure \xE2\x80\x94",
      "the batch is atomic, so a rejected batch wrote nothing at all."};
  static constexpr std::string_view kPrunedDoc[] = {
      "One entry per requested `pruneExternalKeys` value, in submission order."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"rules", Write::Always, Read::Required, kRulesDoc}, self.rules);
    visit(Field{"pruned", Write::Always, Read::Required, kPrunedDoc}, self.pruned);
    visit(Field{"created"}, self.created);
    visit(Field{"updated"}, self.updated);
    visit(Field{"unchanged"}, self.unchanged);
    visit(Field{"deleted"}, self.deleted);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const CreateRuleBatchOutput&, const CreateRuleBatchOutput&) = default;
};

inline constexpr std::string_view kCreateBatchDescription =
    "Create, refresh, or explicitly prune with up to 200 operations across all five rule tools in one atomic "
    "call. The whole batch is validated first and then committed together \xE2\x80\x94 one disk write and "
    "one "
    "matcher rebuild per affected tool instead of one per rule \xE2\x80\x94 so a failure never leaves a "
    "half-built Scenario. Entries use the same shape as the single-rule add tools, tagged with `tool`. An "
    "entry whose `externalKey` already belongs to a rule in the target Workspace is content-compared: "
    "changed content refreshes that rule in place while normalized content identical to the stored rule "
    "keeps its `updatedAt` and hit counter and is reported as unchanged. Pass stale keys in "
    "`pruneExternalKeys` to delete their rules and Scenario references in the same transaction; missing keys "
    "are successful no-ops. Submission order decides precedence among newly created rules that share the "
    "neutral priority band, so list narrow fixtures before catch-alls. Pass `workspaceId` to author into a "
    "Workspace without activating it; omit it to use the active one.";

// The stored rule an entry describes: a fresh id, both times now, every authored field as given. The
// transaction checks and normalises it.
state::rule_batch::BatchRuleSpec build_spec(BatchRuleInput entry, base::Timestamp now);
CreateRuleBatchOutput create_batch(state::AppState& state, CreateRuleBatchInput input);

}  // namespace corvane::mcp::tools::rule_batch
