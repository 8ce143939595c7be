/*
 * Describes the JSON shapes of the scenario tools as plain structs, each with a wire name,
 * documentation lines and a json_fields visitor. Input records turn into model values through
 * to_metadata, to_states and to_passthrough; answer records are built the other way by static from
 * or make functions. The field modes decide what a caller may leave out and what an answer omits.
 * Smaller records nest inside larger ones: rule references, switches and containment sit in
 * ScenarioInfo, and ScenarioInfo sits in the list and mutation outputs.
 */
#pragma once
// The records of the scenario tools: what an agent sees of a scenario, its references, switches,
// containment and an activation (answers), and the arguments of the ten tools (inputs). The answers
// are copies of what the scenario operations return; the one conversion that can refuse is the
// containment an agent writes, whose mode is checked here before any operation is called.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tools/view.h"
#include "models/json_form.h"
#include "models/per_rule_kind.h"
#include "models/rule_analyses.h"
#include "models/rule_common.h"
#include "models/scenario_tools.h"
#include "models/workspace.h"

namespace corvane::state::scenarios {
// Forward declarations suffice for the from functions below, even the one that takes its argument
// by value, because those are only declared here. Code that defines or calls them needs the full
// types.
struct ScenarioActivationSummary;
struct ScenarioActivationReport;
}  // namespace corvane::state::scenarios

namespace corvane::mcp::tools::scenarios {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;

// A rule tool, in the order of the stored switches.
enum class ScenarioToolKind : uint8_t { MapLocal, Breakpoints, BlockList, NetworkConditioning, Scripting };

// The order matters: the spellings and the per-value documentation below are positional.
enum class ShadowReasonInfo : uint8_t { IdenticalPattern, PatternContainment };

}  // namespace corvane::mcp::tools::scenarios

// Specialised outside the scenarios namespace because a specialization has to be declared in a
// scope that encloses the primary template. It must also come before the first use of the enum in
// a visitor that gets instantiated.
template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::tools::scenarios::ScenarioToolKind> {
  static constexpr std::string_view kName = "ScenarioToolKind";
  // Positional, in enumerator order: MapLocal is 0 and spells "mapLocal", Scripting is 4 and
  // spells "scripting". A tool inserted in the middle of the enum needs its spelling at the same
  // index, or the later tools go out under their neighbours' names.
  static constexpr std::array<std::string_view, 5> kSpellings = {"mapLocal", "breakpoints", "blockList",
                                                                 "networkConditioning", "scripting"};
  static constexpr std::string_view kDoc[] = {
      "A rule tool whose enabled state changes during Scenario activation."};
};

// Unlike the tool enum above, this one also documents its individual values, since the spellings
// alone don't explain what was proven.
template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::tools::scenarios::ShadowReasonInfo> {
  static constexpr std::string_view kName = "ShadowReasonInfo";
  // Index 0 belongs to IdenticalPattern and index 1 to PatternContainment.
  static constexpr std::array<std::string_view, 2> kSpellings = {"identicalPattern", "patternContainment"};
  static constexpr std::string_view kDoc[] = {"Why one rule provably shadows another."};
  static constexpr std::string_view kIdenticalDoc[] = {
      "Both rules carry the same URL pattern, so the earlier one always wins."};
  static constexpr std::string_view kContainmentDoc[] = {
      "The winning rule's pattern is a literal prefix followed only by",
      "wildcards, and it contains the shadowed rule's pattern."};
  // Runs parallel to kSpellings: entry 1 explains "patternContainment". Reordering one array
  // without the other would attach the wrong explanation to a value.
  static constexpr std::array<Lines, 2> kValueDocs = {kIdenticalDoc, kContainmentDoc};
};

namespace corvane::mcp::tools::scenarios {

// One finding pairs two rules: the plain fields name the rule that can't fire, the `shadowed_by_`
// fields the one that answers first. Names and patterns are carried with the ids so a caller can
// understand the finding without looking up either rule.
struct ShadowedRuleInfo {
  // The single `tool` covers both rules of the pair.
  ScenarioToolKind tool = ScenarioToolKind::MapLocal;
  std::string rule_id;
  std::string rule_name;
  std::string url_pattern;
  std::string shadowed_by_rule_id;
  std::string shadowed_by_rule_name;
  std::string shadowed_by_url_pattern;
  // The initial value is merely the first enumerator; a default-constructed record is not a
  // finding until its fields are filled.
  ShadowReasonInfo reason = ShadowReasonInfo::IdenticalPattern;

