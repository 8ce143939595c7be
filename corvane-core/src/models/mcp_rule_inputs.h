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

// A block rule as an agent authors it: no id or timestamps, and enabled unless it says otherwise.
struct NewBlockRuleInput {
  std::string name;
  std::string url_pattern;
  bool enabled = true;
  std::optional<std::string> method;
  BlockAction action;
  std::optional<BlockClientTarget> client;
  std::optional<int32_t> priority;
  McpRuleAnnotationInput annotations;

  static constexpr std::string_view kName = "NewBlockRuleInput";
  static constexpr std::string_view kAddName = "AddBlockRuleInput";
  static constexpr std::string_view kAddDoc[] = {"Input for adding one Block List rule."};
  static constexpr bool kObjectOnly = true;
  static constexpr std::string_view kDoc[] = {
      "Authored fields shared by single-rule and batch Block List creation."};
  static constexpr std::string_view kNameDoc[] = {"Human-readable name for the rule."};
  static constexpr std::string_view kUrlPatternDoc[] = {
      "URL pattern to match (supports glob patterns). On a host that is not on",
      "the SSL list, `Corvane` only ever sees the `CONNECT`, recorded as",
      "`https://host:port` \xE2\x80\x94 so a pattern carrying a path, or any `method`",
      "filter, silently never fires there. Use a host-only pattern for such a",
      "host, or add it to the SSL list. `corvane_blockList_listRules` reports",
      "the rules this catches as `tunnelGap`.",
  };
  static constexpr std::string_view kEnabledDoc[] = {"Whether the rule is enabled (defaults to true)."};
  static constexpr std::string_view kMethodDoc[] = {"Optional HTTP method filter."};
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
  static constexpr std::string_view kPriorityDoc[] = {
      "Explicit precedence among overlapping rules. Higher wins; unset rules",
      "share a neutral band and resolve oldest-first.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"name", Write::Always, Read::Required, kNameDoc}, self.name);
    visit(Field{"urlPattern", Write::Always, Read::Required, kUrlPatternDoc}, self.url_pattern);
    visit(Field{"enabled", Write::Always, Read::Default, kEnabledDoc}, self.enabled);
    visit(Field{"method", Write::Always, Read::Default, kMethodDoc}, self.method);
    visit(Field{"action", Write::Always, Read::Default, kActionDoc}, self.action);
    visit(Field{"client", Write::Always, Read::Default, kClientDoc}, self.client);
    visit(Field{"priority", Write::Always, Read::Default, kPriorityDoc}, self.priority);
    McpRuleAnnotationInput::json_fields(self.annotations, json_form::deferred(visit));
  }
  friend bool operator==(const NewBlockRuleInput&, const NewBlockRuleInput&) = default;
};

// The arguments of corvane_blockList_addRule.
using AddBlockRuleInput = AddRuleInput<NewBlockRuleInput>;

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
inline constexpr std::string_view kNameDoc[] = {"Human-readable name for the rule."};
inline constexpr std::string_view kUrlPatternDoc[] = {
    "URL pattern to match (supports glob patterns like `**/api/*`)."};
inline constexpr std::string_view kLocalPathDoc[] = {
    "Path to the local file to serve when `sourceType` is `localFile`."};
inline constexpr std::string_view kRemoteUrlDoc[] = {
    "HTTP(S) asset URL to fetch when `sourceType` is `remoteUrl`."};

// "name", "urlPattern" and where the answer comes from, which the add and update inputs share.
template <class Self, class V>
void map_local_source(Self& self, V& visit, json_form::Lines source_type_doc) {
  using json_form::Field;
  using json_form::Read;
  using json_form::Write;
  visit(Field{"name", Write::Always, Read::Required, kNameDoc}, self.name);
  visit(Field{"urlPattern", Write::Always, Read::Required, kUrlPatternDoc}, self.url_pattern);
  visit(Field{"sourceType", Write::Always, Read::Default, source_type_doc}, self.source_type);
  visit(Field{"localPath", Write::Always, Read::Default, kLocalPathDoc}, self.local_path);
  visit(Field{"remoteUrl", Write::Always, Read::Default, kRemoteUrlDoc}, self.remote_url);
}
}  // namespace mcp_fields

