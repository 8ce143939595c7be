#pragma once
// What every MCP rule tool shares: the names of the five rule tools, the listing filter, the
// membership answered after an assignment change, the metadata every listed rule carries, and the
// context a listing builds once so that annotating each rule costs lookups only. Also the three
// tools that change one property of a stored rule without replacing it: priority, assignment and
// annotations. Their bodies take the workspace mutation lock through the state operations.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mcp/tools/view.h"
#include "models/json_form.h"
#include "models/mcp_rule_inputs.h"
#include "models/mcp_types.h"
#include "models/rule_common.h"
#include "models/rule_kind.h"
#include "rules/hit_stats.h"
#include "state/scenarios/scenarios.h"

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools::rule_common {

// The five rule tools as named over MCP, in the canonical order every listing and message uses: the
// values and spellings of models::RuleKind, under the name the MCP schemas have always given them.
enum class McpRuleKind : std::underlying_type_t<models::RuleKind> {
  MapLocal = std::to_underlying(models::RuleKind::MapLocal),
  Breakpoints = std::to_underlying(models::RuleKind::Breakpoints),
  BlockList = std::to_underlying(models::RuleKind::BlockList),
  NetworkConditioning = std::to_underlying(models::RuleKind::NetworkConditioning),
  Scripting = std::to_underlying(models::RuleKind::Scripting),
};

}  // namespace corvane::mcp::tools::rule_common

template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::tools::rule_common::McpRuleKind> {
  static constexpr std::string_view kName = "McpRuleKind";
  static constexpr auto kSpellings = EnumForm<corvane::models::RuleKind>::kSpellings;
  static constexpr std::string_view kDoc[] = {"The five rule tools, as named over MCP."};
};

namespace corvane::mcp::tools::rule_common {

inline constexpr std::array<McpRuleKind, 5> kAllRuleKinds = {
    McpRuleKind::MapLocal, McpRuleKind::Breakpoints, McpRuleKind::BlockList, McpRuleKind::NetworkConditioning,
    McpRuleKind::Scripting};

// The same order counted from 0 is the state's and the engine's RuleKind.
constexpr models::RuleKind to_rule_kind(McpRuleKind kind) {
  return static_cast<models::RuleKind>(kind);
}

// The kind a stored rule record belongs to.
template <class Rule>
constexpr McpRuleKind kind_of() {
  return static_cast<McpRuleKind>(models::kind_of<Rule>);
}

using models::McpAssignTarget;
using models::McpRuleAnnotationInput;
using models::McpRuleAssignmentInput;
using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;

// The narrowing of a rule listing. Absent keys match everything; each present key must hold.
struct McpRuleFilterInput {
  std::optional<std::string> scenario_id;
  std::map<std::string, std::string> tags;
  std::optional<std::string> external_key;

  static constexpr std::string_view kName = "McpRuleFilterInput";
  static constexpr std::string_view kDoc[] = {
      "Narrows a rule listing. Absent fields match everything; every present",
      "field must hold, so each one added narrows the result.",
  };
  static constexpr std::string_view kScenarioIdDoc[] = {
      "Return only rules referenced directly by this Scenario. Shared Rules are",
      "reported through `shared` and do not count as direct references.",
  };
  static constexpr std::string_view kTagsDoc[] = {
      "Return only rules carrying every one of these `key: value` pairs."};
  static constexpr std::string_view kExternalKeyDoc[] = {
      "Return only the rule with this external key: the fastest way to check",
      "whether a previous authoring pass already created a rule.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"scenarioId", Write::Always, Read::Default, kScenarioIdDoc}, self.scenario_id);
    visit(Field{"tags", Write::Always, Read::Default, kTagsDoc}, self.tags);
    visit(Field{"externalKey", Write::Always, Read::Default, kExternalKeyDoc}, self.external_key);
  }

  // Whether the listing filters at all; without a present key it skips the pass.
  bool is_present() const { return scenario_id || external_key || !tags.empty(); }

  // `scenario_ids` are the Scenarios that reference the rule directly.
  bool matches(const models::RuleCommon& rule, const std::vector<std::string>& scenario_ids) const;
  template <class Rule>
  bool matches(const Rule& rule, const std::vector<std::string>& scenario_ids) const {
    return matches(rule.common, scenario_ids);
  }