  static ShadowedRuleInfo from(const models::ShadowedRule& rule);

  static constexpr std::string_view kName = "ShadowedRuleInfo";
  static constexpr std::string_view kDoc[] = {
      "A rule that can never fire because an earlier one always answers first."};
  static constexpr std::string_view kRuleIdDoc[] = {"The rule that is unreachable."};
  static constexpr std::string_view kByIdDoc[] = {"The rule that always answers instead."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    // The visited fields are required in both directions, so a finding with a missing key does not
    // read back. The activation preview depends on that strictness.
    visit(Field{"tool"}, self.tool);
    visit(Field{"ruleId", Write::Always, Read::Required, kRuleIdDoc}, self.rule_id);
    visit(Field{"ruleName"}, self.rule_name);
    visit(Field{"urlPattern"}, self.url_pattern);
    visit(Field{"shadowedByRuleId", Write::Always, Read::Required, kByIdDoc}, self.shadowed_by_rule_id);
    visit(Field{"shadowedByRuleName"}, self.shadowed_by_rule_name);
    visit(Field{"shadowedByUrlPattern"}, self.shadowed_by_url_pattern);
    visit(Field{"reason"}, self.reason);
  }
  friend bool operator==(const ShadowedRuleInfo&, const ShadowedRuleInfo&) = default;
};

// Inherits one list of rule ids per tool kind from PerKind, so the set of tools is defined in that
// template and not repeated here.
struct ScenarioRuleRefsInfo : models::PerKind<std::vector<std::string>> {
  static ScenarioRuleRefsInfo from(const models::ScenarioRuleRefs& refs);

  static constexpr std::string_view kName = "ScenarioRuleRefsInfo";
  static constexpr std::string_view kDoc[] = {"Rule references grouped by tool."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    // Always writes the lists, so a tool with no references still shows up and the caller can tell
    // an empty group from an unknown one.
    kind_fields(self, visit, Write::Always, Read::Required);
  }
  // The record has no members of its own, so this comparison comes down to the inherited lists.
  friend bool operator==(const ScenarioRuleRefsInfo&, const ScenarioRuleRefsInfo&) = default;
};

// The answer side of the switches. Its members start as false, whereas ScenarioToolStatesInput
// starts them as true, so the two types are not interchangeable even though their keys match.
struct ScenarioToolStatesInfo {
  bool map_local_enabled = false;
  bool breakpoints_enabled = false;
  bool block_list_enabled = false;
  bool network_conditioning_enabled = false;
  bool scripting_enabled = false;

  // Maps the stored switches to named members; the names here and the stored order have to agree,
  // as nothing in the types would catch two bools being swapped.
  static ScenarioToolStatesInfo from(const models::ScenarioToolStates& states);

  static constexpr std::string_view kName = "ScenarioToolStatesInfo";
  static constexpr std::string_view kDoc[] = {"Per-Scenario enabled state for rule tools."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"mapLocalEnabled"}, self.map_local_enabled);
    visit(Field{"breakpointsEnabled"}, self.breakpoints_enabled);
    visit(Field{"blockListEnabled"}, self.block_list_enabled);
    visit(Field{"networkConditioningEnabled"}, self.network_conditioning_enabled);
    visit(Field{"scriptingEnabled"}, self.scripting_enabled);
  }
  friend bool operator==(const ScenarioToolStatesInfo&, const ScenarioToolStatesInfo&) = default;
};

// Used in both directions: agents send it when creating a Scenario or setting containment, and
// ScenarioInfo and the preview return it. A declaration that was read can therefore be sent back
// in the same shape.
struct ScenarioPassthroughInput {
  // Kept as a string rather than an enum, so an unknown word still parses and to_passthrough can
  // refuse it with a message that lists the accepted modes.
  std::string mode;
  std::vector<std::string> allow_hosts;

  // The wire form of a stored declaration.
  static ScenarioPassthroughInput from(const models::ScenarioPassthrough& passthrough);
  // The mode trimmed and compared exactly; "Invalid mode '{}'. Use 'allow', 'denyUnmatched', or
  // 'denyAll'." quotes it as given. The hosts are the operation's to check.
  std::expected<models::ScenarioPassthrough, std::string> to_passthrough() &&;

