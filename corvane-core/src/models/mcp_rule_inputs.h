#pragma once
// The arguments of the MCP rule tools: one flat object per call, made of parts flattened into it (the
// authored fields of the new rule, its response part, the caller-owned annotations, where the rule is
// assigned). A part takes the keys it knows from what the parts before it left over; a key no part takes
// is skipped. Each part is read in its own stage (json_form::deferred), so the rule's own fields are
// read and checked before the annotations, and those before the assignment.
//
// The arguments are buffered content: read them with json_form::from_buffered (from their text, so a
// repeated key is refused, or from the parsed value) or, parsed, with json_form::from_value_tree.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/timestamp.h"
#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/json_form.h"
#include "models/map_local.h"
#include "models/rule_common.h"

namespace corvane::models {

// Where a rule created through MCP is placed.
enum class McpAssignTarget : uint8_t { Scenario, Shared, RuleLibrary };

// Where a Map Local rule's answer comes from, as the tools spell it; value for value the stored rule's
// MapLocalSourceType.
enum class McpMapLocalSourceType : uint8_t { LocalFile, RemoteUrl, Inline };

}  // namespace corvane::models

namespace corvane::models::json_form {

template <>
struct EnumForm<McpAssignTarget> {
  static constexpr std::string_view kName = "McpAssignTarget";
  static constexpr std::array<std::string_view, 3> kSpellings = {"scenario", "shared", "ruleLibrary"};
  static constexpr std::string_view kDoc[] = {"Where a newly created rule is assigned."};
};

template <>
struct EnumForm<McpMapLocalSourceType> {
  static constexpr std::string_view kName = "McpMapLocalSourceType";
  static constexpr std::array<std::string_view, 3> kSpellings = {"localFile", "remoteUrl", "inline"};
  static constexpr std::string_view kDoc[] = {"Source type exposed through the MCP schema."};
  static constexpr std::string_view kInlineDoc[] = {
      "Serve `body` directly from the rule \xE2\x80\x94 no file to write, no filesystem",
      "access needed.",
  };
  static constexpr std::array<Lines, 3> kValueDocs = {Lines{}, Lines{}, kInlineDoc};
};

}  // namespace corvane::models::json_form

namespace corvane::models {

inline MapLocalSourceType to_source_type(McpMapLocalSourceType t) {
  return static_cast<MapLocalSourceType>(t);
}

// Taken from whatever the new rule's own fields leave over.
struct McpRuleAnnotationInput {
  std::optional<std::string> external_key;
  std::map<std::string, std::string> tags;

  static constexpr std::string_view kName = "McpRuleAnnotationInput";
  static constexpr std::string_view kTagsDoc[] = {
      "Free-form `key: value` labels, for filtering listings later."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"externalKey", Write::Always, Read::Default}, self.external_key);
    visit(Field{"tags", Write::Always, Read::Default, kTagsDoc}, self.tags);
  }
  friend bool operator==(const McpRuleAnnotationInput&, const McpRuleAnnotationInput&) = default;
};

// Where the created rule goes. Both keys may be left out: the rule then lands in the scenario that is
// active when the call is served, which races with anything else that switches scenarios, so an agent
// that plans several rules names the scenario.
struct McpRuleAssignmentInput {
  // Null reads as none, which resolves the same as the default.
  std::optional<McpAssignTarget> assign_to = McpAssignTarget::Scenario;
  std::optional<std::string> scenario_id;

  static constexpr std::string_view kName = "McpRuleAssignmentInput";
  static constexpr std::string_view kAssignToDoc[] = {"Assignment destination. Defaults to `scenario`."};
  static constexpr std::string_view kScenarioIdDoc[] = {
      "Scenario to assign the rule to; only valid with `assignTo` `scenario`.",
      "Omitted, the rule goes to the Scenario active when the call is served.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"assignTo", Write::Always, Read::Default, kAssignToDoc}, self.assign_to);
    visit(Field{"scenarioId", Write::Always, Read::Default, kScenarioIdDoc}, self.scenario_id);
  }

  // The target the two keys name: none for the scenario active when the operation is served. Whether a
  // named scenario exists is the operation's to check.
  std::expected<std::optional<RuleAssignmentTarget>, std::string> resolve() const;

  friend bool operator==(const McpRuleAssignmentInput&, const McpRuleAssignmentInput&) = default;
};

