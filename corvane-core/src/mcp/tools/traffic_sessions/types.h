/*
 * Pairs each record's plain C++ members with a static json_fields that hands a visitor one Field
 * descriptor and one member at a time. Self is a template parameter, so one listing can serve a
 * const record being written and a mutable one being filled. The descriptors hold the wire's
 * camelCase keys, the rules for absent values and the documentation lines, which lets a member be
 * renamed without changing the JSON. Input records carry their defaults as member initializers;
 * output records start with success false, so a call that returns early reports failure. The two
 * make functions build the list entries from engine summaries.
 */
#pragma once
// The records of the traffic-session tools: what an agent sends to list, create, record into,
// rename, delete, page through and export traffic sessions, and what it reads back.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/tools/traffic/traffic_log.h"
#include "mcp/tools/traffic/types.h"
#include "mcp/tools/view.h"
#include "mcp/tools/wire.h"
#include "state/sessions/sessions.h"

namespace corvane::mcp::tools::traffic_sessions::types {

// The order of the values matters: the arrays in the EnumForm below are matched to it by position.
enum class McpSessionCapture : uint8_t { Existing, New, ExistingAndNew };

}  // namespace corvane::mcp::tools::traffic_sessions::types

// Specializes a template of another namespace, which C++ does not allow from inside the types
// namespace; that is why the namespace closes above and opens again below. The specialization also
// has to be declared before code that would instantiate EnumForm for this enum.
template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::tools::traffic_sessions::types::McpSessionCapture> {
  static constexpr std::string_view kName = "McpSessionCapture";
  // One spelling per enumerator, in the order of the enum: 0 is "existing", 1 is "new", 2 is
  // "existingAndNew". Nothing but the position ties them together, so reordering the enum alone
  // would give the values each other's spellings.
  static constexpr std::array<std::string_view, 3> kSpellings = {"existing", "new", "existingAndNew"};
  static constexpr std::string_view kDoc[] = {"What creating a traffic session copies and records."};
  static constexpr std::string_view kExistingDoc[] = {
      "Copy the matching requests captured so far, and stop there."};
  static constexpr std::string_view kNewDoc[] = {"Record the matching requests captured from now on."};
  static constexpr std::string_view kBothDoc[] = {
      "Copy the matching requests captured so far, then keep recording."};
  // Follows the same order as kSpellings. The fixed size of 3 rejects a fourth entry at compile
  // time, but a shorter list would still compile and leave an empty one at the end.
  static constexpr std::array<Lines, 3> kValueDocs = {kExistingDoc, kNewDoc, kBothDoc};
};

namespace corvane::mcp::tools::traffic_sessions::types {

// The engine's scope under the tools' own name: the same five kinds, tagged by `kind`.
struct McpTrafficSessionScope {
  // Takes its type from the engine's member, so create and TrafficSessionInfo::make can move the
  // value across without a conversion. A kind added to the engine's variant appears here by
  // itself; make redacts the Query kind alone, so a new kind that carries text has to be
  // considered there too.
  decltype(state::sessions::SessionScope::value) value;

  static constexpr std::string_view kName = "McpTrafficSessionScope";
  static constexpr std::string_view kTagKey = "kind";
  static constexpr std::string_view kDoc[] = {"Which captured requests a traffic session collects."};
  // Two scopes are equal when they hold the same kind with equal contents, as std::variant
  // compares.
  friend bool operator==(const McpTrafficSessionScope&, const McpTrafficSessionScope&) = default;
};

// Shared by the five input records that take a session ID, so their wording stays the same. Each
// array element is one line of the text.
inline constexpr std::string_view kSessionIdDoc[] = {
    "Traffic session ID returned by `corvane_trafficSessions_list`."};
// Shared by the inputs that can start a recording. The upper bound is one day: 24 x 3,600 = 86,400
// seconds. The range is stated here for the agent; the tool coroutines pass the number on as it
// came.
inline constexpr std::string_view kStopAfterDoc[] = {
    "Stop recording after this many seconds (1-86,400). Omit it to record until",
    "stopped or until Corvane quits."};

// Exists only inside TrafficSessionInfo, whose make fills it when the engine's summary has a
// recording. Both times are text by then, formatted by mcp_time_text.
struct TrafficSessionRecordingInfo {
  std::string started_at;
  // Empty for a recording without a timer, which runs until something else ends it.
  std::optional<std::string> stops_at;

