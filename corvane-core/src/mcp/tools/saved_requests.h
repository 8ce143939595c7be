/*
 * Declares the inputs, answers and coroutine entry points of the saved-request tools. Each record
 * carries its wire name, its documentation lines and a json_fields visitor, so one list of fields
 * describes both how it is read and how it is written. A call arrives as an input record, goes by
 * value into one of the five functions at the end, and comes back as an output record whose
 * `success` or `error` tells the outcome. The listing and the save answer share SavedRequestInfo
 * as their row type.
 */
#pragma once
// The saved-request tools: immutable snapshots of captured HTTPS exchanges in "quorlin.db", saved by
// live request id, listed newest first in pages (the count and the page read in one transaction),
// read back with bounded bodies, and removed. The database work runs on the blocking pool inside
// the state's repository operations.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tools/traffic/traffic_log.h"
#include "mcp/tools/traffic/types.h"
#include "mcp/tools/view.h"
#include "mcp/tools/wire.h"
#include "models/request_summary.h"

namespace corvane::state {
// A forward declaration is enough because the functions below only pass a shared_ptr to it; the
// source file includes the full definition.
class AppState;
}

namespace corvane::mcp::tools::saved_requests {

// The description constants are text for the calling agent, so their promises have to be kept in
// step with what the handlers do.
inline constexpr std::string_view kListDescription =
    "List saved request snapshots newest first with bounded pagination. Bodies are omitted and sensitive URL "
    "values are redacted when MCP privacy protection is enabled.";
inline constexpr std::string_view kSaveDescription =
    "Save a captured HTTPS request and its current response as an immutable snapshot. SSL interception must "
    "be enabled for the request. Repeating the call for the same captured request is idempotent.";
inline constexpr std::string_view kGetRequestDescription =
    "Get one saved HTTP request by saved request ID, including headers and a bounded body. Sensitive values "
    "are redacted when MCP privacy protection is enabled.";
inline constexpr std::string_view kGetResponseDescription =
    "Get the response stored with a saved request, including headers, a bounded body, tool markers, and the "
    "Map Local rule that answered it. Sensitive values are redacted when MCP privacy protection is enabled.";
inline constexpr std::string_view kRemoveDescription =
    "Permanently remove one saved request snapshot by its saved request ID";

// Shared by the inputs that take a saved id, for reading and for removing, so both point the
// caller to the listing as its source.
inline constexpr std::string_view kSavedIdDoc[] = {
    "Saved request ID returned by `corvane_savedRequests_list`."};

// Takes the id of a live captured request, not a saved id; the other inputs that carry an `id`
// expect the one given to the snapshot.
struct SaveRequestInput {
  std::string request_id;

  static constexpr std::string_view kName = "SaveRequestInput";
  static constexpr std::string_view kDoc[] = {
      "Input for saving one captured HTTPS request as an immutable snapshot."};
  static constexpr std::string_view kRequestIdDoc[] = {
      "Captured request ID returned by `corvane_requests_list`."};
  // Self is a template parameter so the same visitor can be instantiated for a const record when
  // writing and a mutable one when reading. The other json_fields functions follow this pattern.
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"requestId", Write::Always, Read::Required, kRequestIdDoc}, self.request_id);
  }
  friend bool operator==(const SaveRequestInput&, const SaveRequestInput&) = default;
};

// One input serves both get_request and get_response, since a snapshot holds the two sides under
// one id.
struct GetSavedTrafficInput {
  std::string id;
  // Used when the caller leaves out `bodySizeLimit`. The upper bound is not enforced by this type
  // but by load_saved, before it reads anything.
  uint64_t body_size_limit = traffic::kDefaultBodySizeLimit;

  static constexpr std::string_view kName = "GetSavedTrafficInput";
  static constexpr std::string_view kDoc[] = {"Input for reading one saved request or response."};
  static constexpr std::string_view kBodySizeLimitDoc[] = {
      "Maximum body bytes to return (0-1,048,576; defaults to 65,536).", "Use 0 to omit the body."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id", Write::Always, Read::Required, kSavedIdDoc}, self.id);
    // Read::Default lets the key be missing, in which case the member initializer stands; `id`
    // above is Required and has no fallback.
    visit(Field{"bodySizeLimit", Write::Always, Read::Default, kBodySizeLimitDoc}, self.body_size_limit);
  }
  friend bool operator==(const GetSavedTrafficInput&, const GetSavedTrafficInput&) = default;
};