  static constexpr std::string_view kName = "ScenarioPassthroughInput";
  static constexpr std::string_view kDoc[] = {"Containment a Scenario carries, as it appears on the wire."};
  static constexpr std::string_view kModeDoc[] = {"`allow`, `denyUnmatched`, or `denyAll`."};
  static constexpr std::string_view kAllowHostsDoc[] = {
      "Hosts that stay reachable in the deny modes, for example", "`[\"localhost\", \"*.internal.test\"]`."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"mode", Write::Always, Read::Required, kModeDoc}, self.mode);
    // May be left out, which gives an empty list; `mode` has no such default.
    visit(Field{"allowHosts", Write::Always, Read::Default, kAllowHostsDoc}, self.allow_hosts);
  }
  friend bool operator==(const ScenarioPassthroughInput&, const ScenarioPassthroughInput&) = default;
};

// The optionals and containers let one type serve both views: in the compact view what was not
// filled is not written, so `{"id": ..., "name": ...}` can be the whole entry.
struct ScenarioInfo {
  std::string id;
  std::string name;
  std::optional<std::string> acceptance_criteria;
  std::optional<std::string> expected_outcome;
  std::optional<std::string> ticket_url;
  // Optional as a group, so the compact view can drop the references altogether; a filled value
  // still lists its tools even when they have no rules.
  std::optional<ScenarioRuleRefsInfo> rule_refs;
  std::optional<ScenarioToolStatesInfo> tool_states;
  // Empty means that the Scenario declares no containment, which differs from declaring `allow`:
  // the latter is a claim of its own and is written out.
  std::optional<ScenarioPassthroughInput> passthrough;
  std::vector<std::string> ssl_prerequisites;
  std::map<std::string, std::string> tags;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  // Takes the Scenario by const reference and copies what the view needs, so the model stays
  // untouched.
  static ScenarioInfo make(const models::Scenario& scenario, bool compact);

  static constexpr std::string_view kName = "ScenarioInfo";
  static constexpr std::string_view kDoc[] = {
      "A Scenario exposed through MCP.", "",
      "The compact view keeps `id` and `name`. Everything else describes the",
      "Scenario, and `ruleRefs` alone is one id per rule it references \xE2\x80\x94 the",
      "largest part of a listing of Scenarios that a caller is only searching."};
  static constexpr std::string_view kPassthroughDoc[] = {
      "Containment this Scenario installs when it is activated. Absent means it",
      "makes no claim, so activating it leaves the live policy alone."};
  static constexpr std::string_view kSslDoc[] = {
      "Hosts this Scenario needs decrypted for its HTTPS rules to match."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"acceptanceCriteria", Write::WhenPresent, Read::Optional}, self.acceptance_criteria);
    visit(Field{"expectedOutcome", Write::WhenPresent, Read::Optional}, self.expected_outcome);
    visit(Field{"ticketUrl", Write::WhenPresent, Read::Optional}, self.ticket_url);
    visit(Field{"ruleRefs", Write::WhenPresent, Read::Optional}, self.rule_refs);
    visit(Field{"toolStates", Write::WhenPresent, Read::Optional}, self.tool_states);
    visit(Field{"passthrough", Write::WhenPresent, Read::Optional, kPassthroughDoc}, self.passthrough);
    // A list has no "absent" state, so WhenNotEmpty does the work here that WhenPresent does for
    // optionals: no hosts, no key. On reading, a missing key gives the empty list again, so the
    // round trip is lossless.
    visit(Field{"sslPrerequisites", Write::WhenNotEmpty, Read::Default, kSslDoc}, self.ssl_prerequisites);
    visit(Field{"tags", Write::WhenNotEmpty, Read::Default}, self.tags);
    visit(Field{"createdAt", Write::WhenPresent, Read::Optional}, self.created_at);
    visit(Field{"updatedAt", Write::WhenPresent, Read::Optional}, self.updated_at);
  }
  friend bool operator==(const ScenarioInfo&, const ScenarioInfo&) = default;
};

// Reports the state after activation, whereas ScenarioActivationPreview describes what activation
// would do. ScenarioOperationOutput carries it.
struct ScenarioActivationResult {
  // Plain text in this record, not the structured containment type; the hosts that stay reachable
  // are not part of it.
  std::string passthrough_mode;
  std::string passthrough_source;
  std::vector<std::string> unsatisfied_ssl_hosts;
  std::vector<std::string> warnings;