// The arguments of a kind's add tool: the rule as an agent authors it, then where it is assigned; the
// assignment is read in the stage after the rule's last. The names are the authored record's.
template <class New>
struct AddRuleInput {
  New rule;
  McpRuleAssignmentInput assignment;

  static constexpr std::string_view kName = New::kAddName;
  static constexpr bool kObjectOnly = true;
  static constexpr auto& kDoc = New::kAddDoc;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    New::json_fields(self.rule, visit);
    McpRuleAssignmentInput::json_fields(self.assignment,
                                        json_form::deferred(visit, json_form::last_stage<New>() + 1));
  }
  friend bool operator==(const AddRuleInput&, const AddRuleInput&) = default;
};

// An add and an update read the same authored fields of a kind, each kind's written once: the add with
// their defaults and the keys only a new rule takes (priority and the annotations), the update behind the
// rule's id, with the switches required and texts of its own. An update replaces the whole authored rule,
// so a key it leaves out takes its default; priority, external key and tags have tools of their own, so
// that an unrelated edit never clears them.
enum class Authoring : uint8_t { New, Update };

namespace mcp_fields {
inline constexpr std::string_view kNameDoc[] = {"Human-readable name for the rule."};
inline constexpr std::string_view kUrlPatternDoc[] = {
    "URL pattern to match (supports glob patterns like `**/api/*`)."};
inline constexpr std::string_view kPriorityDoc[] = {
    "Explicit precedence among overlapping rules. Higher wins; unset rules",
    "share a neutral band and resolve oldest-first.",
};
inline constexpr std::string_view kEnabledDefaultDoc[] = {"Whether the rule is enabled (defaults to true)."};
inline constexpr std::string_view kEnabledDoc[] = {"Whether the rule is enabled."};
inline constexpr std::string_view kIdToUpdateDoc[] = {"The ID of the rule to update."};
inline constexpr std::string_view kMethodFilterDoc[] = {"Optional HTTP method filter."};
inline constexpr std::string_view kMethodExampleDoc[] = {
    "Optional HTTP method filter (e.g., \"GET\", \"POST\")."};
inline constexpr std::string_view kMethodAllDoc[] = {
    "Optional HTTP method filter (e.g., \"GET\", \"POST\"). If not set, matches all methods."};

// The add's text or the update's.
template <Authoring A>
constexpr json_form::Lines doc(json_form::Lines new_doc, json_form::Lines update_doc) {
  return A == Authoring::New ? new_doc : update_doc;
}

// How a switch is read: an add defaults it, an update requires it.
template <Authoring A>
inline constexpr json_form::Read kSwitchRead =
    A == Authoring::New ? json_form::Read::Default : json_form::Read::Required;

// An update's "id", then "name" and "urlPattern".
template <Authoring A, class Self, class V>
void identity(Self& self, V& visit, json_form::Lines url_pattern_doc = kUrlPatternDoc) {
  using json_form::Field;
  using json_form::Read;
  using json_form::Write;
  if constexpr (A == Authoring::Update)
    visit(Field{"id", Write::Always, Read::Required, kIdToUpdateDoc}, self.id);
  visit(Field{"name", Write::Always, Read::Required, kNameDoc}, self.name);
  visit(Field{"urlPattern", Write::Always, Read::Required, url_pattern_doc}, self.url_pattern);
}

template <Authoring A, class Self, class V>
void enabled(Self& self, V& visit) {
  visit(json_form::Field{"enabled", json_form::Write::Always, kSwitchRead<A>,
                         doc<A>(kEnabledDefaultDoc, kEnabledDoc)},
        self.enabled);
}

// "priority" and the annotations, which only an add reads.
template <Authoring A, class Self, class V>
void creation(Self& self, V& visit, json_form::Lines priority_doc = kPriorityDoc,
              uint8_t annotation_stages = 1) {
  using json_form::Field;
  using json_form::Read;
  using json_form::Write;
  if constexpr (A == Authoring::New) {
    visit(Field{"priority", Write::Always, Read::Default, priority_doc}, self.priority);
    McpRuleAnnotationInput::json_fields(self.annotations, json_form::deferred(visit, annotation_stages));
  }
}
}  // namespace mcp_fields

