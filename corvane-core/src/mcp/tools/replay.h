#pragma once
// corvane_requests_replay: a captured request (or one built from a method and a URL) sent again
// through the engine's repeat path, edited by a header patch and a replacement body, logged as a new
// exchange marked "repeat". Every check runs before anything is logged or sent.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tools/traffic/traffic_log.h"
#include "mcp/tools/traffic/types.h"
#include "mcp/tools/wire.h"
#include "models/repeat_request.h"

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools::replay {

inline constexpr std::string_view kDescription =
    "Resend a captured request and return the response \xE2\x80\x94 status, headers, a bounded body, and the "
    "round-trip duration. Pass requestId to start from a captured request and edit it with method, url, "
    "setHeaders / removeHeaders, and body; pass method and url instead to send one outright. Headers are a "
    "patch so you never restate the ones you are not changing, and never echo back a redacted value. The "
    "replay is logged as a new request (its id is returned) and marked with the Repeat tool, exactly like "
    "one sent from the Repeat editor. Response values are redacted when MCP privacy protection is enabled.";

struct ReplayRequestInput {
  std::optional<std::string> request_id;
  std::optional<std::string> method;
  std::optional<std::string> url;
  McpHeaderPatchInput patch;
  std::optional<McpBodyInput> body;
  uint64_t body_size_limit = traffic::kDefaultBodySizeLimit;

  static constexpr std::string_view kName = "ReplayRequestInput";
  static constexpr std::string_view kDoc[] = {"Input for resending a request."};
  static constexpr std::string_view kRequestIdDoc[] = {
      "Captured request to resend, from `corvane_requests_list`. Its method, URL,",
      "headers and body are the starting point that every other field edits. Omit it",
      "to build the request from `method` and `url` alone."};
  static constexpr std::string_view kMethodDoc[] = {
      "Method to send; required without `requestId`, and overrides the captured one.",
      "Must be an HTTP method token; sent with its letter case unchanged."};
  static constexpr std::string_view kUrlDoc[] = {
      "Absolute `http` or `https` URL to send to; required without `requestId`, and",
      "overrides the captured one."};
  static constexpr std::string_view kBodyDoc[] = {
      "Replacement body. `Content-Length` is restated by `Corvane`."};
  static constexpr std::string_view kBodySizeLimitDoc[] = {
      "Maximum response body bytes to return (0-1,048,576, defaults to 65,536). Use 0", "to omit the body."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"requestId", Write::WhenPresent, Read::Optional, kRequestIdDoc}, self.request_id);
    visit(Field{"method", Write::WhenPresent, Read::Optional, kMethodDoc}, self.method);
    visit(Field{"url", Write::WhenPresent, Read::Optional, kUrlDoc}, self.url);
    McpHeaderPatchInput::json_fields(self.patch, visit);
    visit(Field{"body", Write::WhenPresent, Read::Optional, kBodyDoc}, self.body);
    visit(Field{"bodySizeLimit", Write::Always, Read::Default, kBodySizeLimitDoc}, self.body_size_limit);
  }
  friend bool operator==(const ReplayRequestInput&, const ReplayRequestInput&) = default;
};

struct ReplayRequestOutput {
  bool success = false;
  std::optional<std::string> request_id;
  std::optional<std::string> source_request_id;
  std::string method;
  std::string url;
  std::optional<uint16_t> status;
  std::optional<std::string> status_text;
  std::vector<traffic::types::CapturedHeader> headers;
  std::optional<traffic::types::CapturedBody> body;
  std::optional<uint64_t> body_size;
  std::optional<uint64_t> duration_ms;
  bool sensitive_data_hidden = false;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ReplayRequestOutput";
  static constexpr std::string_view kDoc[] = {"Output from resending a request."};
  static constexpr std::string_view kSuccessDoc[] = {"True when a response was received."};
  static constexpr std::string_view kRequestIdDoc[] = {
      "Id the replay was logged under. Pass it to `corvane_requests_getRequest` to see",
      "exactly what went on the wire; present on a failure too whenever the request",
      "got far enough to be logged."};
  static constexpr std::string_view kSourceDoc[] = {
      "The captured request this replay was built from, when one was named."};
  static constexpr std::string_view kMethodDoc[] = {"Method actually sent."};
  static constexpr std::string_view kUrlDoc[] = {
      "URL actually sent to, redacted when privacy protection is on."};
  static constexpr std::string_view kStatusDoc[] = {"Response status. Absent when no response was received."};
  static constexpr std::string_view kStatusTextDoc[] = {"The standard reason phrase of the status code."};
  static constexpr std::string_view kHeadersDoc[] = {"Response headers in received order."};
  static constexpr std::string_view kBodyDoc[] = {"Bounded response body."};
  static constexpr std::string_view kBodySizeDoc[] = {
      "Size in bytes of the whole response body, after content decoding."};
  static constexpr std::string_view kDurationDoc[] = {"Round-trip duration in milliseconds."};
  static constexpr std::string_view kHiddenDoc[] = {
      "Whether values were redacted by MCP privacy protection."};
  static constexpr std::string_view kErrorDoc[] = {"Why the replay failed."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, kSuccessDoc}, self.success);
    visit(Field{"requestId", Write::WhenPresent, Read::Optional, kRequestIdDoc}, self.request_id);
    visit(Field{"sourceRequestId", Write::WhenPresent, Read::Optional, kSourceDoc}, self.source_request_id);
    visit(Field{"method", Write::Always, Read::Required, kMethodDoc}, self.method);
    visit(Field{"url", Write::Always, Read::Required, kUrlDoc}, self.url);
    visit(Field{"status", Write::WhenPresent, Read::Optional, kStatusDoc}, self.status);
    visit(Field{"statusText", Write::WhenPresent, Read::Optional, kStatusTextDoc}, self.status_text);
    visit(Field{"headers", Write::Always, Read::Required, kHeadersDoc}, self.headers);
    visit(Field{"body", Write::WhenPresent, Read::Optional, kBodyDoc}, self.body);
    visit(Field{"bodySize", Write::WhenPresent, Read::Optional, kBodySizeDoc}, self.body_size);
    visit(Field{"durationMs", Write::WhenPresent, Read::Optional, kDurationDoc}, self.duration_ms);
    visit(Field{"sensitiveDataHidden", Write::Always, Read::Required, kHiddenDoc},
          self.sensitive_data_hidden);
    visit(Field{"error", Write::WhenPresent, Read::Optional, kErrorDoc}, self.error);
  }
  friend bool operator==(const ReplayRequestOutput&, const ReplayRequestOutput&) = default;
};

struct BuiltRequest {
  models::RepeatRequest request;
  std::optional<std::string> source_request_id;
};

// Every check of the input, in order: the header patch, the replacement body, the captured request,
// the method (an RFC 9110 token: anything else would put the agent's text into the request line),
// the URL. The first failure is the answer's error; nothing is logged or sent then.
std::expected<BuiltRequest, std::string> build_request(const state::AppState& state,
                                                       const ReplayRequestInput& input);

// The whole tool: reads the privacy flag once, checks, builds and sends.
boost::asio::awaitable<ReplayRequestOutput> replay_request(std::shared_ptr<state::AppState> state,
                                                           ReplayRequestInput input);

}  // namespace corvane::mcp::tools::replay