  // Builds the record from the activation's report, so the values come from that activation and
  // not from a later look at the live state.
  static ScenarioActivationResult from(const state::scenarios::ScenarioActivationReport& report);

  static constexpr std::string_view kName = "ScenarioActivationResult";
  static constexpr std::string_view kDoc[] = {
      "The containment and SSL consequences of an activation.", "",
      "Returned by activation itself rather than only by the preview, so a client",
      "that activates without previewing still learns that half its HTTPS fixtures",
      "cannot match on this machine."};
  static constexpr std::string_view kModeDoc[] = {
      "Containment now in force: `allow`, `denyUnmatched`, or `denyAll`."};
  static constexpr std::string_view kSourceDoc[] = {
      "Who put it there: `default`, `manual`, or `scenario`. A `manual` policy",
      "survived because this Scenario declares no containment of its own."};
  static constexpr std::string_view kSslDoc[] = {
      "Declared SSL prerequisites this machine does not decrypt. Each one is an",
      "HTTPS rule that will silently fail to match until the host is added", "under SSL Proxying."};
  static constexpr std::string_view kWarningsDoc[] = {
      "Non-blocking conditions that make this Scenario answer less traffic than",
      "it looks like it does \xE2\x80\x94 most often rules sitting under a switched-off",
      "tool. Empty is the normal case."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"passthroughMode", Write::Always, Read::Required, kModeDoc}, self.passthrough_mode);
    visit(Field{"passthroughSource", Write::Always, Read::Required, kSourceDoc}, self.passthrough_source);
    // Written even when empty, so a caller sees an explicit `[]` for "nothing is missing";
    // `warnings` below is left out in the same situation.
    visit(Field{"unsatisfiedSslHosts", Write::Always, Read::Required, kSslDoc}, self.unsatisfied_ssl_hosts);
    visit(Field{"warnings", Write::WhenNotEmpty, Read::Default, kWarningsDoc}, self.warnings);
  }
  friend bool operator==(const ScenarioActivationResult&, const ScenarioActivationResult&) = default;
};

// Brings together rule counts, tool switches, shadowing findings and containment for one Scenario.
// It is an answer about a planned change and has no `success` field; the output record that wraps
// it supplies one.
struct ScenarioActivationPreview {
  std::string scenario_id;
  std::string scenario_name;
  // The counts cover rules, while the two lists below cover tools, so their sizes are unrelated:
  // 12 enabled rules may go with only two enabled tools.
  uint64_t enabled_rule_count = 0;
  uint64_t disabled_rule_count = 0;
  // Holds tool kinds, not names; the spellings come from the EnumForm specialization, so MapLocal
  // appears as "mapLocal".
  std::vector<ScenarioToolKind> enabled_tools;
  std::vector<ScenarioToolKind> disabled_tools;
  // An empty list is a weaker statement than it looks, as the wire documentation says: it covers
  // provable relations only.
  std::vector<ShadowedRuleInfo> shadowed_rules;
  // Reuses the input type, so the previewed containment has the same shape as the one an agent
  // declares.
  std::optional<ScenarioPassthroughInput> passthrough;
  std::vector<std::string> unsatisfied_ssl_hosts;
  std::vector<std::string> warnings;

  // The shadowing findings come as their JSON form; one that does not read back fails the whole
  // preview, which would otherwise claim fewer shadowed rules than there are.
  static std::expected<ScenarioActivationPreview, std::string> from(
      state::scenarios::ScenarioActivationSummary summary);