// What every kind's authored rule holds; enabled unless it says otherwise.
struct McpAuthoredRule {
  std::string name;
  std::string url_pattern;
  bool enabled = true;
  std::optional<std::string> method;
  friend bool operator==(const McpAuthoredRule&, const McpAuthoredRule&) = default;
};

// A rule as an agent authors it, in one rule or as an entry of a batch: no id or timestamps.
template <class Fields>
struct NewRuleInput : Fields {
  std::optional<int32_t> priority;
  McpRuleAnnotationInput annotations;

  static constexpr std::string_view kName = Fields::kNewName;
  static constexpr bool kObjectOnly = true;
  static constexpr auto& kDoc = Fields::kNewDoc;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    Fields::template authored_fields<Authoring::New>(self, visit);
  }
  friend bool operator==(const NewRuleInput&, const NewRuleInput&) = default;
};

// The arguments of a kind's update tool: the rule's id and the authored fields that replace the stored ones.
template <class Fields>
struct UpdateRuleInput : Fields {
  std::string id;

  static constexpr std::string_view kName = Fields::kUpdateName;
  static constexpr bool kObjectOnly = true;
  static constexpr auto& kDoc = Fields::kUpdateDoc;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    Fields::template authored_fields<Authoring::Update>(self, visit);
  }
  friend bool operator==(const UpdateRuleInput&, const UpdateRuleInput&) = default;
};

// The stored rule the authored fields describe, without id, times, priority or annotations.
template <class Fields>
typename Fields::Rule rule_from(Fields in) {
  typename Fields::Rule rule;
  rule.common.name = std::move(in.name);
  rule.common.url_pattern = std::move(in.url_pattern);
  rule.common.enabled = in.enabled;
  rule.common.method = std::move(in.method);
  std::move(in).fill(rule);
  return rule;
}

// The stored rule an authored input describes, with its id and both times set to `now`; the single-rule
// add tools and the rule batch build every new rule through this.
template <class Fields>
typename Fields::Rule new_rule_from(const NewRuleInput<Fields>& in, std::string id, base::Timestamp now) {
  typename Fields::Rule rule = rule_from(static_cast<const Fields&>(in));
  rule.common.id = std::move(id);
  rule.common.priority = in.priority;
  rule.common.external_key = in.annotations.external_key;
  rule.common.tags = in.annotations.tags;
  rule.common.created_at = now;
  rule.common.updated_at = now;
  return rule;
}

// A block rule's authored fields; an absent action is a 403.
struct BlockRuleFields : McpAuthoredRule {
  using Rule = BlockRule;
  BlockAction action;
  std::optional<BlockClientTarget> client;