  static constexpr std::string_view kName = "TrafficSessionRecordingInfo";
  static constexpr std::string_view kDoc[] = {"When a recording started and when it stops on its own."};
  static constexpr std::string_view kStartedDoc[] = {"RFC 3339 timestamp the recording started."};
  static constexpr std::string_view kStopsDoc[] = {"RFC 3339 timestamp a timed recording stops on its own."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    // Write::Always with Read::Required marks a key that belongs in each record;
    // Write::WhenPresent with Read::Optional goes with a std::optional member. A member that
    // changes between plain and optional needs its descriptor changed with it.
    visit(Field{"startedAt", Write::Always, Read::Required, kStartedDoc}, self.started_at);
    visit(Field{"stopsAt", Write::WhenPresent, Read::Optional, kStopsDoc}, self.stops_at);
  }
  friend bool operator==(const TrafficSessionRecordingInfo&, const TrafficSessionRecordingInfo&) = default;
};

// The members up to recording are meant for both views; the three optionals after it are filled in
// the full view alone. An empty scope or timestamp therefore says which view was asked for and
// nothing about the session.
struct TrafficSessionInfo {
  std::string id;
  std::string name;
  uint64_t request_count = 0;
  // Unlike the optionals below, this one has the same meaning in both views: empty means that the
  // session is not recording.
  std::optional<TrafficSessionRecordingInfo> recording;
  std::optional<McpTrafficSessionScope> scope;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  // The compact view keeps `id`, `name`, `requestCount` and `recording`; with the privacy flag on, the
  // texts of a query scope are redacted.
  static TrafficSessionInfo make(state::sessions::SessionSummary summary, McpListView view,
                                 bool hide_sensitive);

  static constexpr std::string_view kName = "TrafficSessionInfo";
  static constexpr std::string_view kDoc[] = {
      "A traffic session. The compact view keeps `id`, `name`, `requestCount`, and",
      "`recording`: what tells sessions apart and which of them is still collecting."};
  static constexpr std::string_view kRecordingDoc[] = {"Present while the session is recording."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"requestCount"}, self.request_count);
    visit(Field{"recording", Write::WhenPresent, Read::Optional, kRecordingDoc}, self.recording);
    // The rules on this key and the two after it are what make the compact view smaller, since
    // make leaves these members empty there.
    visit(Field{"scope", Write::WhenPresent, Read::Optional}, self.scope);
    visit(Field{"createdAt", Write::WhenPresent, Read::Optional}, self.created_at);
    visit(Field{"updatedAt", Write::WhenPresent, Read::Optional}, self.updated_at);
  }
  friend bool operator==(const TrafficSessionInfo&, const TrafficSessionInfo&) = default;
};

// make fills the members from id to request_status in both views. Past the compact return it sets
// original_request_id and failure itself and leaves the rest to traffic::stored_row_facts, which
// receives this record and the engine's row.
struct TrafficSessionRequestInfo {
  std::string id;
  uint64_t sequence = 0;
  std::string method;
  std::string url;
  std::optional<uint16_t> status_code;
  // Pending is just the starting value of a default-built record; make overwrites it with the
  // status of the row.
  models::RequestStatus request_status = models::RequestStatus::Pending;
  std::optional<std::string> original_request_id;
  std::optional<std::string> content_type;
  std::optional<uint64_t> request_size;
  std::optional<uint64_t> response_size;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> timestamp;
  std::optional<std::string> client;
  std::optional<std::string> scenario_id;
  std::optional<std::string> scenario_name;
  std::optional<std::vector<models::ToolName>> request_tools;
  std::optional<std::vector<models::ToolName>> response_tools;
  std::optional<models::AnsweringRule> answering_rule;
  std::optional<models::RequestFailure> failure;

  // Takes the privacy flag before the view, the reverse of TrafficSessionInfo::make, so watch the
  // order when copying a call from one to the other.
  static TrafficSessionRequestInfo make(state::sessions::SessionRequestSummary summary, bool hide_sensitive,
                                        McpListView view);