// A Map Local rule as an agent authors it, in one rule or as an entry of a batch.
struct NewMapLocalRuleInput {
  std::string name;
  std::string url_pattern;
  McpMapLocalSourceType source_type = McpMapLocalSourceType::LocalFile;
  std::string local_path;
  std::optional<std::string> remote_url;
  bool enabled = true;
  std::optional<std::string> method;
  std::optional<int32_t> priority;
  McpMapLocalResponseInput response;
  McpRuleAnnotationInput annotations;

  static constexpr std::string_view kName = "NewMapLocalRuleInput";
  static constexpr std::string_view kAddName = "AddMapLocalRuleInput";
  static constexpr std::string_view kAddDoc[] = {"Input for adding one Map Local rule."};
  static constexpr bool kObjectOnly = true;
  static constexpr std::string_view kDoc[] = {
      "Authored fields shared by single-rule and batch Map Local creation."};
  static constexpr std::string_view kSourceTypeDoc[] = {
      "Replacement source type. Existing clients default to `localFile`."};
  static constexpr std::string_view kEnabledDoc[] = {"Whether the rule is enabled (defaults to true)."};
  static constexpr std::string_view kMethodDoc[] = {
      "Optional HTTP method filter (e.g., \"GET\", \"POST\"). If not set, matches all methods."};
  static constexpr std::string_view kPriorityDoc[] = {
      "Explicit precedence among overlapping rules. Higher wins; unset rules",
      "share a neutral band and resolve oldest-first. Set this to put a narrow",
      "fixture ahead of a catch-all without recreating either.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    mcp_fields::map_local_source(self, visit, kSourceTypeDoc);
    visit(Field{"enabled", Write::Always, Read::Default, kEnabledDoc}, self.enabled);
    visit(Field{"method", Write::Always, Read::Default, kMethodDoc}, self.method);
    visit(Field{"priority", Write::Always, Read::Default, kPriorityDoc}, self.priority);
    McpMapLocalResponseInput::json_fields(self.response, json_form::deferred(visit));
    McpRuleAnnotationInput::json_fields(self.annotations, json_form::deferred(visit, 2));
  }
  friend bool operator==(const NewMapLocalRuleInput&, const NewMapLocalRuleInput&) = default;
};

// The arguments of corvane_mapLocal_addRule.
using AddMapLocalRuleInput = AddRuleInput<NewMapLocalRuleInput>;

// The arguments of corvane_mapLocal_updateRule: the authored fields that replace the stored ones. Priority,
// annotations and assignment have tools of their own, so that an unrelated edit never clears them; an
// absent sourceType reads as localFile here too.
struct UpdateMapLocalRuleInput {
  std::string id;
  std::string name;
  std::string url_pattern;
  McpMapLocalSourceType source_type = McpMapLocalSourceType::LocalFile;
  std::string local_path;
  std::optional<std::string> remote_url;
  bool enabled = true;
  std::optional<std::string> method;
  McpMapLocalResponseInput response;