  static constexpr std::string_view kNewName = "NewBlockRuleInput";
  static constexpr std::string_view kNewDoc[] = {
      "Authored fields shared by single-rule and batch Block List creation."};
  static constexpr std::string_view kAddName = "AddBlockRuleInput";
  static constexpr std::string_view kAddDoc[] = {"Input for adding one Block List rule."};
  static constexpr std::string_view kUpdateName = "UpdateBlockRuleInput";
  static constexpr std::string_view kUpdateDoc[] = {"Input for updating a Block rule."};
  static constexpr std::string_view kUrlPatternDoc[] = {
      "URL pattern to match (supports glob patterns). On a host that is not on",
      "the SSL list, `Corvane` only ever sees the `CONNECT`, recorded as",
      "`https://host:port` \xE2\x80\x94 so a pattern carrying a path, or any `method`",
      "filter, silently never fires there. Use a host-only pattern for such a",
      "host, or add it to the SSL list. `corvane_blockList_listRules` reports",
      "the rules this catches as `tunnelGap`.",
  };
  static constexpr std::string_view kUpdateUrlPatternDoc[] = {
      "URL pattern to match. On a host that is not on the SSL list, a pattern",
      "carrying a path \xE2\x80\x94 or any `method` filter \xE2\x80\x94 silently never fires; see",
      "`corvane_blockList_addRule`.",
  };
  static constexpr std::string_view kActionDoc[] = {
      "What happens to a matching request. Defaults to `forbidden`, a 403.",
      "`closeConnection` drops the connection and `hang` holds the request",
      "before dropping it, so the client sees a transport failure instead of a",
      "server that answered \xE2\x80\x94 which is what its retry and offline paths key",
      "on. For a custom status or body, use a Map Local rule with an `inline`",
      "source instead.",
  };
  static constexpr std::string_view kClientDoc[] = {
      "Restrict the rule to one client. Omit to match every client, which is",
      "what a rule without this field has always done.",
      "",
      "`{\"type\":\"application\",\"name\":\"Google Chrome\"}` matches a local app by",
      "its exact name, the same name the SSL list and the Sources sidebar use.",
      "`{\"type\":\"remoteIp\",\"ip\":\"192.168.1.5\"}` matches one remote device by",
      "its exact address; the device's *name* is deliberately not accepted,",
      "since it comes from a reverse-DNS lookup that macOS never runs on its",
      "own. A pattern such as `192.168.1.*` is rejected today rather than",
      "silently matching nothing.",
      "",
      "The two are not equally reliable. The IP is always known. App",
      "attribution can fail, and it fails **open**: an unresolvable app is not",
      "blocked. Check `hitCount` in `corvane_blockList_listRules` to confirm a",
      "client-scoped rule is firing.",
      "",
      "This is the one scope that works fully on a host `Corvane` does not",
      "decrypt: the client is known at `CONNECT` time, unlike the path.",
  };
  template <Authoring A, class Self, class V>
  static void authored_fields(Self& self, V& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    mcp_fields::identity<A>(self, visit, mcp_fields::doc<A>(kUrlPatternDoc, kUpdateUrlPatternDoc));
    mcp_fields::enabled<A>(self, visit);
    visit(Field{"method", Write::Always, Read::Default, mcp_fields::kMethodFilterDoc}, self.method);
    visit(Field{"action", Write::Always, Read::Default, kActionDoc}, self.action);
    visit(Field{"client", Write::Always, Read::Default, kClientDoc}, self.client);
    mcp_fields::creation<A>(self, visit);
  }
  void fill(BlockRule& rule) && {
    rule.action = std::move(action);
    rule.client = std::move(client);
  }
  friend bool operator==(const BlockRuleFields&, const BlockRuleFields&) = default;
};

// The arguments of corvane_blockList_addRule and corvane_blockList_updateRule, and a batch's block rule.
using NewBlockRuleInput = NewRuleInput<BlockRuleFields>;
using AddBlockRuleInput = AddRuleInput<NewBlockRuleInput>;
using UpdateBlockRuleInput = UpdateRuleInput<BlockRuleFields>;

// The answer a Map Local rule serves, shared by the add and update inputs so that a client writes one
// shape either way.
struct McpMapLocalResponseInput {
  std::optional<std::string> body;
  std::optional<uint16_t> status_code;
  std::vector<MapLocalHeader> response_headers;
  std::optional<MapLocalMatch> match;

  static constexpr std::string_view kName = "McpMapLocalResponseInput";
  static constexpr std::string_view kDoc[] = {
      "The response fields shared by the add and update inputs.",
      "",
      "Flattened into both so a client writes the same shape either way, and so a",
      "new response knob is added in exactly one place.",
  };
  static constexpr std::string_view kBodyDoc[] = {
      "Response body served when `sourceType` is `inline`. Ignored for the",
      "file and URL sources.",
  };
  static constexpr std::string_view kStatusCodeDoc[] = {
      "HTTP status to return. Defaults to 200 for inline bodies and local",
      "files; leave unset to pass through a remote URL's own status.",
  };
  static constexpr std::string_view kResponseHeadersDoc[] = {
      "Headers to send with the mocked response, e.g. `content-type` or",
      "pagination headers. Each replaces a same-named header from the source.",
  };
  static constexpr std::string_view kMatchDoc[] = {
      "Request conditions layered on the URL pattern and method filter; all",
      "must hold. Use these to give one endpoint several fixtures \xE2\x80\x94 `?page=1`",
      "vs `?page=2`, valid vs invalid credentials, authenticated vs anonymous.",
      "When several rules match a request, the oldest one answers, so create",
      "the narrow rules before the catch-all.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"body", Write::Always, Read::Default, kBodyDoc}, self.body);
    visit(Field{"statusCode", Write::Always, Read::Default, kStatusCodeDoc}, self.status_code);
    visit(Field{"responseHeaders", Write::Always, Read::Default, kResponseHeadersDoc}, self.response_headers);
    visit(Field{"match", Write::Always, Read::Default, kMatchDoc}, self.match);
  }
  friend bool operator==(const McpMapLocalResponseInput&, const McpMapLocalResponseInput&) = default;
};

