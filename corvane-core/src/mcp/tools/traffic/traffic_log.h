#pragma once
// The traffic log tools: page through the live traffic log with a filter, read one request or one
// response with bounded bodies, and clear the log. What they show is redacted as the MCP privacy
// setting says, read once per call; what the store holds is never changed, except by the clear.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/literal.h"
#include "filter/types.h"
#include "mcp/tools/traffic/types.h"
#include "mcp/tools/view.h"
#include "models/json_form.h"

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools::traffic {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;

inline constexpr uint64_t kMaxListLimit = 200;
inline constexpr uint64_t kDefaultListLimit = 50;
inline constexpr uint64_t kMaxBodySizeLimit = 1'048'576;
inline constexpr uint64_t kDefaultBodySizeLimit = 65'536;

// "limit must be between 1 and 200" for a page size outside 1 to 200.
std::optional<std::string> limit_refusal(uint64_t limit);
inline constexpr std::string_view kBodySizeLimitError = "bodySizeLimit must be between 0 and 1,048,576";

inline constexpr std::string_view kListFilterDoc[] = {
    "Optional advanced query filter. Muted rules and groups are ignored. Besides the",
    "request and response fields, captures can be scoped by `sessionId`, `scenarioId`,",
    "`client`, `simulatorId` (the UDID of an iOS Simulator, as `simulator.id` reports it),",
    "`answeredByOrigin`, `answeringRuleId`, `answeringRuleKey`, `responseTool` and",
    "`corvaneInternal`. A replay keeps the `client` and `simulatorId` of the request it",
    "resends, so it matches both, and its `requestTools` holds `repeat`."};
inline constexpr std::string_view kViewEchoDoc[] = {
    "Echoed only when it is not `full`, so that an entry missing a field is read as",
    "trimmed rather than as unset."};

// What a page of a request listing answers beside its entries: the count of every match, the bounds asked
// for, whether more follow, whether the entries are redacted, the view when trimmed, and the error.
struct RequestPage {
  uint64_t total_count = 0;
  uint64_t offset = 0;
  uint64_t limit = 0;
  bool has_more = false;
  bool sensitive_data_hidden = false;
  std::optional<McpListView> view;
  std::optional<std::string> error;

  // Starts the answer to `input` with the privacy flag, the bounds asked for and the echoed view: the view
  // to list in, or none with the error set when the limit is out of range.
  template <class Input>
  std::optional<McpListView> open(const Input& input, bool hide_sensitive) {
    sensitive_data_hidden = hide_sensitive;
    offset = input.offset;
    limit = input.limit;
    const McpListView listed = view_or_full(input.view);
    view = echoed_view(listed);
    if (auto refused = limit_refusal(input.limit)) {
      error = std::move(*refused);
      return std::nullopt;
    }
    return listed;
  }

  // The page's keys, after the listing's own.
  template <class Self, class V>
  static void page_fields(Self& self, V& visit, models::json_form::Lines view_doc,
                          models::json_form::Lines total_doc = {}) {
    visit(Field{"totalCount", Write::Always, Read::Required, total_doc}, self.total_count);
    visit(Field{"offset"}, self.offset);
    visit(Field{"limit"}, self.limit);
    visit(Field{"hasMore"}, self.has_more);
    visit(Field{"sensitiveDataHidden"}, self.sensitive_data_hidden);
    visit(Field{"view", Write::WhenPresent, Read::Optional, view_doc}, self.view);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const RequestPage&, const RequestPage&) = default;
};

struct ListCapturedRequestsInput {
  std::optional<filter::types::QueryRuleGroup> filter;
  uint64_t limit = kDefaultListLimit;
  uint64_t offset = 0;
  std::optional<types::CapturedRequestOrder> order;
  std::optional<McpListView> view = McpListView::Full;  // null reads as full

  static constexpr std::string_view kName = "ListCapturedRequestsInput";
  static constexpr std::string_view kDoc[] = {"Input for listing captured requests."};
  static constexpr std::string_view kLimitDoc[] = {"Maximum summaries to return (1-200, defaults to 50)."};
  static constexpr std::string_view kOffsetDoc[] = {"Number of matching summaries to skip."};
  static constexpr std::string_view kOrderDoc[] = {"Whether to return newest or oldest matches first."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"filter", Write::Always, Read::Default, kListFilterDoc}, self.filter);
    visit(Field{"limit", Write::Always, Read::Default, kLimitDoc}, self.limit);
    visit(Field{"offset", Write::Always, Read::Default, kOffsetDoc}, self.offset);
    visit(Field{"order", Write::WhenPresent, Read::Optional, kOrderDoc}, self.order);
    visit(Field{"view", Write::Always, Read::Default, kListViewInputDoc}, self.view);
  }
  friend bool operator==(const ListCapturedRequestsInput&, const ListCapturedRequestsInput&) = default;
};

struct ListCapturedRequestsOutput : RequestPage {
  bool success = false;
  std::vector<types::CapturedRequestSummary> requests;

  static constexpr std::string_view kName = "ListCapturedRequestsOutput";
  static constexpr std::string_view kDoc[] = {"Output from listing captured requests."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"requests"}, self.requests);
    page_fields(self, visit, kViewEchoDoc);
  }
  friend bool operator==(const ListCapturedRequestsOutput&, const ListCapturedRequestsOutput&) = default;
};