  friend bool operator==(const McpRuleFilterInput&, const McpRuleFilterInput&) = default;
};

// Where a rule sits after an assignment change.
struct RuleMembershipInfo {
  std::vector<std::string> scenario_ids;
  bool shared = false;

  static constexpr std::string_view kName = "RuleMembershipInfo";
  static constexpr std::string_view kDoc[] = {"Where a rule sits after an assignment change."};
  static constexpr std::string_view kScenarioIdsDoc[] = {
      "Every Scenario now referencing the rule. Empty means it sits in the Rule",
      "Library and matches nothing.",
  };
  static constexpr std::string_view kSharedDoc[] = {
      "Whether it is a Shared Rule, layered onto every Scenario."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"scenarioIds", Write::Always, Read::Required, kScenarioIdsDoc}, self.scenario_ids);
    visit(Field{"shared", Write::Always, Read::Required, kSharedDoc}, self.shared);
  }
  friend bool operator==(const RuleMembershipInfo&, const RuleMembershipInfo&) = default;
};

// The membership, precedence, annotations and runtime counters of one listed rule, flattened into its
// rule-info record. The compact view keeps only externalKey.
struct RuleListingMeta {
  std::optional<std::vector<std::string>> scenario_ids;
  std::optional<bool> shared;
  std::optional<int32_t> priority;
  std::optional<std::string> external_key;
  std::map<std::string, std::string> tags;  // left out when empty
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<uint64_t> hit_count;
  std::optional<std::string> last_matched_at;

  static constexpr std::string_view kName = "RuleListingMeta";
  static constexpr std::string_view kDoc[] = {
      "Membership, precedence and runtime counters of a listed rule.",
      "",
      "The compact view keeps `externalKey`, the caller's own name for the rule",
      "by which a reconciling pass recognizes what it created, and leaves every",
      "field describing the rule absent.",
  };
  static constexpr std::string_view kScenarioIdsDoc[] = {
      "Scenarios referencing the rule directly. Empty when it sits in the Rule",
      "Library or is only a Shared Rule. Absent in the compact view.",
  };
  static constexpr std::string_view kSharedDoc[] = {
      "Whether the rule is a Shared Rule, layered onto every Scenario. Absent in",
      "the compact view.",
  };
  static constexpr std::string_view kPriorityDoc[] = {
      "Explicit precedence band. Absent rules share the neutral band; higher",
      "wins. Changed with `corvane_rules_setPriority`.",
  };
  static constexpr std::string_view kExternalKeyDoc[] = {
      "Caller-owned identity; `corvane_rules_createBatch` uses it to refresh the",
      "rule in place.",
  };
  static constexpr std::string_view kTagsDoc[] = {"Free-form labels, changed with `corvane_rules_annotate`."};
  static constexpr std::string_view kCreatedAtDoc[] = {"When the rule was created."};
  static constexpr std::string_view kUpdatedAtDoc[] = {"When the rule last changed."};
  static constexpr std::string_view kHitCountDoc[] = {
      "Times the rule matched since the program started. Runtime-only: it resets",
      "on restart, when the rule is edited and when the active Scenario's rule",
      "set is rebuilt. Zero after exercising a flow means the rule is dead or",
      "shadowed.",
  };
  static constexpr std::string_view kLastMatchedAtDoc[] = {"When the rule last matched, if ever."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"scenarioIds", Write::WhenPresent, Read::Default, kScenarioIdsDoc}, self.scenario_ids);
    visit(Field{"shared", Write::WhenPresent, Read::Default, kSharedDoc}, self.shared);
    visit(Field{"priority", Write::WhenPresent, Read::Default, kPriorityDoc}, self.priority);
    visit(Field{"externalKey", Write::WhenPresent, Read::Default, kExternalKeyDoc}, self.external_key);
    visit(Field{"tags", Write::WhenNotEmpty, Read::Default, kTagsDoc}, self.tags);
    visit(Field{"createdAt", Write::WhenPresent, Read::Default, kCreatedAtDoc}, self.created_at);
    visit(Field{"updatedAt", Write::WhenPresent, Read::Default, kUpdatedAtDoc}, self.updated_at);
    visit(Field{"hitCount", Write::WhenPresent, Read::Default, kHitCountDoc}, self.hit_count);
    visit(Field{"lastMatchedAt", Write::WhenPresent, Read::Default, kLastMatchedAtDoc}, self.last_matched_at);
  }
  friend bool operator==(const RuleListingMeta&, const RuleListingMeta&) = default;
};