  static constexpr std::string_view kName = "ScenarioActivationPreview";
  static constexpr std::string_view kDoc[] = {
      "Summary of the effective rule and tool changes caused by activation."};
  static constexpr std::string_view kShadowedDoc[] = {
      "Rules in this Scenario's effective set that provably cannot fire.",
      "",
      "Only relations that can be proven are listed \xE2\x80\x94 identical patterns, and",
      "containment that follows from a literal prefix. Whether two arbitrary",
      "globs overlap is not decidable in general, so an empty list is **not**",
      "a claim that nothing is shadowed. Cross-check with the `hitCount` on",
      "each rule listing after exercising the flow."};
  static constexpr std::string_view kPassthroughDoc[] = {
      "Containment activating this Scenario would install. Absent means it",
      "declares none, in which case activation reverts containment a previous",
      "Scenario installed and leaves a manually set policy alone."};
  static constexpr std::string_view kSslDoc[] = {"Declared SSL prerequisites this machine does not decrypt."};
  static constexpr std::string_view kWarningsDoc[] = {
      "Non-blocking conditions that would make this Scenario answer less",
      "traffic than it looks like it does \xE2\x80\x94 most often rules sitting under a",
      "switched-off tool. Empty is the normal case."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"scenarioId"}, self.scenario_id);
    visit(Field{"scenarioName"}, self.scenario_name);
    visit(Field{"enabledRuleCount"}, self.enabled_rule_count);
    visit(Field{"disabledRuleCount"}, self.disabled_rule_count);
    visit(Field{"enabledTools"}, self.enabled_tools);
    visit(Field{"disabledTools"}, self.disabled_tools);
    // Always written, so `[]` shows that the analysis found nothing to report instead of leaving
    // the caller to wonder whether it ran.
    visit(Field{"shadowedRules", Write::Always, Read::Required, kShadowedDoc}, self.shadowed_rules);
    visit(Field{"passthrough", Write::WhenPresent, Read::Optional, kPassthroughDoc}, self.passthrough);
    visit(Field{"unsatisfiedSslHosts", Write::Always, Read::Required, kSslDoc}, self.unsatisfied_ssl_hosts);
    visit(Field{"warnings", Write::WhenNotEmpty, Read::Default, kWarningsDoc}, self.warnings);
  }
  friend bool operator==(const ScenarioActivationPreview&, const ScenarioActivationPreview&) = default;
};

inline constexpr std::string_view kErrorDoc[] = {"Error message if the operation failed."};

// Pairs the Workspace's Scenarios with the id of the active one, so a caller can mark the active
// entry by comparing ids; the entries themselves carry no such flag.
struct ListScenariosOutput {
  bool success = false;
  std::string workspace_id;
  // Empty when no Scenario is active, and then the key is missing from the answer.
  std::optional<std::string> active_scenario_id;
  std::vector<ScenarioInfo> scenarios;
  // References that belong to no single Scenario, which is why they sit beside the list and not
  // inside an entry.
  std::optional<ScenarioRuleRefsInfo> shared_rule_refs;
  // Tells the caller which view the entries were built in. Without it, a field missing from a
  // compact entry could be mistaken for a value that was never set.
  std::optional<McpListView> view;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ListScenariosOutput";
  static constexpr std::string_view kDoc[] = {"Output from listing a Workspace's Scenarios."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"workspaceId"}, self.workspace_id);
    visit(Field{"activeScenarioId", Write::WhenPresent, Read::Optional}, self.active_scenario_id);
    visit(Field{"scenarios"}, self.scenarios);
    visit(Field{"sharedRuleRefs", Write::WhenPresent, Read::Optional}, self.shared_rule_refs);
    visit(Field{"view", Write::WhenPresent, Read::Optional, kListViewOutputDoc}, self.view);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const ListScenariosOutput&, const ListScenariosOutput&) = default;
};

// One answer for create, update and duplicate, since those operations all yield a Scenario.
// `scenario` is optional because a failed call has none to show.
struct ScenarioMutationOutput {
  bool success = false;
  std::optional<ScenarioInfo> scenario;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ScenarioMutationOutput";
  static constexpr std::string_view kDoc[] = {"Output from creating, updating, or duplicating a Scenario."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"scenario", Write::WhenPresent, Read::Optional}, self.scenario);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const ScenarioMutationOutput&, const ScenarioMutationOutput&) = default;
};

// Answers delete and activate, which change which Scenario is active rather than its contents, so
// it returns an id and not a ScenarioInfo.
struct ScenarioOperationOutput {
  bool success = false;
  std::optional<std::string> active_scenario_id;
  // Stays empty for a deletion, which lets a caller tell the two operations' answers apart by the
  // presence of the key.
  std::optional<ScenarioActivationResult> activation;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ScenarioOperationOutput";
  static constexpr std::string_view kDoc[] = {"Output from deleting or activating a Scenario."};
  static constexpr std::string_view kActivationDoc[] = {
      "What activation did beyond swapping rules. Absent for operations that", "are not an activation."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"activeScenarioId", Write::WhenPresent, Read::Optional}, self.active_scenario_id);
    visit(Field{"activation", Write::WhenPresent, Read::Optional, kActivationDoc}, self.activation);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const ScenarioOperationOutput&, const ScenarioOperationOutput&) = default;
};

