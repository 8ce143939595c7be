/*
 * Defines the records that carry rules and tool calls to and from JSON. A record lists its keys
 * once, in json_fields, and a visitor walks that list for either direction, while kName and kDoc
 * describe the record. A call arrives as an input record, the handler applies it to the
 * application state, and the result leaves as an output record. A listing sorts and filters the
 * stored rules, then passes each survivor with its listing metadata to the view's make. The
 * generic shapes take their texts from a names type N: RuleNames for one kind, AllRulesNames for
 * the combined listing.
 */
#pragma once
// The records the single-rule tools exchange with an agent: the tool view of each kind's stored rule, the
// combined listing's entry, and the add, update, remove and list inputs and outputs. The five kinds'
// outputs share one shape each and differ only in their names and descriptions, which the kind's
// names record gives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/literal.h"
#include "mcp/tools/rule_common.h"
#include "mcp/tools/view.h"
#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/json_form.h"
#include "models/map_local.h"
#include "models/mcp_rule_inputs.h"
#include "models/rule_analyses.h"
#include "models/rule_kind.h"

namespace corvane::mcp::tools::rule_tools {

using models::json_form::exact_width;
using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;
using rule_common::McpRuleFilterInput;
using rule_common::RuleListingMeta;

// --- the tool views ---

struct MapLocalRuleInfo {
  // Members that both views carry are plain; members the compact view drops are std::optional. A
  // new member that the compact view leaves out has to be optional too, or a compact listing would
  // write its default value as if the rule had it.
  std::string id;
  std::string name;
  std::string url_pattern;
  std::optional<models::McpMapLocalSourceType> source_type;
  std::optional<std::string> local_path;
  std::optional<std::string> remote_url;
  std::optional<std::string> body;  // whole: the full view is the one that shows the answer
  std::optional<uint16_t> status_code;
  std::optional<std::vector<models::MapLocalHeader>> response_headers;
  std::optional<models::MapLocalMatch> match;
  bool enabled = false;
  std::optional<std::string> method;
  RuleListingMeta meta;

  static constexpr std::string_view kName = "MapLocalRuleInfo";
  static constexpr std::string_view kTag = "mapLocal";
  static constexpr std::string_view kVariantName = "MapLocal";
  static constexpr std::string_view kDoc[] = {
      "Information about a Map Local rule (serializable for MCP).",
      "",
      "The compact view keeps `id`, `name`, `urlPattern`, and `enabled`: enough to",
      "tell one fixture from another and see whether it is live. Everything else \xE2\x80\x94",
      "including an inline body, which is the whole response and can be megabytes \xE2\x80\x94",
      "is absent until the rule is listed in full.",
  };
  // Self is deduced as const for a record being written and as non-const for one being filled, so
  // one list of keys serves both directions. The visitor is called once per key and is therefore
  // used as an lvalue: forwarding it at the first call could leave a moved-from visitor for the
  // rest.
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    // For keys that are left out while the member is empty and may be missing when read. Use it
    // only with std::optional members, where empty can be told from a real value.
    const auto opt = [](std::string_view key) { return Field{key, Write::WhenPresent, Read::Optional}; };
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"urlPattern"}, self.url_pattern);
    visit(opt("sourceType"), self.source_type);
    visit(opt("localPath"), self.local_path);
    visit(opt("remoteUrl"), self.remote_url);
    visit(opt("body"), self.body);
    visit(opt("statusCode"), self.status_code);
    visit(opt("responseHeaders"), self.response_headers);
    visit(opt("match"), self.match);
    visit(Field{"enabled"}, self.enabled);
    visit(opt("method"), self.method);
    // The metadata's keys land in the same JSON object as the rule's own, not in a nested one. A
    // key added to RuleListingMeta must therefore differ from every key visited above, in this
    // view and in the other four.
    RuleListingMeta::json_fields(self.meta, visit);
  }
  // The rule is taken by const reference, so its strings are copied and the listing can go on
  // using the rule. rule_infos calls this for each rule that passed the filter, after sorting,
  // with metadata built from that same rule.
  static MapLocalRuleInfo make(const models::MapLocalRule& rule, RuleListingMeta meta, McpListView view);
  // The defaulted comparison covers every member, meta included, and picks up new ones by itself.
  // Each member's type needs its own operator== for that.
  friend bool operator==(const MapLocalRuleInfo&, const MapLocalRuleInfo&) = default;
};