  static constexpr std::string_view kName = "TrafficSessionRequestInfo";
  static constexpr std::string_view kDoc[] = {
      "One request a traffic session holds, without bodies. The compact view keeps",
      "`id`, `sequence`, `method`, `url`, `statusCode`, and `requestStatus`: enough to",
      "pick the entry worth reading with `corvane_trafficSessions_getRequest`."};
  static constexpr std::string_view kIdDoc[] = {
      "Entry ID for `corvane_trafficSessions_getRequest` and `_getResponse`."};
  static constexpr std::string_view kSequenceDoc[] = {
      "Position in the session, from 1, in the order requests were stored."};
  static constexpr std::string_view kOriginalDoc[] = {
      "The id the request had in the traffic log when it was copied. The log restarts",
      "its ids after a clear, so it may name another request now."};
  static constexpr std::string_view kFailureDoc[] = {
      "Why a `failed` entry carries no exchange, when `Corvane` knows."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id", Write::Always, Read::Required, kIdDoc}, self.id);
    visit(exact_width(Field{"sequence", Write::Always, Read::Required, kSequenceDoc}), self.sequence);
    visit(Field{"method"}, self.method);
    visit(Field{"url"}, self.url);
    visit(Field{"statusCode", Write::WhenPresent, Read::Optional}, self.status_code);
    visit(Field{"requestStatus"}, self.request_status);
    // From this key on, each member is optional and stays out of the compact view. In the full
    // view a missing key means that the entry has no such value.
    visit(Field{"originalRequestId", Write::WhenPresent, Read::Optional, kOriginalDoc},
          self.original_request_id);
    visit(Field{"contentType", Write::WhenPresent, Read::Optional}, self.content_type);
    visit(Field{"requestSize", Write::WhenPresent, Read::Optional}, self.request_size);
    visit(Field{"responseSize", Write::WhenPresent, Read::Optional}, self.response_size);
    visit(Field{"durationMs", Write::WhenPresent, Read::Optional}, self.duration_ms);
    visit(Field{"timestamp", Write::WhenPresent, Read::Optional}, self.timestamp);
    visit(Field{"client", Write::WhenPresent, Read::Optional}, self.client);
    visit(Field{"scenarioId", Write::WhenPresent, Read::Optional}, self.scenario_id);
    visit(Field{"scenarioName", Write::WhenPresent, Read::Optional}, self.scenario_name);
    visit(Field{"requestTools", Write::WhenPresent, Read::Optional}, self.request_tools);
    visit(Field{"responseTools", Write::WhenPresent, Read::Optional}, self.response_tools);
    visit(Field{"answeringRule", Write::WhenPresent, Read::Optional}, self.answering_rule);
    visit(Field{"failure", Write::WhenPresent, Read::Optional, kFailureDoc}, self.failure);
  }
  friend bool operator==(const TrafficSessionRequestInfo&, const TrafficSessionRequestInfo&) = default;
};

struct ListTrafficSessionsInput {
  // Full is what an omitted key leaves in place. The optional can also be empty, and list passes
  // it through view_or_full before use, so code should not dereference it directly.
  std::optional<McpListView> view = McpListView::Full;

  static constexpr std::string_view kName = "ListTrafficSessionsInput";
  static constexpr std::string_view kDoc[] = {"Input for listing traffic sessions."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"view", Write::Always, Read::Default, kListViewInputDoc}, self.view);
  }
  friend bool operator==(const ListTrafficSessionsInput&, const ListTrafficSessionsInput&) = default;
};

// list sets success last, after the sessions are built. A failed answer has error set and no
// sessions, but still names the view.
struct ListTrafficSessionsOutput {
  bool success = false;
  std::vector<TrafficSessionInfo> sessions;
  std::optional<McpListView> view;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ListTrafficSessionsOutput";
  static constexpr std::string_view kDoc[] = {"Output from listing traffic sessions."};
  static constexpr std::string_view kSessionsDoc[] = {"Newest first."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    // Marked Write::Always, so an empty list is written too, and a client can read the key without
    // testing for it.
    visit(Field{"sessions", Write::Always, Read::Required, kSessionsDoc}, self.sessions);
    visit(Field{"view", Write::WhenPresent, Read::Optional, kListViewOutputDoc}, self.view);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const ListTrafficSessionsOutput&, const ListTrafficSessionsOutput&) = default;
};