// Keeps the preview optional, so a failed one is an `error` without a half-filled summary beside
// it.
struct PreviewScenarioActivationOutput {
  bool success = false;
  std::optional<ScenarioActivationPreview> preview;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "PreviewScenarioActivationOutput";
  static constexpr std::string_view kDoc[] = {"Output from previewing Scenario activation."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"preview", Write::WhenPresent, Read::Optional}, self.preview);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const PreviewScenarioActivationOutput&,
                         const PreviewScenarioActivationOutput&) = default;
};

// --- inputs ---

struct ListScenariosInput {
  std::string workspace_id;
  // Defaults to the full view, as in the saved-request listing; ScenarioInfo's documentation
  // explains why a searching caller may want the compact one.
  std::optional<McpListView> view = McpListView::Full;

  static constexpr std::string_view kName = "ListScenariosInput";
  static constexpr std::string_view kDoc[] = {"Input for listing a Workspace's Scenarios."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId"}, self.workspace_id);
    visit(Field{"view", Write::Always, Read::Default, kListViewInputDoc}, self.view);
  }
  friend bool operator==(const ListScenariosInput&, const ListScenariosInput&) = default;
};

// Merged into the create and update inputs; read after the holder's own keys.
struct ScenarioMetadataInput {
  // The one metadata field without a default: it has to be sent on an update as well, even if only
  // another field changes.
  std::string name;
  std::optional<std::string> acceptance_criteria;
  std::optional<std::string> expected_outcome;
  std::optional<std::string> ticket_url;

  // Aggregate initialization by position. Three of the four members share the type optional
  // string, so swapping two of them would still compile and silently store, say, the outcome as
  // the criteria.
  models::ScenarioMetadata to_metadata() const {
    return {name, acceptance_criteria, expected_outcome, ticket_url};
  }

  // There is no kName or kDoc beside it, because this record never appears under a key of its own;
  // its keys lie flat next to those of the holder.
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"name"}, self.name);
    // Missing optional text arrives as an empty optional. The record has no separate mark for
    // "leave this as it was", so to_metadata passes such a field on as empty.
    visit(Field{"acceptanceCriteria", Write::Always, Read::Default}, self.acceptance_criteria);
    visit(Field{"expectedOutcome", Write::Always, Read::Default}, self.expected_outcome);
    visit(Field{"ticketUrl", Write::Always, Read::Default}, self.ticket_url);
  }
  friend bool operator==(const ScenarioMetadataInput&, const ScenarioMetadataInput&) = default;
};

// Lets a caller name just the switches to turn off: `{"blockListEnabled": false}` leaves the other
// four at true.
struct ScenarioToolStatesInput {
  bool map_local_enabled = true;
  bool breakpoints_enabled = true;
  bool block_list_enabled = true;
  bool network_conditioning_enabled = true;
  bool scripting_enabled = true;

  models::ScenarioToolStates to_states() const {
    // Positional again, and in the same order as ScenarioToolKind. With only the block list off,
    // the result is {true, true, false, true, true}. Since these are plain bools, a changed order
    // would switch the wrong tool without a compile error.
    return {{map_local_enabled, breakpoints_enabled, block_list_enabled, network_conditioning_enabled,
             scripting_enabled}};
  }

  static constexpr std::string_view kName = "ScenarioToolStatesInput";
  static constexpr std::string_view kDoc[] = {
      "Tool switches a new Scenario starts with.",
      "",
      "Every field defaults to `true`, matching what omitting the whole object",
      "does: a Scenario exists so its rules answer traffic, and one created with",
      "silent switches produces a green run that proves nothing. Name only the",
      "switches you want off."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"mapLocalEnabled", Write::Always, Read::Default}, self.map_local_enabled);
    visit(Field{"breakpointsEnabled", Write::Always, Read::Default}, self.breakpoints_enabled);
    visit(Field{"blockListEnabled", Write::Always, Read::Default}, self.block_list_enabled);
    visit(Field{"networkConditioningEnabled", Write::Always, Read::Default},
          self.network_conditioning_enabled);
    visit(Field{"scriptingEnabled", Write::Always, Read::Default}, self.scripting_enabled);
  }
  friend bool operator==(const ScenarioToolStatesInput&, const ScenarioToolStatesInput&) = default;
};