struct BreakpointRuleInfo {
  std::string id;
  std::string name;
  std::string url_pattern;
  // Empty and false say different things: empty means the view left the phase out, false means the
  // rule does not break there. A plain bool would make a compact entry look like a rule that arms
  // neither phase.
  std::optional<bool> break_request;
  std::optional<bool> break_response;
  bool enabled = false;
  std::optional<std::string> method;
  RuleListingMeta meta;

  static constexpr std::string_view kName = "BreakpointRuleInfo";
  static constexpr std::string_view kTag = "breakpoints";
  static constexpr std::string_view kVariantName = "Breakpoints";
  static constexpr std::string_view kDoc[] = {
      "Information about a Breakpoint rule.",
      "",
      "The compact view keeps `id`, `name`, `urlPattern`, and `enabled`. Which",
      "phases the rule arms is part of the record: read it in full, or read what is",
      "actually paused with `corvane_breakpoints_listPending`.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"urlPattern"}, self.url_pattern);
    visit(Field{"breakRequest", Write::WhenPresent, Read::Optional}, self.break_request);
    visit(Field{"breakResponse", Write::WhenPresent, Read::Optional}, self.break_response);
    visit(Field{"enabled"}, self.enabled);
    visit(Field{"method", Write::WhenPresent, Read::Optional}, self.method);
    RuleListingMeta::json_fields(self.meta, visit);
  }
  static BreakpointRuleInfo make(const models::BreakpointRule& rule, RuleListingMeta meta, McpListView view);
  friend bool operator==(const BreakpointRuleInfo&, const BreakpointRuleInfo&) = default;
};

// Why a block rule cannot stop the host it names, and what to do about it.
struct BlockRuleTunnelGapInfo {
  std::string host;
  // The port is reported next to the host because the check depends on it: for a pattern that pins
  // 8443 the tunnel URL ends in :8443, and a remedy written for 443 would not cover it.
  uint16_t port = 443;
  // This flag and the next are separate causes and can both be set, as for a GET rule whose
  // pattern has a path. Both then need fixing, since a rule fires on the CONNECT only if its
  // method and its pattern both match.
  bool method_filtered = false;
  bool pattern_excludes_tunnel = false;
  std::string remedy;