  static constexpr std::string_view kName = "UpdateMapLocalRuleInput";
  static constexpr bool kObjectOnly = true;
  static constexpr std::string_view kDoc[] = {"Input for updating a Map Local rule."};
  static constexpr std::string_view kIdDoc[] = {"The ID of the rule to update."};
  static constexpr std::string_view kSourceTypeDoc[] = {"Replacement source type."};
  static constexpr std::string_view kEnabledDoc[] = {"Whether the rule is enabled."};
  static constexpr std::string_view kMethodDoc[] = {"Optional HTTP method filter (e.g., \"GET\", \"POST\")."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"id", Write::Always, Read::Required, kIdDoc}, self.id);
    mcp_fields::map_local_source(self, visit, kSourceTypeDoc);
    visit(Field{"enabled", Write::Always, Read::Required, kEnabledDoc}, self.enabled);
    visit(Field{"method", Write::Always, Read::Default, kMethodDoc}, self.method);
    McpMapLocalResponseInput::json_fields(self.response, json_form::deferred(visit));
  }
  friend bool operator==(const UpdateMapLocalRuleInput&, const UpdateMapLocalRuleInput&) = default;
};

namespace mcp_fields {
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
}  // namespace mcp_fields

// A breakpoint rule as an agent authors it: it pauses requests, not responses, unless it says otherwise.
struct NewBreakpointInput {
  std::string name;
  std::string url_pattern;
  bool break_request = true;
  bool break_response = false;
  bool enabled = true;
  std::optional<std::string> method;
  std::optional<int32_t> priority;
  McpRuleAnnotationInput annotations;

  static constexpr std::string_view kName = "NewBreakpointInput";
  static constexpr std::string_view kAddName = "AddBreakpointInput";
  static constexpr std::string_view kAddDoc[] = {"Input for adding one Breakpoint rule."};
  static constexpr bool kObjectOnly = true;
  static constexpr std::string_view kDoc[] = {
      "Authored fields shared by single-rule and batch Breakpoint creation."};
  static constexpr std::string_view kUrlPatternDoc[] = {"URL pattern to match (supports glob patterns)."};
  static constexpr std::string_view kBreakRequestDoc[] = {"Whether to break on requests."};
  static constexpr std::string_view kBreakResponseDoc[] = {"Whether to break on responses."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"name", Write::Always, Read::Required, mcp_fields::kNameDoc}, self.name);
    visit(Field{"urlPattern", Write::Always, Read::Required, kUrlPatternDoc}, self.url_pattern);
    visit(Field{"breakRequest", Write::Always, Read::Default, kBreakRequestDoc}, self.break_request);
    visit(Field{"breakResponse", Write::Always, Read::Default, kBreakResponseDoc}, self.break_response);
    visit(Field{"enabled", Write::Always, Read::Default, mcp_fields::kEnabledDefaultDoc}, self.enabled);
    visit(Field{"method", Write::Always, Read::Default, mcp_fields::kMethodFilterDoc}, self.method);
    visit(Field{"priority", Write::Always, Read::Default, mcp_fields::kPriorityDoc}, self.priority);
    McpRuleAnnotationInput::json_fields(self.annotations, json_form::deferred(visit));
  }
  friend bool operator==(const NewBreakpointInput&, const NewBreakpointInput&) = default;
};

// The arguments of corvane_breakpoints_addRule.
using AddBreakpointInput = AddRuleInput<NewBreakpointInput>;

// A network-conditioning rule as an agent authors it. The delays are read as any u64; the ceiling is the
// rule library's to enforce when the rule is stored.
struct NewThrottleRuleInput {
  std::string name;
  std::string url_pattern;
  bool enabled = true;
  std::optional<std::string> method;
  uint64_t request_delay_ms = 0;
  uint64_t response_delay_ms = 0;
  std::optional<int32_t> priority;
  McpRuleAnnotationInput annotations;