namespace mcp_fields {
inline constexpr std::string_view kLocalPathDoc[] = {
    "Path to the local file to serve when `sourceType` is `localFile`."};
inline constexpr std::string_view kRemoteUrlDoc[] = {
    "HTTP(S) asset URL to fetch when `sourceType` is `remoteUrl`."};
}  // namespace mcp_fields

// A Map Local rule's authored fields: where the answer comes from (an absent sourceType reads as
// localFile, on an update too) and the answer itself.
struct MapLocalRuleFields : McpAuthoredRule {
  using Rule = MapLocalRule;
  McpMapLocalSourceType source_type = McpMapLocalSourceType::LocalFile;
  std::string local_path;
  std::optional<std::string> remote_url;
  McpMapLocalResponseInput response;

  static constexpr std::string_view kNewName = "NewMapLocalRuleInput";
  static constexpr std::string_view kNewDoc[] = {
      "Authored fields shared by single-rule and batch Map Local creation."};
  static constexpr std::string_view kAddName = "AddMapLocalRuleInput";
  static constexpr std::string_view kAddDoc[] = {"Input for adding one Map Local rule."};
  static constexpr std::string_view kUpdateName = "UpdateMapLocalRuleInput";
  static constexpr std::string_view kUpdateDoc[] = {"Input for updating a Map Local rule."};
  static constexpr std::string_view kSourceTypeDoc[] = {
      "Replacement source type. Existing clients default to `localFile`."};
  static constexpr std::string_view kUpdateSourceTypeDoc[] = {"Replacement source type."};
  static constexpr std::string_view kPriorityDoc[] = {
      "Explicit precedence among overlapping rules. Higher wins; unset rules",
      "share a neutral band and resolve oldest-first. Set this to put a narrow",
      "fixture ahead of a catch-all without recreating either.",
  };
  // The response is read after the rule's own keys, and the annotations after it.
  template <Authoring A, class Self, class V>
  static void authored_fields(Self& self, V& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    mcp_fields::identity<A>(self, visit);
    visit(Field{"sourceType", Write::Always, Read::Default,
                mcp_fields::doc<A>(kSourceTypeDoc, kUpdateSourceTypeDoc)},
          self.source_type);
    visit(Field{"localPath", Write::Always, Read::Default, mcp_fields::kLocalPathDoc}, self.local_path);
    visit(Field{"remoteUrl", Write::Always, Read::Default, mcp_fields::kRemoteUrlDoc}, self.remote_url);
    mcp_fields::enabled<A>(self, visit);
    visit(Field{"method", Write::Always, Read::Default,
                mcp_fields::doc<A>(mcp_fields::kMethodAllDoc, mcp_fields::kMethodExampleDoc)},
          self.method);
    if constexpr (A == Authoring::New)
      visit(Field{"priority", Write::Always, Read::Default, kPriorityDoc}, self.priority);
    McpMapLocalResponseInput::json_fields(self.response, json_form::deferred(visit));
    if constexpr (A == Authoring::New)
      McpRuleAnnotationInput::json_fields(self.annotations, json_form::deferred(visit, 2));
  }
  void fill(MapLocalRule& rule) && {
    rule.source_type = to_source_type(source_type);
    rule.local_path = std::move(local_path);
    rule.remote_url = std::move(remote_url);
    rule.body = std::move(response.body);
    rule.status_code = response.status_code;
    rule.response_headers = std::move(response.response_headers);
    rule.match = std::move(response.match);
  }
  friend bool operator==(const MapLocalRuleFields&, const MapLocalRuleFields&) = default;
};

// The arguments of corvane_mapLocal_addRule and corvane_mapLocal_updateRule, and a batch's Map Local rule.
using NewMapLocalRuleInput = NewRuleInput<MapLocalRuleFields>;
using AddMapLocalRuleInput = AddRuleInput<NewMapLocalRuleInput>;
using UpdateMapLocalRuleInput = UpdateRuleInput<MapLocalRuleFields>;

// A breakpoint rule's authored fields: an add pauses requests, not responses, unless it says otherwise;
// an update must give both phase switches.
struct BreakpointRuleFields : McpAuthoredRule {
  using Rule = BreakpointRule;
  bool break_request = true;
  bool break_response = false;