  static constexpr std::string_view kName = "BlockRuleTunnelGapInfo";
  static constexpr std::string_view kDoc[] = {
      "A Block rule that cannot stop the host it names, because that host is not",
      "TLS-intercepted and the rule narrows past what a blind `CONNECT` carries.",
      "",
      "Advisory, and reported for the same reason shadowing is: the rule saves,",
      "reads correctly, and silently answers nothing, so only something that",
      "inspects it can say so. It disappears once the host joins the SSL list or",
      "the rule stops narrowing.",
  };
  static constexpr std::string_view kHostDoc[] = {"The host whose `CONNECT` tunnel this rule cannot stop."};
  // A hex escape in a string literal swallows every hex digit that follows it, so the text after
  // the last escape must not begin with 0-9 or a-f. Here a space ends it.
  static constexpr std::string_view kPortDoc[] = {
      "The port the tunnel URL was checked at \xE2\x80\x94 the one the pattern pins, or",
      "443. Named so the remedy points at the URL this rule would have to",
      "cover rather than at the default.",
  };
  static constexpr std::string_view kMethodFilteredDoc[] = {
      "The rule filters on a method other than `CONNECT`; a blind `CONNECT`",
      "carries `CONNECT`.",
  };
  static constexpr std::string_view kPatternExcludesTunnelDoc[] = {
      "The URL pattern does not match the tunnel's `https://host:port` URL,",
      "usually because it carries a path component.",
  };
  static constexpr std::string_view kRemedyDoc[] = {
      "What to do about it, since the two causes have different fixes."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    // All five keys are written whenever the object exists, false flags included. That there is no
    // gap is expressed one level up, by leaving tunnelGap out of the block rule.
    visit(Field{"host", Write::Always, Read::Required, kHostDoc}, self.host);
    visit(Field{"port", Write::Always, Read::Required, kPortDoc}, self.port);
    visit(Field{"methodFiltered", Write::Always, Read::Required, kMethodFilteredDoc}, self.method_filtered);
    visit(Field{"patternExcludesTunnel", Write::Always, Read::Required, kPatternExcludesTunnelDoc},
          self.pattern_excludes_tunnel);
    visit(Field{"remedy", Write::Always, Read::Required, kRemedyDoc}, self.remedy);
  }
  // The remedy names the widened pattern first, then the method fix.
  static BlockRuleTunnelGapInfo from(models::BlockTunnelGap gap);
  friend bool operator==(const BlockRuleTunnelGapInfo&, const BlockRuleTunnelGapInfo&) = default;
};

// The one view whose make takes a fourth argument. rule_infos picks that call through the
// kListsTunnelGap trait and names BlockRuleInfo directly, so the trait can hold only for the kind
// whose listing entry is this type.
struct BlockRuleInfo {
  std::string id;
  std::string name;
  std::string url_pattern;
  bool enabled = false;
  std::optional<std::string> method;
  std::optional<models::BlockAction> action;  // absent for the default 403
  std::optional<models::BlockClientTarget> client;
  // Empty in two cases: the compact view, where the analysis is not run, and a full view whose
  // analysis found no gap. rule_infos folds both into one nullopt, so this member alone does not
  // tell them apart; the listing's view does.
  std::optional<BlockRuleTunnelGapInfo> tunnel_gap;
  RuleListingMeta meta;

  static constexpr std::string_view kName = "BlockRuleInfo";
  static constexpr std::string_view kTag = "blockList";
  static constexpr std::string_view kVariantName = "BlockList";
  static constexpr std::string_view kDoc[] = {
      "Information about a Block rule.",
      "",
      "The compact view keeps `id`, `name`, `urlPattern`, and `enabled`.",
  };
  static constexpr std::string_view kActionDoc[] = {
      "What a match does. Absent in the compact view, and absent on a rule",
      "still using the default 403.",
  };
  static constexpr std::string_view kClientDoc[] = {
      "Which client this rule is restricted to. Absent in the compact view,",
      "and absent on a rule that matches every client.",
  };
  static constexpr std::string_view kTunnelGapDoc[] = {
      "Present only when this rule provably cannot fire on the host it names.",
      "Absent in the compact view, and absent on every rule that is fine.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"urlPattern"}, self.url_pattern);
    visit(Field{"enabled"}, self.enabled);
    visit(Field{"method", Write::WhenPresent, Read::Optional}, self.method);
    visit(Field{"action", Write::WhenPresent, Read::Optional, kActionDoc}, self.action);
    visit(Field{"client", Write::WhenPresent, Read::Optional, kClientDoc}, self.client);
    visit(Field{"tunnelGap", Write::WhenPresent, Read::Optional, kTunnelGapDoc}, self.tunnel_gap);
    RuleListingMeta::json_fields(self.meta, visit);
  }
  // `gap` is given only in the full view, and only when the rule has one.
  static BlockRuleInfo make(const models::BlockRule& rule, RuleListingMeta meta, McpListView view,
                            std::optional<models::BlockTunnelGap> gap);
  friend bool operator==(const BlockRuleInfo&, const BlockRuleInfo&) = default;
};