// The fields depend on each other in ways the types do not express: a selection scope needs
// request_ids, and request_ids need a capture that copies. check_request_ids enforces both before
// create calls the engine.
struct CreateTrafficSessionInput {
  std::string name;
  McpTrafficSessionScope scope;
  // This default serves records built in C++. On the wire the key is marked Read::Required, so an
  // agent has to choose.
  McpSessionCapture capture = McpSessionCapture::Existing;
  // Absent and empty differ: absent copies what the scope selects, while an empty list is refused.
  // For example, a query scope with no requestIds passes the check, and the same scope with []
  // does not.
  std::optional<std::vector<std::string>> request_ids;
  std::optional<uint64_t> stop_after_secs;

  static constexpr std::string_view kName = "CreateTrafficSessionInput";
  static constexpr std::string_view kDoc[] = {"Input for creating a traffic session."};
  static constexpr std::string_view kNameDoc[] = {"Name shown in the Sessions list. At most 120 characters."};
  static constexpr std::string_view kCaptureDoc[] = {
      "Whether to copy the requests captured so far, record new ones, or both."};
  static constexpr std::string_view kRequestIdsDoc[] = {
      "Captured request IDs from `corvane_requests_list` to copy instead of everything",
      "the scope selects; they are copied as named whether or not the scope selects",
      "them. Required by the `selection` scope, and only valid when `capture` copies",
      "existing requests. IDs the traffic log no longer holds are skipped."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"name", Write::Always, Read::Required, kNameDoc}, self.name);
    visit(Field{"scope"}, self.scope);
    visit(Field{"capture", Write::Always, Read::Required, kCaptureDoc}, self.capture);
    visit(Field{"requestIds", Write::WhenPresent, Read::Optional, kRequestIdsDoc}, self.request_ids);
    visit(exact_width(Field{"stopAfterSecs", Write::WhenPresent, Read::Optional, kStopAfterDoc}),
          self.stop_after_secs);
  }
  friend bool operator==(const CreateTrafficSessionInput&, const CreateTrafficSessionInput&) = default;
};

// Both keys are required, and rename moves both strings on to the engine.
struct RenameTrafficSessionInput {
  std::string traffic_session_id;
  std::string name;

  static constexpr std::string_view kName = "RenameTrafficSessionInput";
  static constexpr std::string_view kDoc[] = {"Input for renaming a traffic session."};
  static constexpr std::string_view kNameDoc[] = {"At most 120 characters."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"trafficSessionId", Write::Always, Read::Required, kSessionIdDoc}, self.traffic_session_id);
    visit(Field{"name", Write::Always, Read::Required, kNameDoc}, self.name);
  }
  friend bool operator==(const RenameTrafficSessionInput&, const RenameTrafficSessionInput&) = default;
};

// Serves both delete_session and stop_recording, so a field added for one of them would also
// appear in the input of the other.
struct TrafficSessionTargetInput {
  std::string traffic_session_id;

  static constexpr std::string_view kName = "TrafficSessionTargetInput";
  static constexpr std::string_view kDoc[] = {"Input naming one traffic session."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"trafficSessionId", Write::Always, Read::Required, kSessionIdDoc}, self.traffic_session_id);
  }
  friend bool operator==(const TrafficSessionTargetInput&, const TrafficSessionTargetInput&) = default;
};

// Carries no scope, because the session records with the one it was created with. With both flags
// false the session keeps what it holds and gains only new requests; with both true it is emptied
// and then filled again from the traffic log before recording goes on.
struct StartTrafficSessionRecordingInput {
  std::string traffic_session_id;
  bool include_existing = false;
  bool replace = false;
  std::optional<uint64_t> stop_after_secs;

  static constexpr std::string_view kName = "StartTrafficSessionRecordingInput";
  static constexpr std::string_view kDoc[] = {"Input for recording into an existing traffic session."};
  static constexpr std::string_view kIncludeDoc[] = {
      "Also copy the matching requests captured before recording starts."};
  static constexpr std::string_view kReplaceDoc[] = {
      "Empty the session first instead of adding to what it holds."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"trafficSessionId", Write::Always, Read::Required, kSessionIdDoc}, self.traffic_session_id);
    // Both flags are marked Read::Default, so leaving them out gives false, the choice that
    // removes nothing and copies nothing old.
    visit(Field{"includeExisting", Write::Always, Read::Default, kIncludeDoc}, self.include_existing);
    visit(Field{"replace", Write::Always, Read::Default, kReplaceDoc}, self.replace);
    visit(exact_width(Field{"stopAfterSecs", Write::WhenPresent, Read::Optional, kStopAfterDoc}),
          self.stop_after_secs);
  }
  friend bool operator==(const StartTrafficSessionRecordingInput&,
                         const StartTrafficSessionRecordingInput&) = default;
};