  static constexpr std::string_view kNewName = "NewBreakpointInput";
  static constexpr std::string_view kNewDoc[] = {
      "Authored fields shared by single-rule and batch Breakpoint creation."};
  static constexpr std::string_view kAddName = "AddBreakpointInput";
  static constexpr std::string_view kAddDoc[] = {"Input for adding one Breakpoint rule."};
  static constexpr std::string_view kUpdateName = "UpdateBreakpointInput";
  static constexpr std::string_view kUpdateDoc[] = {"Input for updating a Breakpoint rule."};
  static constexpr std::string_view kUrlPatternDoc[] = {"URL pattern to match (supports glob patterns)."};
  static constexpr std::string_view kUpdateUrlPatternDoc[] = {"URL pattern to match."};
  static constexpr std::string_view kBreakRequestDoc[] = {"Whether to break on requests."};
  static constexpr std::string_view kBreakResponseDoc[] = {"Whether to break on responses."};
  template <Authoring A, class Self, class V>
  static void authored_fields(Self& self, V& visit) {
    using json_form::Field;
    using json_form::Write;
    mcp_fields::identity<A>(self, visit, mcp_fields::doc<A>(kUrlPatternDoc, kUpdateUrlPatternDoc));
    visit(Field{"breakRequest", Write::Always, mcp_fields::kSwitchRead<A>, kBreakRequestDoc},
          self.break_request);
    visit(Field{"breakResponse", Write::Always, mcp_fields::kSwitchRead<A>, kBreakResponseDoc},
          self.break_response);
    mcp_fields::enabled<A>(self, visit);
    visit(Field{"method", Write::Always, json_form::Read::Default, mcp_fields::kMethodFilterDoc},
          self.method);
    mcp_fields::creation<A>(self, visit);
  }
  void fill(BreakpointRule& rule) && {
    rule.break_request = break_request;
    rule.break_response = break_response;
  }
  friend bool operator==(const BreakpointRuleFields&, const BreakpointRuleFields&) = default;
};

// The arguments of corvane_breakpoints_addRule and corvane_breakpoints_updateRule, and a batch's breakpoint.
using NewBreakpointInput = NewRuleInput<BreakpointRuleFields>;
using AddBreakpointInput = AddRuleInput<NewBreakpointInput>;
using UpdateBreakpointInput = UpdateRuleInput<BreakpointRuleFields>;

// A network-conditioning rule's authored fields; an absent delay is none. The delays are read as any u64;
// the ceiling is the rule library's to enforce when the rule is stored.
struct ThrottleRuleFields : McpAuthoredRule {
  using Rule = ThrottleRule;
  uint64_t request_delay_ms = 0;
  uint64_t response_delay_ms = 0;

  static constexpr std::string_view kNewName = "NewThrottleRuleInput";
  static constexpr std::string_view kNewDoc[] = {
      "Authored fields shared by single-rule and batch Network Conditioning creation."};
  static constexpr std::string_view kAddName = "AddThrottleRuleInput";
  static constexpr std::string_view kAddDoc[] = {"Input for adding one Network Conditioning rule."};
  static constexpr std::string_view kUpdateName = "UpdateThrottleRuleInput";
  static constexpr std::string_view kUpdateDoc[] = {"Input for updating a Throttle rule."};
  static constexpr std::string_view kRequestDelayDoc[] = {
      "Delay to add to matching requests, in milliseconds (defaults to 0)."};
  static constexpr std::string_view kResponseDelayDoc[] = {
      "Delay to add to matching responses, in milliseconds (defaults to 0)."};
  static constexpr std::string_view kUpdateRequestDelayDoc[] = {
      "Delay to add to matching requests, in milliseconds."};
  static constexpr std::string_view kUpdateResponseDelayDoc[] = {
      "Delay to add to matching responses, in milliseconds."};
  template <Authoring A, class Self, class V>
  static void authored_fields(Self& self, V& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    using mcp_fields::doc;
    mcp_fields::identity<A>(self, visit);
    mcp_fields::enabled<A>(self, visit);
    visit(Field{"method", Write::Always, Read::Default,
                doc<A>(mcp_fields::kMethodAllDoc, mcp_fields::kMethodExampleDoc)},
          self.method);
    visit(json_form::exact_width(Field{"requestDelayMs", Write::Always, Read::Default,
                                       doc<A>(kRequestDelayDoc, kUpdateRequestDelayDoc)}),
          self.request_delay_ms);
    visit(json_form::exact_width(Field{"responseDelayMs", Write::Always, Read::Default,
                                       doc<A>(kResponseDelayDoc, kUpdateResponseDelayDoc)}),
          self.response_delay_ms);
    mcp_fields::creation<A>(self, visit);
  }
  void fill(ThrottleRule& rule) && {
    rule.request_delay_ms = request_delay_ms;
    rule.response_delay_ms = response_delay_ms;
  }
  friend bool operator==(const ThrottleRuleFields&, const ThrottleRuleFields&) = default;
};