struct ThrottleRuleInfo {
  std::string id;
  std::string name;
  std::string url_pattern;
  bool enabled = false;
  std::optional<std::string> method;
  // A delay of 0 and an empty delay stay distinct: 0 is written as requestDelayMs 0, an empty one
  // leaves the key out.
  std::optional<uint64_t> request_delay_ms;
  std::optional<uint64_t> response_delay_ms;
  RuleListingMeta meta;

  static constexpr std::string_view kName = "ThrottleRuleInfo";
  static constexpr std::string_view kTag = "networkConditioning";
  static constexpr std::string_view kVariantName = "NetworkConditioning";
  static constexpr std::string_view kDoc[] = {
      "Information about a Throttle rule (serializable for MCP).",
      "",
      "The compact view keeps `id`, `name`, `urlPattern`, and `enabled`.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"urlPattern"}, self.url_pattern);
    visit(Field{"enabled"}, self.enabled);
    visit(Field{"method", Write::WhenPresent, Read::Optional}, self.method);
    visit(exact_width(Field{"requestDelayMs", Write::WhenPresent, Read::Optional}), self.request_delay_ms);
    visit(exact_width(Field{"responseDelayMs", Write::WhenPresent, Read::Optional}), self.response_delay_ms);
    RuleListingMeta::json_fields(self.meta, visit);
  }
  static ThrottleRuleInfo make(const models::ThrottleRule& rule, RuleListingMeta meta, McpListView view);
  friend bool operator==(const ThrottleRuleInfo&, const ThrottleRuleInfo&) = default;
};

struct ScriptRuleInfo {
  std::string id;
  std::string name;
  std::string url_pattern;
  std::optional<std::string> script;
  bool enabled = false;
  // Optional for the same reason as the breakpoint phases: false is a setting of the rule, empty
  // means the view does not show it.
  std::optional<bool> run_on_request;
  std::optional<bool> run_on_response;
  std::optional<std::string> method;
  RuleListingMeta meta;

  static constexpr std::string_view kName = "ScriptRuleInfo";
  static constexpr std::string_view kTag = "scripting";
  static constexpr std::string_view kVariantName = "Scripting";
  static constexpr std::string_view kDoc[] = {
      "Information about a Script rule (serializable for MCP).",
      "",
      "The compact view keeps `id`, `name`, `urlPattern`, and `enabled`. The Rhai",
      "source is the largest field a rule listing carries, and a caller scanning",
      "for one rule has no use for every other rule's source.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"urlPattern"}, self.url_pattern);
    visit(Field{"script", Write::WhenPresent, Read::Optional}, self.script);
    visit(Field{"enabled"}, self.enabled);
    visit(Field{"runOnRequest", Write::WhenPresent, Read::Optional}, self.run_on_request);
    visit(Field{"runOnResponse", Write::WhenPresent, Read::Optional}, self.run_on_response);
    visit(Field{"method", Write::WhenPresent, Read::Optional}, self.method);
    RuleListingMeta::json_fields(self.meta, visit);
  }
  static ScriptRuleInfo make(const models::ScriptRule& rule, RuleListingMeta meta, McpListView view);
  friend bool operator==(const ScriptRuleInfo&, const ScriptRuleInfo&) = default;
};

// One entry of the combined listing: the kind's view with `tool` in front.
struct RuleInfo {
  // The order of the alternatives is part of the contract: RuleNames uses the numeric value of
  // Kind::kKind as an index into this variant. The kind with value 2 gets BlockRuleInfo, for
  // example. Reordering here or in the enum without the other would give a kind another kind's
  // view.
  std::variant<MapLocalRuleInfo, BreakpointRuleInfo, BlockRuleInfo, ThrottleRuleInfo, ScriptRuleInfo> value;