// from_result fills either session or error, never both, and success tells which. The session is
// in the full view, as these tools take no view argument.
struct TrafficSessionOutput {
  bool success = false;
  std::optional<TrafficSessionInfo> session;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "TrafficSessionOutput";
  static constexpr std::string_view kDoc[] = {"Output from a call that changes one traffic session."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"session", Write::WhenPresent, Read::Optional}, self.session);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const TrafficSessionOutput&, const TrafficSessionOutput&) = default;
};

// Has no session member, since nothing is left to describe after a delete. The ID is echoed
// instead, also when the delete failed, so the agent can match the answer to its call.
struct DeleteTrafficSessionOutput {
  bool success = false;
  std::string traffic_session_id;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "DeleteTrafficSessionOutput";
  static constexpr std::string_view kDoc[] = {"Output from deleting a traffic session."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"trafficSessionId"}, self.traffic_session_id);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const DeleteTrafficSessionOutput&, const DeleteTrafficSessionOutput&) = default;
};

// list_requests hands this whole record to RequestPage::open before it uses the page bounds.
struct ListTrafficSessionRequestsInput {
  std::string traffic_session_id;
  // The default comes from a constant of the traffic tools, while kLimitDoc below spells out its
  // numbers by hand, so a change to the constant has to be repeated in the text.
  uint64_t limit = traffic::kDefaultListLimit;
  // Counts entries in the chosen order. Read newest first, a running recording shifts the pages:
  // of 120 entries the first page of 50 shows 120 to 71; if five more arrive, offset 50 skips 125
  // to 76 and starts at 75, so 75 to 71 are seen twice.
  uint64_t offset = 0;
  // Has no initializer, unlike the other paging fields; list_requests reads an empty order as
  // newest first.
  std::optional<traffic::types::CapturedRequestOrder> order;
  std::optional<McpListView> view = McpListView::Full;

  static constexpr std::string_view kName = "ListTrafficSessionRequestsInput";
  static constexpr std::string_view kDoc[] = {"Input for listing the requests a traffic session holds."};
  static constexpr std::string_view kLimitDoc[] = {"Maximum entries to return (1-200, defaults to 50)."};
  static constexpr std::string_view kOffsetDoc[] = {"Number of entries to skip."};
  static constexpr std::string_view kOrderDoc[] = {
      "`newestFirst` (the default) or `oldestFirst`. Read oldest first, a recording adds",
      "entries at the end, but one with a `query` scope also removes an entry that",
      "stops matching, which moves every later entry up one place, so offsets can then", "skip an entry."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"trafficSessionId", Write::Always, Read::Required, kSessionIdDoc}, self.traffic_session_id);
    visit(Field{"limit", Write::Always, Read::Default, kLimitDoc}, self.limit);
    visit(Field{"offset", Write::Always, Read::Default, kOffsetDoc}, self.offset);
    visit(Field{"order", Write::WhenPresent, Read::Optional, kOrderDoc}, self.order);
    visit(Field{"view", Write::Always, Read::Default, kListViewInputDoc}, self.view);
  }
  friend bool operator==(const ListTrafficSessionRequestsInput&,
                         const ListTrafficSessionRequestsInput&) = default;
};

// The base supplies the paging part that list_requests works with: open, error, total_count,
// has_more and the flag that says whether sensitive data is hidden. This record adds the session
// ID and its own entry type.
struct ListTrafficSessionRequestsOutput : traffic::RequestPage {
  bool success = false;
  std::string traffic_session_id;
  std::vector<TrafficSessionRequestInfo> requests;

  static constexpr std::string_view kName = "ListTrafficSessionRequestsOutput";
  static constexpr std::string_view kDoc[] = {"Output from listing the requests a traffic session holds."};
  static constexpr std::string_view kTotalDoc[] = {"Entries the session holds, not only this page."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"trafficSessionId"}, self.traffic_session_id);
    visit(Field{"requests"}, self.requests);
    // Visits the base's fields after the ones above. The total gets its own text here, because it
    // counts the entries of one session.
    page_fields(self, visit, kListViewOutputDoc, kTotalDoc);
  }
  // A defaulted comparison includes the base class, so two pages with the same entries but
  // different totals are not equal.
  friend bool operator==(const ListTrafficSessionRequestsOutput&,
                         const ListTrafficSessionRequestsOutput&) = default;
};