// An empty argument object is a valid call: it asks for the first page of full rows. With limit 50
// and offset 50 the caller asks for the 51st to the 100th newest snapshots.
struct ListSavedRequestsInput {
  uint64_t limit = traffic::kDefaultListLimit;
  uint64_t offset = 0;
  // Starts as Full rather than empty, so a caller has to ask for the compact view by name.
  std::optional<McpListView> view = McpListView::Full;

  static constexpr std::string_view kName = "ListSavedRequestsInput";
  static constexpr std::string_view kDoc[] = {"Input for listing saved request snapshots."};
  static constexpr std::string_view kLimitDoc[] = {"Maximum summaries to return (1-200; defaults to 50)."};
  static constexpr std::string_view kOffsetDoc[] = {"Number of saved snapshots to skip, newest first."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"limit", Write::Always, Read::Default, kLimitDoc}, self.limit);
    visit(Field{"offset", Write::Always, Read::Default, kOffsetDoc}, self.offset);
    visit(Field{"view", Write::Always, Read::Default, kListViewInputDoc}, self.view);
  }
  friend bool operator==(const ListSavedRequestsInput&, const ListSavedRequestsInput&) = default;
};

struct RemoveSavedRequestInput {
  std::string id;

  static constexpr std::string_view kName = "RemoveSavedRequestInput";
  static constexpr std::string_view kDoc[] = {"Input for deleting one saved request snapshot."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id", Write::Always, Read::Required, kSavedIdDoc}, self.id);
  }
  friend bool operator==(const RemoveSavedRequestInput&, const RemoveSavedRequestInput&) = default;
};

// The optionals do double duty: empty means either that the snapshot has no such value or that the
// compact view left it out. A reader of the JSON tells the two apart by the view, not by the row.
struct SavedRequestInfo {
  // The snapshot's own id, which the read and remove tools expect; the live request's id is kept
  // apart in `original_request_id`.
  std::string id;
  std::optional<std::string> original_request_id;
  std::optional<std::string> original_request_key;
  std::string method;
  std::string url;
  // Empty when the stored row carries no status. It survives the compact view, where
  // `request_status` does not.
  std::optional<uint16_t> status_code;
  std::optional<std::string> content_type;
  std::optional<uint64_t> request_size;
  std::optional<uint64_t> response_size;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> timestamp;
  // When the snapshot was taken, as text made by mcp_time_text; `timestamp` is a separate value
  // that make does not set itself.
  std::optional<std::string> saved_at;
  std::optional<models::RequestStatus> request_status;
  std::optional<std::string> client;
  std::optional<std::string> scenario_id;
  std::optional<std::string> scenario_name;
  std::optional<std::vector<models::ToolName>> request_tools;
  std::optional<std::vector<models::ToolName>> response_tools;
  std::optional<models::AnsweringRule> answering_rule;

  // The entry of one snapshot: the URL through the privacy rule; the compact view keeps `id`,
  // `method`, `url` and `statusCode`.
  static SavedRequestInfo make(models::SavedRequestSummary summary, bool hide_sensitive, bool compact);