  static constexpr std::string_view kName = "NewThrottleRuleInput";
  static constexpr std::string_view kAddName = "AddThrottleRuleInput";
  static constexpr std::string_view kAddDoc[] = {"Input for adding one Network Conditioning rule."};
  static constexpr bool kObjectOnly = true;
  static constexpr std::string_view kDoc[] = {
      "Authored fields shared by single-rule and batch Network Conditioning creation."};
  static constexpr std::string_view kRequestDelayDoc[] = {
      "Delay to add to matching requests, in milliseconds (defaults to 0)."};
  static constexpr std::string_view kResponseDelayDoc[] = {
      "Delay to add to matching responses, in milliseconds (defaults to 0)."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"name", Write::Always, Read::Required, mcp_fields::kNameDoc}, self.name);
    visit(Field{"urlPattern", Write::Always, Read::Required, mcp_fields::kUrlPatternDoc}, self.url_pattern);
    visit(Field{"enabled", Write::Always, Read::Default, mcp_fields::kEnabledDefaultDoc}, self.enabled);
    visit(Field{"method", Write::Always, Read::Default, mcp_fields::kMethodAllDoc}, self.method);
    visit(json_form::exact_width(Field{"requestDelayMs", Write::Always, Read::Default, kRequestDelayDoc}),
          self.request_delay_ms);
    visit(json_form::exact_width(Field{"responseDelayMs", Write::Always, Read::Default, kResponseDelayDoc}),
          self.response_delay_ms);
    visit(Field{"priority", Write::Always, Read::Default, mcp_fields::kPriorityDoc}, self.priority);
    McpRuleAnnotationInput::json_fields(self.annotations, json_form::deferred(visit));
  }
  friend bool operator==(const NewThrottleRuleInput&, const NewThrottleRuleInput&) = default;
};

// The arguments of corvane_networkConditioning_addRule.
using AddThrottleRuleInput = AddRuleInput<NewThrottleRuleInput>;

namespace mcp_fields {
inline constexpr std::string_view kScriptDoc[] = {
    "Rhai source code. May define `on_request(req)` and/or `on_response(res)`."};
}  // namespace mcp_fields

// A script rule as an agent authors it: it runs on the request phase only unless it says otherwise. The
// source is kept as written; the rule library refuses one that does not compile.
struct NewScriptRuleInput {
  std::string name;
  std::string url_pattern;
  std::string script;
  bool enabled = true;
  bool run_on_request = true;
  bool run_on_response = false;
  std::optional<std::string> method;
  std::optional<int32_t> priority;
  McpRuleAnnotationInput annotations;

  static constexpr std::string_view kName = "NewScriptRuleInput";
  static constexpr std::string_view kAddName = "AddScriptRuleInput";
  static constexpr std::string_view kAddDoc[] = {"Input for adding one Scripting rule."};
  static constexpr bool kObjectOnly = true;
  static constexpr std::string_view kDoc[] = {
      "Authored fields shared by single-rule and batch Scripting creation."};
  static constexpr std::string_view kRunOnRequestDoc[] = {
      "Run the script on the request phase, before sending upstream (defaults to true)."};
  static constexpr std::string_view kRunOnResponseDoc[] = {
      "Run the script on the response phase, before sending to the client (defaults to false)."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"name", Write::Always, Read::Required, mcp_fields::kNameDoc}, self.name);
    visit(Field{"urlPattern", Write::Always, Read::Required, mcp_fields::kUrlPatternDoc}, self.url_pattern);
    visit(Field{"script", Write::Always, Read::Required, mcp_fields::kScriptDoc}, self.script);
    visit(Field{"enabled", Write::Always, Read::Default, mcp_fields::kEnabledDefaultDoc}, self.enabled);
    visit(Field{"runOnRequest", Write::Always, Read::Default, kRunOnRequestDoc}, self.run_on_request);
    visit(Field{"runOnResponse", Write::Always, Read::Default, kRunOnResponseDoc}, self.run_on_response);
    visit(Field{"method", Write::Always, Read::Default, mcp_fields::kMethodAllDoc}, self.method);
    visit(Field{"priority", Write::Always, Read::Default, mcp_fields::kPriorityDoc}, self.priority);
    McpRuleAnnotationInput::json_fields(self.annotations, json_form::deferred(visit));
  }
  friend bool operator==(const NewScriptRuleInput&, const NewScriptRuleInput&) = default;
};