  static constexpr std::string_view kName = "RuleInfo";
  // Works with each alternative's kTag: a Block rule is listed with tool set to blockList beside
  // its own keys. No view may therefore have a key called tool.
  static constexpr std::string_view kTagKey = "tool";
  static constexpr std::string_view kDoc[] = {
      "One listed rule, tagged with the tool that owns its definition."};
  // Two entries are equal only when they hold the same alternative and the views in it are equal.
  friend bool operator==(const RuleInfo&, const RuleInfo&) = default;
};

// --- names and descriptions of each kind's records, and the inputs of its add and update ---

namespace docs {
// One-element arrays, so that a short text has the same form as the multi-line descriptions. Being
// inline, each is a single object however many source files include this header.
inline constexpr std::string_view kCreatedId[] = {"The ID of the created rule."};
inline constexpr std::string_view kSuccess[] = {"Whether the operation was successful."};
inline constexpr std::string_view kFoundAndUpdated[] = {"Whether the rule was found and updated."};
inline constexpr std::string_view kIdToRemove[] = {"The ID of the rule to remove."};
inline constexpr std::string_view kNoRuleRemoved[] = {"Why nothing was removed, when `success` is false."};
inline constexpr std::string_view kWorkspaceToInspect[] = {
    "Workspace to inspect. Defaults to the active Workspace."};
inline constexpr std::string_view kWorkspaceListed[] = {"Workspace these rules belong to."};
}  // namespace docs

// A kind's record names follow one rule: "Add<Stem>Output", "Update<Stem>Output", "Remove<Stem>Input",
// "Remove<Stem>Output", "List<Stems>Input", "List<Stems>Output", each described by the kind's record
// label ("Output from adding a <Label> rule."), the listing filter by its listing label; the texts of an
// add's and an update's error and of a removal's success flag are the descriptor's own.
template <class Rule>
struct RuleNames {
  using Kind = models::RuleKindTraits<Rule>;
  using AddInput = models::AddRuleInput<models::NewRuleInput<typename Kind::Fields>>;
  using UpdateInput = models::UpdateRuleInput<typename Kind::Fields>;
  using Info = std::variant_alternative_t<static_cast<std::size_t>(Kind::kKind), decltype(RuleInfo::value)>;
  // The name is joined at compile time, so the string_view refers to static storage and never to a
  // temporary. The parts must be constants of the kind's traits.
  static constexpr std::string_view kAddOutput = base::joined<"Add", Kind::kRecordStem, "Output">;
  static constexpr std::string_view kAddOutputDoc[] = {
      base::joined<"Output from adding a ", Kind::kRecordLabel, " rule.">};
  static constexpr std::string_view kAddErrorDoc[] = {Kind::kAddErrorDoc};
  static constexpr std::string_view kUpdateOutput = base::joined<"Update", Kind::kRecordStem, "Output">;
  static constexpr std::string_view kUpdateOutputDoc[] = {
      base::joined<"Output from updating a ", Kind::kRecordLabel, " rule.">};
  static constexpr std::string_view kUpdateErrorDoc[] = {Kind::kUpdateErrorDoc};
  static constexpr std::string_view kRemoveInput = base::joined<"Remove", Kind::kRecordStem, "Input">;
  static constexpr std::string_view kRemoveInputDoc[] = {
      base::joined<"Input for removing a ", Kind::kRecordLabel, " rule.">};
  static constexpr std::string_view kRemoveOutput = base::joined<"Remove", Kind::kRecordStem, "Output">;
  static constexpr std::string_view kRemoveOutputDoc[] = {
      base::joined<"Output from removing a ", Kind::kRecordLabel, " rule.">};
  static constexpr std::string_view kRemoveSuccessDoc[] = {Kind::kRemoveSuccessDoc};
  // The plural has a constant of its own, kRecordStems. Nothing here appends an s, so a new kind
  // must supply both stems.
  static constexpr std::string_view kListInput = base::joined<"List", Kind::kRecordStems, "Input">;
  static constexpr std::string_view kListInputDoc[] = {
      base::joined<"Filters for listing ", Kind::kListingLabel, " rules.">};
  static constexpr std::string_view kListOutput = base::joined<"List", Kind::kRecordStems, "Output">;
  static constexpr std::string_view kListOutputDoc[] = {
      base::joined<"Output from listing ", Kind::kRecordLabel, " rules.">};
  static constexpr std::string_view kRulesDoc[] = {
      base::joined<"List of all ", Kind::kRecordLabel, " rules.">};
};