// Read by both get_request and get_response, which differ in the side of the exchange they ask the
// engine for. The entry ID is enough to find the entry, so no session ID is needed.
struct GetTrafficSessionRequestInput {
  std::string id;
  // A value above kMaxBodySizeLimit is refused with an error and not lowered to it. 0 is valid and
  // means that no body is read.
  uint64_t body_size_limit = traffic::kDefaultBodySizeLimit;

  static constexpr std::string_view kName = "GetTrafficSessionRequestInput";
  static constexpr std::string_view kDoc[] = {
      "Input for reading one request or response a traffic session holds."};
  static constexpr std::string_view kIdDoc[] = {
      "Entry ID returned by `corvane_trafficSessions_listRequests`; not a captured",
      "request ID, since an entry outlives the traffic log it was copied from."};
  // Written by hand beside constants defined elsewhere: 65,536 is 64 x 1,024 and 1,048,576 is
  // 1,024 x 1,024.
  static constexpr std::string_view kBodySizeLimitDoc[] = {
      "Maximum body bytes to return (0-1,048,576, defaults to 65,536). Use 0 to omit", "the body."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id", Write::Always, Read::Required, kIdDoc}, self.id);
    visit(Field{"bodySizeLimit", Write::Always, Read::Default, kBodySizeLimitDoc}, self.body_size_limit);
  }
  friend bool operator==(const GetTrafficSessionRequestInput&,
                         const GetTrafficSessionRequestInput&) = default;
};

// The path has no default and is marked as required, so the agent names the target itself;
// export_har resolves it before the engine writes.
struct ExportTrafficSessionHarInput {
  std::string traffic_session_id;
  std::string path;
  // Starts as true, so a call that leaves the key out does not meet the refusal that export_har
  // gives to false while privacy protection is on.
  bool sanitize = true;

  static constexpr std::string_view kName = "ExportTrafficSessionHarInput";
  static constexpr std::string_view kDoc[] = {"Input for writing a traffic session to a HAR file."};
  static constexpr std::string_view kPathDoc[] = {
      "Absolute path of the HAR file to write, ending in `.har`. Its parent directory",
      "must already exist; an existing file at the path is replaced."};
  static constexpr std::string_view kSanitizeDoc[] = {
      "Redact credentials and leave out bodies that cannot be checked for them.",
      "Can only be false while MCP privacy protection is off."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"trafficSessionId", Write::Always, Read::Required, kSessionIdDoc}, self.traffic_session_id);
    visit(Field{"path", Write::Always, Read::Required, kPathDoc}, self.path);
    visit(Field{"sanitize", Write::Always, Read::Default, kSanitizeDoc}, self.sanitize);
  }
  friend bool operator==(const ExportTrafficSessionHarInput&, const ExportTrafficSessionHarInput&) = default;
};

// path and entry_count are set together at the very end of export_har, so they are present only
// when success is true. A failure at an earlier step leaves both empty and fills error.
struct ExportTrafficSessionHarOutput {
  bool success = false;
  std::optional<std::string> path;
  std::optional<uint64_t> entry_count;
  // Echoes the request, set before the first check. An export refused for asking for false
  // therefore reports false although no file was written; read it together with success.
  bool sanitized = true;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ExportTrafficSessionHarOutput";
  static constexpr std::string_view kDoc[] = {"Output from writing a traffic session to a HAR file."};
  static constexpr std::string_view kPathDoc[] = {"Absolute path of the written file."};
  static constexpr std::string_view kCountDoc[] = {"Entries written: every request the session holds."};
  static constexpr std::string_view kSanitizedDoc[] = {"Whether credentials were redacted from the file."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"path", Write::WhenPresent, Read::Optional, kPathDoc}, self.path);
    visit(Field{"entryCount", Write::WhenPresent, Read::Optional, kCountDoc}, self.entry_count);
    // Written in each answer, so the agent need not infer from its own input whether the file was
    // redacted.
    visit(Field{"sanitized", Write::Always, Read::Required, kSanitizedDoc}, self.sanitized);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const ExportTrafficSessionHarOutput&,
                         const ExportTrafficSessionHarOutput&) = default;
};

}  // namespace corvane::mcp::tools::traffic_sessions::types