// The arguments of corvane_scripting_addRule.
using AddScriptRuleInput = AddRuleInput<NewScriptRuleInput>;

// The update inputs replace the whole authored rule: a key left out takes its default. Priority, external
// key and tags are not among them, so that an unrelated edit never clears them.

// The arguments of corvane_blockList_updateRule; an absent action is a 403 again.
struct UpdateBlockRuleInput {
  std::string id;
  std::string name;
  std::string url_pattern;
  bool enabled = true;
  std::optional<std::string> method;
  BlockAction action;
  std::optional<BlockClientTarget> client;

  static constexpr std::string_view kName = "UpdateBlockRuleInput";
  static constexpr bool kObjectOnly = true;
  static constexpr std::string_view kDoc[] = {"Input for updating a Block rule."};
  static constexpr std::string_view kUrlPatternDoc[] = {
      "URL pattern to match. On a host that is not on the SSL list, a pattern",
      "carrying a path \xE2\x80\x94 or any `method` filter \xE2\x80\x94 silently never fires; see",
      "`corvane_blockList_addRule`.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"id", Write::Always, Read::Required, mcp_fields::kIdToUpdateDoc}, self.id);
    visit(Field{"name", Write::Always, Read::Required, mcp_fields::kNameDoc}, self.name);
    visit(Field{"urlPattern", Write::Always, Read::Required, kUrlPatternDoc}, self.url_pattern);
    visit(Field{"enabled", Write::Always, Read::Required, mcp_fields::kEnabledDoc}, self.enabled);
    visit(Field{"method", Write::Always, Read::Default, mcp_fields::kMethodFilterDoc}, self.method);
    visit(Field{"action", Write::Always, Read::Default, NewBlockRuleInput::kActionDoc}, self.action);
    visit(Field{"client", Write::Always, Read::Default, NewBlockRuleInput::kClientDoc}, self.client);
  }
  friend bool operator==(const UpdateBlockRuleInput&, const UpdateBlockRuleInput&) = default;
};

// The arguments of corvane_breakpoints_updateRule; both phase switches must be given.
struct UpdateBreakpointInput {
  std::string id;
  std::string name;
  std::string url_pattern;
  bool break_request = false;
  bool break_response = false;
  bool enabled = true;
  std::optional<std::string> method;

  static constexpr std::string_view kName = "UpdateBreakpointInput";
  static constexpr bool kObjectOnly = true;
  static constexpr std::string_view kDoc[] = {"Input for updating a Breakpoint rule."};
  static constexpr std::string_view kUrlPatternDoc[] = {"URL pattern to match."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"id", Write::Always, Read::Required, mcp_fields::kIdToUpdateDoc}, self.id);
    visit(Field{"name", Write::Always, Read::Required, mcp_fields::kNameDoc}, self.name);
    visit(Field{"urlPattern", Write::Always, Read::Required, kUrlPatternDoc}, self.url_pattern);
    visit(Field{"breakRequest", Write::Always, Read::Required, NewBreakpointInput::kBreakRequestDoc},
          self.break_request);
    visit(Field{"breakResponse", Write::Always, Read::Required, NewBreakpointInput::kBreakResponseDoc},
          self.break_response);
    visit(Field{"enabled", Write::Always, Read::Required, mcp_fields::kEnabledDoc}, self.enabled);
    visit(Field{"method", Write::Always, Read::Default, mcp_fields::kMethodFilterDoc}, self.method);
  }
  friend bool operator==(const UpdateBreakpointInput&, const UpdateBreakpointInput&) = default;
};

// The arguments of corvane_networkConditioning_updateRule; an absent delay removes that delay.
struct UpdateThrottleRuleInput {
  std::string id;
  std::string name;
  std::string url_pattern;
  bool enabled = true;
  std::optional<std::string> method;
  uint64_t request_delay_ms = 0;
  uint64_t response_delay_ms = 0;