// --- the shapes every kind shares ---

template <class N>
struct AddRuleOutput {
  // add_kind fills this record by position, as in Output{id, true, std::nullopt}. Keep the order
  // id, success, error, or change those initializers with it.
  std::string id;  // empty when nothing was created (but see the Map Local add)
  // Decide by this flag and not by whether id is empty: for a kind with kAddAnswersNewId a failed
  // add still carries the freshly made UUID, which names no stored rule.
  bool success = false;
  // Holds the first refusal only. The URL pattern is checked first, then the assignment is
  // resolved, then the state operation runs, so a bad pattern hides a bad assignment.
  std::optional<std::string> error;

  static constexpr std::string_view kName = N::kAddOutput;
  // A reference keeps the array type and with it the number of lines; plain auto would decay to a
  // pointer and lose the length.
  static constexpr auto& kDoc = N::kAddOutputDoc;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id", Write::Always, Read::Required, docs::kCreatedId}, self.id);
    visit(Field{"success", Write::Always, Read::Required, docs::kSuccess}, self.success);
    visit(Field{"error", Write::WhenPresent, Read::Optional, N::kAddErrorDoc}, self.error);
  }
  friend bool operator==(const AddRuleOutput&, const AddRuleOutput&) = default;
};

template <class N>
struct UpdateRuleOutput {
  // Can be false with no error. If the rule disappears between the lookup and the store, kinds
  // without kUpdateNamesVanished answer just false, while an id unknown from the start gets the
  // not-found text.
  bool success = false;
  std::optional<std::string> error;

  static constexpr std::string_view kName = N::kUpdateOutput;
  static constexpr auto& kDoc = N::kUpdateOutputDoc;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, docs::kFoundAndUpdated}, self.success);
    visit(Field{"error", Write::WhenPresent, Read::Optional, N::kUpdateErrorDoc}, self.error);
  }
  friend bool operator==(const UpdateRuleOutput&, const UpdateRuleOutput&) = default;
};

template <class N>
struct RemoveRuleInput {
  // Looked up together with the tool's own kind, so the id of an existing rule of another kind
  // answers not found and that rule stays.
  std::string id;

  static constexpr std::string_view kName = N::kRemoveInput;
  static constexpr auto& kDoc = N::kRemoveInputDoc;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id", Write::Always, Read::Required, docs::kIdToRemove}, self.id);
  }
  friend bool operator==(const RemoveRuleInput&, const RemoveRuleInput&) = default;
};

template <class N>
struct RemoveRuleOutput {
  bool success = false;
  // Set exactly when success is false: either the state operation's own error or, when it ran but
  // found nothing, the kind's not-found text.
  std::optional<std::string> error;

  static constexpr std::string_view kName = N::kRemoveOutput;
  static constexpr auto& kDoc = N::kRemoveOutputDoc;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, N::kRemoveSuccessDoc}, self.success);
    visit(Field{"error", Write::WhenPresent, Read::Optional, docs::kNoRuleRemoved}, self.error);
  }
  friend bool operator==(const RemoveRuleOutput&, const RemoveRuleOutput&) = default;
};

// The listing inputs: the workspace and the view are the record's own keys, every other key is offered
// to the filter.
template <class N>
struct ListRulesInputOf {
  // Only a missing value selects the active Workspace. An empty string is passed on as a given id
  // and is not treated as missing.
  std::optional<std::string> workspace_id;
  // A scenario id is trimmed and checked before anything is listed. One of only spaces fails with
  // "scenarioId cannot be empty", and one the Workspace does not know fails the whole call instead
  // of giving an empty list.
  McpRuleFilterInput filter;
  std::optional<McpListView> view;