// Built once per listing of one kind in one workspace. Memberships are gathered in the full view, and in
// the compact view only for a scenarioId filter; hit counts only in the full view of the active workspace,
// since only its rules run in the engine.
class RuleListingContext {
 public:
  RuleListingContext(const state::AppState& state, std::string_view workspace_id, McpRuleKind kind,
                     const McpRuleFilterInput& filter, McpListView view);

  McpListView view() const { return view_; }
  // The Scenarios referencing the rule directly; empty for an id none references.
  const std::vector<std::string>& scenario_ids_of(std::string_view rule_id) const;

  RuleListingMeta meta(const models::RuleCommon& rule) const;
  template <class Rule>
  RuleListingMeta meta(const Rule& rule) const {
    return meta(rule.common);
  }

 private:
  state::scenarios::RuleMembershipIndex memberships_;
  rules::HitStats hits_;
  McpListView view_;
};

// --- corvane_rules_setPriority ---

struct SetRulePriorityInput {
  McpRuleKind tool = McpRuleKind::MapLocal;
  std::string rule_id;
  std::optional<int32_t> priority;
  std::optional<std::string> workspace_id;

  static constexpr std::string_view kName = "SetRulePriorityInput";
  static constexpr std::string_view kDoc[] = {"Input for changing one rule's explicit precedence."};
  static constexpr std::string_view kToolDoc[] = {"Which tool owns the rule."};
  static constexpr std::string_view kRuleIdDoc[] = {"The rule's ID."};
  static constexpr std::string_view kPriorityDoc[] = {
      "The new precedence; higher wins. Omit it, or pass null, to clear it back to",
      "the neutral band shared by unset rules. Rules in the same band still",
      "resolve oldest-first.",
  };
  static constexpr std::string_view kWorkspaceIdDoc[] = {
      "Workspace owning the rule. Defaults to the active Workspace."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"tool", Write::Always, Read::Required, kToolDoc}, self.tool);
    visit(Field{"ruleId", Write::Always, Read::Required, kRuleIdDoc}, self.rule_id);
    visit(Field{"priority", Write::Always, Read::Default, kPriorityDoc}, self.priority);
    visit(Field{"workspaceId", Write::Always, Read::Default, kWorkspaceIdDoc}, self.workspace_id);
  }
  friend bool operator==(const SetRulePriorityInput&, const SetRulePriorityInput&) = default;
};

struct SetRulePriorityOutput {
  bool success = false;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "SetRulePriorityOutput";
  static constexpr std::string_view kDoc[] = {"Output from changing a rule's precedence."};
  static constexpr std::string_view kSuccessDoc[] = {"Whether the operation was successful."};
  static constexpr std::string_view kErrorDoc[] = {"Why the change was refused, when `success` is false."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, kSuccessDoc}, self.success);
    visit(Field{"error", Write::WhenPresent, Read::Optional, kErrorDoc}, self.error);
  }
  friend bool operator==(const SetRulePriorityOutput&, const SetRulePriorityOutput&) = default;
};

// --- corvane_rules_assign ---

struct AssignRuleInput {
  McpRuleKind tool = McpRuleKind::MapLocal;
  std::string rule_id;
  bool assigned = true;
  std::optional<std::string> workspace_id;
  McpRuleAssignmentInput assignment;