// Combines what the separate set tools take, so a complete Scenario can be declared in a single
// call. Only the Workspace id and the name have to be present; the rest has defaults.
struct CreateScenarioInput {
  std::string workspace_id;
  ScenarioMetadataInput metadata;
  // Omitting the object and sending an empty one are documented to give the same result, five
  // enabled switches. The optional keeps the two cases apart until the caller of to_states
  // resolves them.
  std::optional<ScenarioToolStatesInput> initial_tool_states;
  // Still in wire form; the mode is not checked until to_passthrough runs, so parsing this input
  // successfully does not mean the containment is valid.
  std::optional<ScenarioPassthroughInput> passthrough;
  std::vector<std::string> ssl_prerequisites;
  std::map<std::string, std::string> tags;

  static constexpr std::string_view kName = "CreateScenarioInput";
  static constexpr std::string_view kDoc[] = {
      "Input for creating a Scenario.", "",
      "Everything past the metadata is also settable afterwards through its own",
      "tool; declaring it here applies it in the same write, so a rejected",
      "declaration leaves no half-configured Scenario behind."};
  static constexpr std::string_view kToolStatesDoc[] = {
      "Tool switches the Scenario starts with. Omit to start with all five",
      "enabled, which is what makes its rules answer traffic once it is", "activated."};
  static constexpr std::string_view kPassthroughDoc[] = {
      "Containment to declare, as in `corvane_scenarios_setPassthrough`."};
  static constexpr std::string_view kSslDoc[] = {"Hosts the Scenario needs decrypted, as in",
                                                 "`corvane_scenarios_setSslPrerequisites`."};
  static constexpr std::string_view kTagsDoc[] = {
      "Free-form `key: value` labels, as in `corvane_scenarios_setTags`."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId"}, self.workspace_id);
    // Visits the metadata keys at the top level of this object. The deferred wrapper postpones
    // reading them until the holder's own keys are done, so although the call stands second,
    // `name` is read after `tags`.
    ScenarioMetadataInput::json_fields(self.metadata, models::json_form::deferred(visit));
    // Unlike its neighbours it is written only when present, so an omitted switch object stays
    // omitted when the input is written out again.
    visit(Field{"initialToolStates", Write::WhenPresent, Read::Default, kToolStatesDoc},
          self.initial_tool_states);
    visit(Field{"passthrough", Write::Always, Read::Default, kPassthroughDoc}, self.passthrough);
    visit(Field{"sslPrerequisites", Write::Always, Read::Default, kSslDoc}, self.ssl_prerequisites);
    visit(Field{"tags", Write::Always, Read::Default, kTagsDoc}, self.tags);
  }
  friend bool operator==(const CreateScenarioInput&, const CreateScenarioInput&) = default;
};

// Names a Scenario by Workspace and Scenario id. Delete, preview and activate need nothing more,
// so they share it.
struct ScenarioTargetInput {
  std::string workspace_id;
  std::string scenario_id;

  static constexpr std::string_view kName = "ScenarioTargetInput";
  static constexpr std::string_view kDoc[] = {"Input for deleting, previewing, or activating a Scenario."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId"}, self.workspace_id);
    visit(Field{"scenarioId"}, self.scenario_id);
  }
  friend bool operator==(const ScenarioTargetInput&, const ScenarioTargetInput&) = default;
};

// Changes the metadata only: switches, containment, SSL hosts and tags are not part of this input,
// and the last three have set inputs of their own below.
struct UpdateScenarioInput {
  std::string workspace_id;
  std::string scenario_id;
  ScenarioMetadataInput metadata;

  static constexpr std::string_view kName = "UpdateScenarioInput";
  static constexpr std::string_view kDoc[] = {"Input for updating a Scenario."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId"}, self.workspace_id);
    visit(Field{"scenarioId"}, self.scenario_id);
    // Same flat merge as in CreateScenarioInput: the two ids are read first, then the metadata
    // keys.
    ScenarioMetadataInput::json_fields(self.metadata, models::json_form::deferred(visit));
  }
  friend bool operator==(const UpdateScenarioInput&, const UpdateScenarioInput&) = default;
};