  static constexpr std::string_view kName = N::kListInput;
  static constexpr auto& kDoc = N::kListInputDoc;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId", Write::Always, Read::Default, docs::kWorkspaceToInspect}, self.workspace_id);
    // The filter's keys share one object with workspaceId and view, so no filter key may use
    // either name.
    McpRuleFilterInput::json_fields(self.filter, models::json_form::deferred(visit));
    visit(Field{"view", Write::Always, Read::Default, kListViewInputDoc}, self.view);
  }
  friend bool operator==(const ListRulesInputOf&, const ListRulesInputOf&) = default;
};

// Entry follows from N: one kind's view for RuleNames, the tagged RuleInfo for AllRulesNames. That
// lets list_kind fill both listings with the same code.
template <class N, class Entry = typename N::Info>
struct ListRulesOutputOf {
  // The id that the snapshot resolved, not an echo of the input, so a caller that named no
  // Workspace learns which one was read.
  std::string workspace_id;
  // In matcher order, with a missing priority counted as 0: priorities 5, none and -1 are listed
  // as 5, none, -1. Sorting comes before filtering, so a filtered list keeps the same relative
  // order.
  std::vector<Entry> rules;
  std::optional<McpListView> view;  // echoed only when compact

  static constexpr std::string_view kName = N::kListOutput;
  static constexpr auto& kDoc = N::kListOutputDoc;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId", Write::Always, Read::Required, docs::kWorkspaceListed}, self.workspace_id);
    visit(Field{"rules", Write::Always, Read::Required, N::kRulesDoc}, self.rules);
    visit(Field{"view", Write::WhenPresent, Read::Optional, kListViewOutputDoc}, self.view);
  }
  friend bool operator==(const ListRulesOutputOf&, const ListRulesOutputOf&) = default;
};

// Has only the names the two listing shapes need. The add, update and remove shapes cannot be
// instantiated with it, because there is no combined form of those tools.
struct AllRulesNames {
  using Info = RuleInfo;
  static constexpr std::string_view kListInput = "ListRulesInput";
  static constexpr std::string_view kListInputDoc[] = {"Shared filters for listing every rule tool at once."};
  static constexpr std::string_view kListOutput = "ListRulesOutput";
  static constexpr std::string_view kListOutputDoc[] = {
      "Rules from all five rule tools in their canonical tool order."};
  // Order holds within a tool only. A rule with priority 10 in a later tool still comes after a
  // rule with priority 1 in an earlier one, so positions do not compare across tools.
  static constexpr std::string_view kRulesDoc[] = {
      "Rules are grouped by tool; within each tool they retain matcher order."};
};

// The records of one kind's single-rule tools.
template <class Rule>
using AddOutputOf = AddRuleOutput<RuleNames<Rule>>;
// Each kind gets a type of its own even though the members are the same, because RuleNames<Rule>
// differs. The record names and descriptions hang on that type.
template <class Rule>
using UpdateOutputOf = UpdateRuleOutput<RuleNames<Rule>>;
template <class Rule>
using RemoveInputOf = RemoveRuleInput<RuleNames<Rule>>;
template <class Rule>
using RemoveOutputOf = RemoveRuleOutput<RuleNames<Rule>>;
template <class Rule>
using ListInputOf = ListRulesInputOf<RuleNames<Rule>>;
template <class Rule>
using ListOutputOf = ListRulesOutputOf<RuleNames<Rule>>;
// Resolves through RuleNames to the kind's alternative in RuleInfo, so the single listing and the
// combined one use the same view type.
template <class Rule>
using InfoOf = typename RuleNames<Rule>::Info;

using ListRulesInput = ListRulesInputOf<AllRulesNames>;
using ListRulesOutput = ListRulesOutputOf<AllRulesNames>;

}  // namespace corvane::mcp::tools::rule_tools