// The arguments of corvane_networkConditioning_addRule and corvane_networkConditioning_updateRule, and a
// batch's network-conditioning rule.
using NewThrottleRuleInput = NewRuleInput<ThrottleRuleFields>;
using AddThrottleRuleInput = AddRuleInput<NewThrottleRuleInput>;
using UpdateThrottleRuleInput = UpdateRuleInput<ThrottleRuleFields>;

// A script rule's authored fields: an add runs on the request phase only unless it says otherwise. The
// source is kept as written; the rule library refuses one that does not compile.
struct ScriptRuleFields : McpAuthoredRule {
  using Rule = ScriptRule;
  std::string script;
  bool run_on_request = true;
  bool run_on_response = false;

  static constexpr std::string_view kNewName = "NewScriptRuleInput";
  static constexpr std::string_view kNewDoc[] = {
      "Authored fields shared by single-rule and batch Scripting creation."};
  static constexpr std::string_view kAddName = "AddScriptRuleInput";
  static constexpr std::string_view kAddDoc[] = {"Input for adding one Scripting rule."};
  static constexpr std::string_view kUpdateName = "UpdateScriptRuleInput";
  static constexpr std::string_view kUpdateDoc[] = {"Input for updating a Script rule."};
  static constexpr std::string_view kScriptDoc[] = {
      "Rhai source code. May define `on_request(req)` and/or `on_response(res)`."};
  static constexpr std::string_view kRunOnRequestDoc[] = {
      "Run the script on the request phase, before sending upstream (defaults to true)."};
  static constexpr std::string_view kRunOnResponseDoc[] = {
      "Run the script on the response phase, before sending to the client (defaults to false)."};
  static constexpr std::string_view kUpdateRunOnRequestDoc[] = {
      "Run the script on the request phase, before sending upstream."};
  static constexpr std::string_view kUpdateRunOnResponseDoc[] = {
      "Run the script on the response phase, before sending to the client."};
  template <Authoring A, class Self, class V>
  static void authored_fields(Self& self, V& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    using mcp_fields::doc;
    mcp_fields::identity<A>(self, visit);
    visit(Field{"script", Write::Always, Read::Required, kScriptDoc}, self.script);
    mcp_fields::enabled<A>(self, visit);
    visit(
        Field{"runOnRequest", Write::Always, Read::Default, doc<A>(kRunOnRequestDoc, kUpdateRunOnRequestDoc)},
        self.run_on_request);
    visit(Field{"runOnResponse", Write::Always, Read::Default,
                doc<A>(kRunOnResponseDoc, kUpdateRunOnResponseDoc)},
          self.run_on_response);
    visit(Field{"method", Write::Always, Read::Default,
                doc<A>(mcp_fields::kMethodAllDoc, mcp_fields::kMethodExampleDoc)},
          self.method);
    mcp_fields::creation<A>(self, visit);
  }
  void fill(ScriptRule& rule) && {
    rule.script = std::move(script);
    rule.run_on_request = run_on_request;
    rule.run_on_response = run_on_response;
  }
  friend bool operator==(const ScriptRuleFields&, const ScriptRuleFields&) = default;
};

// The arguments of corvane_scripting_addRule and corvane_scripting_updateRule, and a batch's script rule.
using NewScriptRuleInput = NewRuleInput<ScriptRuleFields>;
using AddScriptRuleInput = AddRuleInput<NewScriptRuleInput>;
using UpdateScriptRuleInput = UpdateRuleInput<ScriptRuleFields>;

}  // namespace corvane::models