// The ids point to the source Scenario, and `name` belongs to the copy.
struct DuplicateScenarioInput {
  std::string workspace_id;
  std::string scenario_id;
  // Required, so the caller has to choose the name; no default is derived from the source here.
  std::string name;

  static constexpr std::string_view kName = "DuplicateScenarioInput";
  static constexpr std::string_view kDoc[] = {"Input for duplicating a Scenario."};
  static constexpr std::string_view kNameDoc[] = {"Unique name for the duplicated Scenario."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId"}, self.workspace_id);
    visit(Field{"scenarioId"}, self.scenario_id);
    visit(Field{"name", Write::Always, Read::Required, kNameDoc}, self.name);
  }
  friend bool operator==(const DuplicateScenarioInput&, const DuplicateScenarioInput&) = default;
};

// Carries the complete new set of labels. To add one label, a caller has to send the existing ones
// along with it, or they are dropped.
struct SetScenarioTagsInput {
  std::string workspace_id;
  std::string scenario_id;
  // A map holds one value per key, so a label can't occur twice in a Scenario.
  std::map<std::string, std::string> tags;

  static constexpr std::string_view kName = "SetScenarioTagsInput";
  static constexpr std::string_view kDoc[] = {"Input for replacing a Scenario's free-form labels."};
  static constexpr std::string_view kTagsDoc[] = {
      "Replacement `key: value` map. Replaces rather than merges; pass an empty", "object to clear."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId"}, self.workspace_id);
    visit(Field{"scenarioId"}, self.scenario_id);
    // The key may be missing, and that gives an empty map. As the call replaces the labels,
    // leaving out `tags` clears them just as `{}` does.
    visit(Field{"tags", Write::Always, Read::Default, kTagsDoc}, self.tags);
  }
  friend bool operator==(const SetScenarioTagsInput&, const SetScenarioTagsInput&) = default;
};

// Replaces the declaration stored with the Scenario; the live policy is a separate matter that
// comes into play on activation.
struct SetScenarioPassthroughInput {
  std::string workspace_id;
  std::string scenario_id;
  // Empty is a meaningful request here, not an incomplete one: it clears the declaration. Sending
  // mode `allow` instead stores a declaration that activation will install.
  std::optional<ScenarioPassthroughInput> passthrough;

  static constexpr std::string_view kName = "SetScenarioPassthroughInput";
  static constexpr std::string_view kDoc[] = {"Input for replacing a Scenario's containment declaration."};
  static constexpr std::string_view kPassthroughDoc[] = {
      "The containment to declare. Omit to clear the declaration, which makes",
      "activating this Scenario leave the live policy alone instead of", "reverting it."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId"}, self.workspace_id);
    visit(Field{"scenarioId"}, self.scenario_id);
    visit(Field{"passthrough", Write::Always, Read::Default, kPassthroughDoc}, self.passthrough);
  }
  friend bool operator==(const SetScenarioPassthroughInput&, const SetScenarioPassthroughInput&) = default;
};

// Records which hosts a Scenario depends on. Hosts this machine does not decrypt come back later
// as `unsatisfiedSslHosts` in the preview and the activation result.
struct SetScenarioSslPrerequisitesInput {
  std::string workspace_id;
  std::string scenario_id;
  std::vector<std::string> hosts;

  static constexpr std::string_view kName = "SetScenarioSslPrerequisitesInput";
  static constexpr std::string_view kDoc[] = {"Input for replacing the hosts a Scenario needs decrypted."};
  static constexpr std::string_view kHostsDoc[] = {
      "Hostnames or `*.wildcard` patterns. Replaces the previous list; pass an", "empty list to clear it."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId"}, self.workspace_id);
    visit(Field{"scenarioId"}, self.scenario_id);
    // Like `tags` above, a missing key reads as the empty list and therefore clears the previous
    // hosts. A caller that wants to add one host has to send the whole list, old entries included.
    visit(Field{"hosts", Write::Always, Read::Default, kHostsDoc}, self.hosts);
  }
  friend bool operator==(const SetScenarioSslPrerequisitesInput&,
                         const SetScenarioSslPrerequisitesInput&) = default;
};

}  // namespace corvane::mcp::tools::scenarios