  static constexpr std::string_view kName = "SavedRequestInfo";
  static constexpr std::string_view kDoc[] = {
      "A saved request summary without request or response bodies.", "",
      "The compact view keeps `id`, `method`, `url`, and `statusCode`: enough to",
      "recognize a snapshot and read it in full with", "`corvane_savedRequests_getRequest`."};
  // The bare fields `id`, `method` and `url` are the ones make fills in both views. The others are
  // WhenPresent, so a compact row with status 200 comes out with four keys and not with a run of
  // nulls.
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id"}, self.id);
    visit(Field{"originalRequestId", Write::WhenPresent, Read::Optional}, self.original_request_id);
    visit(Field{"originalRequestKey", Write::WhenPresent, Read::Optional}, self.original_request_key);
    visit(Field{"method"}, self.method);
    visit(Field{"url"}, self.url);
    visit(Field{"statusCode", Write::WhenPresent, Read::Optional}, self.status_code);
    visit(Field{"contentType", Write::WhenPresent, Read::Optional}, self.content_type);
    visit(Field{"requestSize", Write::WhenPresent, Read::Optional}, self.request_size);
    visit(Field{"responseSize", Write::WhenPresent, Read::Optional}, self.response_size);
    visit(Field{"durationMs", Write::WhenPresent, Read::Optional}, self.duration_ms);
    visit(Field{"timestamp", Write::WhenPresent, Read::Optional}, self.timestamp);
    visit(Field{"savedAt", Write::WhenPresent, Read::Optional}, self.saved_at);
    visit(Field{"requestStatus", Write::WhenPresent, Read::Optional}, self.request_status);
    visit(Field{"client", Write::WhenPresent, Read::Optional}, self.client);
    visit(Field{"scenarioId", Write::WhenPresent, Read::Optional}, self.scenario_id);
    visit(Field{"scenarioName", Write::WhenPresent, Read::Optional}, self.scenario_name);
    visit(Field{"requestTools", Write::WhenPresent, Read::Optional}, self.request_tools);
    visit(Field{"responseTools", Write::WhenPresent, Read::Optional}, self.response_tools);
    visit(Field{"answeringRule", Write::WhenPresent, Read::Optional}, self.answering_rule);
  }
  // Memberwise, so a field added to the record takes part in comparisons without any change here.
  friend bool operator==(const SavedRequestInfo&, const SavedRequestInfo&) = default;
};

using SaveRequestOutput =
    traffic::RequestSideOutput<"SaveRequestOutput", "Output from saving a captured request.",
                               SavedRequestInfo>;

using GetSavedRequestOutput =
    traffic::RequestSideOutput<"GetSavedRequestOutput", "Output from fetching one saved request.">;

using GetSavedResponseOutput =
    traffic::ResponseSideOutput<"GetSavedResponseOutput", "Output from fetching one saved response.">;

// The total, the has-more flag, the privacy flag and the error come from the RequestPage base;
// list fills them through the same object as the rows.
struct ListSavedRequestsOutput : traffic::RequestPage {
  // False until list has built the complete page, so an early return reports failure without
  // touching it.
  bool success = false;
  std::vector<SavedRequestInfo> requests;

  static constexpr std::string_view kName = "ListSavedRequestsOutput";
  static constexpr std::string_view kDoc[] = {"Output from listing saved request snapshots."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"requests"}, self.requests);
    // Visits the inherited page fields after `success` and `requests`. Without this call they
    // would be set in memory but missing from the answer.
    page_fields(self, visit, kListViewOutputDoc);
  }
  friend bool operator==(const ListSavedRequestsOutput&, const ListSavedRequestsOutput&) = default;
};

// Carries `id` as a plain string because remove echoes it whatever the outcome; `error` is present
// only on failure.
struct RemoveSavedRequestOutput {
  bool success = false;
  std::string id;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "RemoveSavedRequestOutput";
  static constexpr std::string_view kDoc[] = {"Output from deleting one saved request snapshot."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"id"}, self.id);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const RemoveSavedRequestOutput&, const RemoveSavedRequestOutput&) = default;
};

// These functions take their arguments by value: a coroutine copies or moves such parameters into
// its frame, so they outlive the caller's own variables across suspensions. A reference parameter
// here would not give that guarantee.
boost::asio::awaitable<SaveRequestOutput> save(std::shared_ptr<state::AppState> state,
                                               SaveRequestInput input);
boost::asio::awaitable<ListSavedRequestsOutput> list(std::shared_ptr<state::AppState> state,
                                                     ListSavedRequestsInput input);
boost::asio::awaitable<GetSavedRequestOutput> get_request(std::shared_ptr<state::AppState> state,
                                                          GetSavedTrafficInput input);
// A snapshot that exists but has no response is answered with its own error text, distinct from
// the one for an unknown id.
boost::asio::awaitable<GetSavedResponseOutput> get_response(std::shared_ptr<state::AppState> state,
                                                            GetSavedTrafficInput input);
boost::asio::awaitable<RemoveSavedRequestOutput> remove(std::shared_ptr<state::AppState> state,
                                                        RemoveSavedRequestInput input);

}  // namespace corvane::mcp::tools::saved_requests