  static constexpr std::string_view kName = "AssignRuleInput";
  static constexpr std::string_view kDoc[] = {"Input for adding or removing one rule's assignment."};
  static constexpr std::string_view kAssignedDoc[] = {
      "Add the reference (true, the default) or remove it. Removing a rule's last",
      "reference leaves it in the Rule Library, stored but matching nothing.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"tool", Write::Always, Read::Required, SetRulePriorityInput::kToolDoc}, self.tool);
    visit(Field{"ruleId", Write::Always, Read::Required, SetRulePriorityInput::kRuleIdDoc}, self.rule_id);
    visit(Field{"assigned", Write::Always, Read::Default, kAssignedDoc}, self.assigned);
    visit(Field{"workspaceId", Write::Always, Read::Default, SetRulePriorityInput::kWorkspaceIdDoc},
          self.workspace_id);
    McpRuleAssignmentInput::json_fields(self.assignment, models::json_form::deferred(visit));
  }
  friend bool operator==(const AssignRuleInput&, const AssignRuleInput&) = default;
};

struct AssignRuleOutput {
  bool success = false;
  std::optional<RuleMembershipInfo> membership;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "AssignRuleOutput";
  static constexpr std::string_view kDoc[] = {"Output from changing a rule's assignment."};
  static constexpr std::string_view kMembershipDoc[] = {
      "The rule's membership read back after the change, so a caller confirms it",
      "rather than inferring it from the request it just made.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, SetRulePriorityOutput::kSuccessDoc}, self.success);
    visit(Field{"membership", Write::WhenPresent, Read::Optional, kMembershipDoc}, self.membership);
    visit(Field{"error", Write::WhenPresent, Read::Optional, SetRulePriorityOutput::kErrorDoc}, self.error);
  }
  friend bool operator==(const AssignRuleOutput&, const AssignRuleOutput&) = default;
};

// --- corvane_rules_annotate ---

struct AnnotateRuleInput {
  McpRuleKind tool = McpRuleKind::MapLocal;
  std::string rule_id;
  std::optional<std::string> external_key;
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<std::string> workspace_id;

  static constexpr std::string_view kName = "AnnotateRuleInput";
  static constexpr std::string_view kDoc[] = {"Input for changing one rule's caller-owned annotations."};
  static constexpr std::string_view kExternalKeyDoc[] = {
      "The new external key. Omitted leaves it alone; an empty string clears it.",
      "It must not already belong to another rule in the Workspace.",
  };
  static constexpr std::string_view kTagsDoc[] = {
      "The replacement labels. Omitted leaves them alone; an empty object clears",
      "them. They replace rather than merge, so a caller always knows exactly",
      "what the rule ends up carrying.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"tool", Write::Always, Read::Required, SetRulePriorityInput::kToolDoc}, self.tool);
    visit(Field{"ruleId", Write::Always, Read::Required, SetRulePriorityInput::kRuleIdDoc}, self.rule_id);
    visit(Field{"externalKey", Write::Always, Read::Default, kExternalKeyDoc}, self.external_key);
    visit(Field{"tags", Write::Always, Read::Default, kTagsDoc}, self.tags);
    visit(Field{"workspaceId", Write::Always, Read::Default, SetRulePriorityInput::kWorkspaceIdDoc},
          self.workspace_id);
  }
  friend bool operator==(const AnnotateRuleInput&, const AnnotateRuleInput&) = default;
};

struct AnnotateRuleOutput {
  bool success = false;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "AnnotateRuleOutput";
  static constexpr std::string_view kDoc[] = {"Output from changing a rule's annotations."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, SetRulePriorityOutput::kSuccessDoc}, self.success);
    visit(Field{"error", Write::WhenPresent, Read::Optional, SetRulePriorityOutput::kErrorDoc}, self.error);
  }
  friend bool operator==(const AnnotateRuleOutput&, const AnnotateRuleOutput&) = default;
};

// The refusal of a URL pattern an agent gives a rule: an empty or blank pattern would be stored and
// then match no request, which the agent would not notice. Other faults are the engine's to name.
std::optional<std::string> url_pattern_refusal(std::string_view pattern);

// The bodies: every refusal of the state operation is an answer, never an error value.
SetRulePriorityOutput set_priority(state::AppState& state, const SetRulePriorityInput& input);
AssignRuleOutput assign(state::AppState& state, const AssignRuleInput& input);
AnnotateRuleOutput annotate(state::AppState& state, const AnnotateRuleInput& input);

}  // namespace corvane::mcp::tools::rule_common