struct ClearCapturedRequestsInput {
  static constexpr std::string_view kName = "ClearCapturedRequestsInput";
  static constexpr std::string_view kDoc[] = {"Empty input for clearing the traffic log."};
  template <class Self, class V>
  static void json_fields(Self&, V&&) {}
  friend bool operator==(const ClearCapturedRequestsInput&, const ClearCapturedRequestsInput&) = default;
};

struct ClearCapturedRequestsOutput {
  bool success = true;
  uint64_t cleared = 0;

  static constexpr std::string_view kName = "ClearCapturedRequestsOutput";
  static constexpr std::string_view kDoc[] = {"Output from clearing the traffic log."};
  static constexpr std::string_view kClearedDoc[] = {"Number of captured requests discarded."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"cleared", Write::Always, Read::Required, kClearedDoc}, self.cleared);
  }
  friend bool operator==(const ClearCapturedRequestsOutput&, const ClearCapturedRequestsOutput&) = default;
};

struct GetCapturedTrafficInput {
  std::string id;
  uint64_t body_size_limit = kDefaultBodySizeLimit;

  static constexpr std::string_view kName = "GetCapturedTrafficInput";
  static constexpr std::string_view kDoc[] = {"Input for fetching one captured request or response."};
  static constexpr std::string_view kIdDoc[] = {"Captured request ID returned by `corvane_requests_list`."};
  static constexpr std::string_view kBodySizeLimitDoc[] = {
      "Maximum body bytes to return (0-1,048,576, defaults to 65,536). Use 0 to omit", "the body."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id", Write::Always, Read::Required, kIdDoc}, self.id);
    visit(Field{"bodySizeLimit", Write::Always, Read::Default, kBodySizeLimitDoc}, self.body_size_limit);
  }
  friend bool operator==(const GetCapturedTrafficInput&, const GetCapturedTrafficInput&) = default;
};

// What a read tool answers for one side of one exchange: the side, whether it is redacted, and the error.
// The traffic log's, the saved requests' and the traffic sessions' tools answer these under names of
// their own.
template <base::Literal Name, base::Literal Doc, class Request = types::CapturedRequest>
struct RequestSideOutput {
  bool success = false;
  std::optional<Request> request;
  bool sensitive_data_hidden = false;
  std::optional<std::string> error;

  static constexpr std::string_view kName = Name.view();
  static constexpr std::string_view kDoc[] = {Doc.view()};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"request", Write::WhenPresent, Read::Optional}, self.request);
    visit(Field{"sensitiveDataHidden"}, self.sensitive_data_hidden);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const RequestSideOutput&, const RequestSideOutput&) = default;
};

template <base::Literal Name, base::Literal Doc>
struct ResponseSideOutput {
  bool success = false;
  std::optional<types::CapturedResponse> response;
  bool sensitive_data_hidden = false;
  std::optional<std::string> error;

  static constexpr std::string_view kName = Name.view();
  static constexpr std::string_view kDoc[] = {Doc.view()};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"response", Write::WhenPresent, Read::Optional}, self.response);
    visit(Field{"sensitiveDataHidden"}, self.sensitive_data_hidden);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const ResponseSideOutput&, const ResponseSideOutput&) = default;
};

using GetCapturedRequestOutput =
    RequestSideOutput<"GetCapturedRequestOutput", "Output from fetching one captured request.">;
using GetCapturedResponseOutput =
    ResponseSideOutput<"GetCapturedResponseOutput", "Output from fetching one captured response.">;

// A read tool's answer from the stored exchange, or from the reason there is none: the body bounded to
// `body_limit` bytes and everything redacted as `hide_sensitive` says.
template <class Output>
Output request_side(std::expected<models::RequestDetails, std::string> details, uint64_t body_limit,
                    bool hide_sensitive) {
  Output out;
  out.sensitive_data_hidden = hide_sensitive;
  if (!details) {
    out.error = std::move(details.error());
    return out;
  }
  out.request = captured_request_from_details(std::move(*details), static_cast<std::size_t>(body_limit),
                                              hide_sensitive);
  out.success = true;
  return out;
}

// The same for the response side; missing(failure) is the error when the exchange has no response, given
// why the exchange failed, if it did.
template <class Output, class Missing>
Output response_side(std::expected<models::RequestDetails, std::string> details, uint64_t body_limit,
                     bool hide_sensitive, Missing&& missing) {
  Output out;
  out.sensitive_data_hidden = hide_sensitive;
  if (!details) {
    out.error = std::move(details.error());
    return out;
  }
  const std::optional<models::RequestFailure> failure = details->meta.failure;
  out.response = captured_response_from_details(std::move(*details), static_cast<std::size_t>(body_limit),
                                                hide_sensitive);
  if (!out.response) {
    out.error = missing(failure);
    return out;
  }
  out.success = true;
  return out;
}

// Numerically when both ids are unsigned 64-bit decimals (an optional "+", then digits), else byte
// by byte, so "9" comes before "10".
std::strong_ordering compare_request_ids(std::string_view a, std::string_view b);

ListCapturedRequestsOutput list_captured_requests(const state::AppState& state,
                                                  const ListCapturedRequestsInput& input);
GetCapturedRequestOutput get_captured_request(const state::AppState& state,
                                              const GetCapturedTrafficInput& input);
GetCapturedResponseOutput get_captured_response(const state::AppState& state,
                                                const GetCapturedTrafficInput& input);
ClearCapturedRequestsOutput clear_captured_requests(state::AppState& state);

}  // namespace corvane::mcp::tools::traffic