  static constexpr std::string_view kName = "UpdateThrottleRuleInput";
  static constexpr bool kObjectOnly = true;
  static constexpr std::string_view kDoc[] = {"Input for updating a Throttle rule."};
  static constexpr std::string_view kRequestDelayDoc[] = {
      "Delay to add to matching requests, in milliseconds."};
  static constexpr std::string_view kResponseDelayDoc[] = {
      "Delay to add to matching responses, in milliseconds."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"id", Write::Always, Read::Required, mcp_fields::kIdToUpdateDoc}, self.id);
    visit(Field{"name", Write::Always, Read::Required, mcp_fields::kNameDoc}, self.name);
    visit(Field{"urlPattern", Write::Always, Read::Required, mcp_fields::kUrlPatternDoc}, self.url_pattern);
    visit(Field{"enabled", Write::Always, Read::Required, mcp_fields::kEnabledDoc}, self.enabled);
    visit(Field{"method", Write::Always, Read::Default, mcp_fields::kMethodExampleDoc}, self.method);
    visit(json_form::exact_width(Field{"requestDelayMs", Write::Always, Read::Default, kRequestDelayDoc}),
          self.request_delay_ms);
    visit(json_form::exact_width(Field{"responseDelayMs", Write::Always, Read::Default, kResponseDelayDoc}),
          self.response_delay_ms);
  }
  friend bool operator==(const UpdateThrottleRuleInput&, const UpdateThrottleRuleInput&) = default;
};

// The arguments of corvane_scripting_updateRule.
struct UpdateScriptRuleInput {
  std::string id;
  std::string name;
  std::string url_pattern;
  std::string script;
  bool enabled = true;
  bool run_on_request = true;
  bool run_on_response = false;
  std::optional<std::string> method;

  static constexpr std::string_view kName = "UpdateScriptRuleInput";
  static constexpr bool kObjectOnly = true;
  static constexpr std::string_view kDoc[] = {"Input for updating a Script rule."};
  static constexpr std::string_view kRunOnRequestDoc[] = {
      "Run the script on the request phase, before sending upstream."};
  static constexpr std::string_view kRunOnResponseDoc[] = {
      "Run the script on the response phase, before sending to the client."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"id", Write::Always, Read::Required, mcp_fields::kIdToUpdateDoc}, self.id);
    visit(Field{"name", Write::Always, Read::Required, mcp_fields::kNameDoc}, self.name);
    visit(Field{"urlPattern", Write::Always, Read::Required, mcp_fields::kUrlPatternDoc}, self.url_pattern);
    visit(Field{"script", Write::Always, Read::Required, mcp_fields::kScriptDoc}, self.script);
    visit(Field{"enabled", Write::Always, Read::Required, mcp_fields::kEnabledDoc}, self.enabled);
    visit(Field{"runOnRequest", Write::Always, Read::Default, kRunOnRequestDoc}, self.run_on_request);
    visit(Field{"runOnResponse", Write::Always, Read::Default, kRunOnResponseDoc}, self.run_on_response);
    visit(Field{"method", Write::Always, Read::Default, mcp_fields::kMethodExampleDoc}, self.method);
  }
  friend bool operator==(const UpdateScriptRuleInput&, const UpdateScriptRuleInput&) = default;
};

// The stored rule an authored input describes, with its id and both times set to `now`; the single-rule
// add tools and the rule batch build every new rule through these.
MapLocalRule new_rule_from(const NewMapLocalRuleInput& in, std::string id, base::Timestamp now);
BreakpointRule new_rule_from(const NewBreakpointInput& in, std::string id, base::Timestamp now);
BlockRule new_rule_from(const NewBlockRuleInput& in, std::string id, base::Timestamp now);
ThrottleRule new_rule_from(const NewThrottleRuleInput& in, std::string id, base::Timestamp now);
ScriptRule new_rule_from(const NewScriptRuleInput& in, std::string id, base::Timestamp now);

}  // namespace corvane::models
