#pragma once
// The records that describe captured exchanges to agents: a listing row, the two sides of one
// exchange, a header, a bounded body and an endpoint still to mock. The traffic log, the saved
// requests, the traffic sessions and the paused breakpoint hits all answer with these, built by the
// three builders below; each record's schema comes from the same field list as its writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/tools/traffic/privacy.h"
#include "mcp/tools/view.h"
#include "models/exchange.h"
#include "models/json_form.h"
#include "models/mcp_types.h"

namespace corvane::models {
struct RequestSummary;
}
namespace corvane::state {
struct RequestCaptureAttribution;
}

namespace corvane::mcp::tools::traffic::types {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;
// The bounded body lives with the redaction that makes it.
using privacy::CapturedBody;
using privacy::CapturedBodyEncoding;

enum class CapturedRequestOrder : uint8_t { NewestFirst, OldestFirst };

}  // namespace corvane::mcp::tools::traffic::types

template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::tools::traffic::types::CapturedRequestOrder> {
  static constexpr std::string_view kName = "CapturedRequestOrder";
  static constexpr std::array<std::string_view, 2> kSpellings = {"newestFirst", "oldestFirst"};
  static constexpr std::string_view kDoc[] = {"Sort direction for captured request summaries."};
  static constexpr std::string_view kNewestDoc[] = {"Most recently captured requests first."};
  static constexpr std::string_view kOldestDoc[] = {"Oldest captured requests first."};
  static constexpr std::array<Lines, 2> kValueDocs = {kNewestDoc, kOldestDoc};
};

namespace corvane::mcp::tools::traffic::types {

struct CapturedHeader {
  std::string name;
  std::string value;

  static constexpr std::string_view kName = "CapturedHeader";
  static constexpr std::string_view kDoc[] = {
      "One HTTP header. A list is used instead of a map to preserve duplicates."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"name"}, self.name);
    visit(Field{"value"}, self.value);
  }
  friend bool operator==(const CapturedHeader&, const CapturedHeader&) = default;
};

inline constexpr std::string_view kSimulatorDoc[] = {
    "The iOS Simulator the client runs in, when it runs in one. Its `id` is what",
    "the `simulatorId` filter field matches."};
inline constexpr std::string_view kFailureDoc[] = {
    "Why a `failed` entry carries no exchange, when Corvane knows. `certificateRejected`",
    "means the client refused Corvane's certificate, so the connection was never",
    "decrypted: install and trust the certificate on that device, or turn SSL",
    "decryption off for that app or host."};

struct CapturedRequestSummary {
  std::string id;
  std::string method;
  std::string url;
  std::optional<uint16_t> status_code;
  std::optional<std::string> content_type;
  std::optional<uint64_t> request_size;
  std::optional<uint64_t> response_size;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> timestamp;
  models::RequestStatus request_status = models::RequestStatus::Pending;
  std::optional<std::string> client;
  std::optional<models::SimulatorDevice> simulator;
  std::optional<std::string> scenario_id;
  std::optional<std::string> scenario_name;
  std::optional<std::string> session_id;
  std::optional<bool> answered_by_origin;
  std::optional<bool> corvane_internal;
  std::optional<std::vector<models::ToolName>> request_tools;
  std::optional<std::vector<models::ToolName>> response_tools;
  std::optional<models::AnsweringRule> answering_rule;
  std::optional<models::RequestFailure> failure;

  static constexpr std::string_view kName = "CapturedRequestSummary";
  static constexpr std::string_view kDoc[] = {
      "Bounded captured-request summary for MCP clients.", "",
      "The compact view keeps `id`, `method`, `url`, `statusCode` and `requestStatus`:",
      "what the exchange was and how it ended, enough to pick the one request worth",
      "fetching with `corvane_requests_getRequest`."};
  static constexpr std::string_view kSessionIdDoc[] = {
      "Capture session open when this request was observed, if any."};
  static constexpr std::string_view kAnsweredByOriginDoc[] = {
      "Whether an upstream origin produced this response. On a fully mocked run every",
      "entry should be `false`."};
  static constexpr std::string_view kInternalDoc[] = {
      "Whether this request targeted Corvane's own HTTP listener (the certificate",
      "server) rather than an application endpoint. Such requests are excluded from",
      "capture session counts."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    constexpr auto kOpt = Write::WhenPresent;
    visit(Field{"id"}, self.id);
    visit(Field{"method"}, self.method);
    visit(Field{"url"}, self.url);
    visit(Field{"statusCode", kOpt, Read::Optional}, self.status_code);
    visit(Field{"contentType", kOpt, Read::Optional}, self.content_type);
    visit(Field{"requestSize", kOpt, Read::Optional}, self.request_size);
    visit(Field{"responseSize", kOpt, Read::Optional}, self.response_size);
    visit(Field{"durationMs", kOpt, Read::Optional}, self.duration_ms);
    visit(Field{"timestamp", kOpt, Read::Optional}, self.timestamp);
    visit(Field{"requestStatus"}, self.request_status);
    visit(Field{"client", kOpt, Read::Optional}, self.client);
    visit(Field{"simulator", kOpt, Read::Optional, kSimulatorDoc}, self.simulator);
    visit(Field{"scenarioId", kOpt, Read::Optional}, self.scenario_id);
    visit(Field{"scenarioName", kOpt, Read::Optional}, self.scenario_name);
    visit(Field{"sessionId", kOpt, Read::Optional, kSessionIdDoc}, self.session_id);
    visit(Field{"answeredByOrigin", kOpt, Read::Optional, kAnsweredByOriginDoc}, self.answered_by_origin);
    visit(Field{"corvaneInternal", kOpt, Read::Optional, kInternalDoc}, self.corvane_internal);
    visit(Field{"requestTools", kOpt, Read::Optional}, self.request_tools);
    visit(Field{"responseTools", kOpt, Read::Optional}, self.response_tools);
    visit(Field{"answeringRule", kOpt, Read::Optional}, self.answering_rule);
    visit(Field{"failure", kOpt, Read::Optional, kFailureDoc}, self.failure);
  }
  friend bool operator==(const CapturedRequestSummary&, const CapturedRequestSummary&) = default;
};

struct CapturedRequest {
  std::string id;
  std::string method;
  std::string url;
  std::vector<CapturedHeader> headers;
  std::optional<CapturedBody> body;
  std::optional<uint64_t> body_size;
  std::string timestamp;
  models::RequestStatus status = models::RequestStatus::Pending;
  std::optional<std::string> client;
  std::optional<models::SimulatorDevice> simulator;
  std::optional<std::string> scenario_id;
  std::optional<std::string> scenario_name;
  std::optional<std::string> remote_address;
  std::optional<std::string> http_version;
  std::vector<models::ToolName> tools;
  std::optional<models::RequestFailure> failure;

  static constexpr std::string_view kName = "CapturedRequest";
  static constexpr std::string_view kDoc[] = {"Captured request details returned to MCP clients."};
  static constexpr std::string_view kSimulatorRefDoc[] = {"See `CapturedRequestSummary::simulator`."};
  static constexpr std::string_view kRequestFailureDoc[] = {
      "Why the request carries no exchange, when Corvane knows. See", "`CapturedRequestSummary::failure`."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    constexpr auto kOpt = Write::WhenPresent;
    visit(Field{"id"}, self.id);
    visit(Field{"method"}, self.method);
    visit(Field{"url"}, self.url);
    visit(Field{"headers"}, self.headers);
    visit(Field{"body", kOpt, Read::Optional}, self.body);
    visit(Field{"bodySize", kOpt, Read::Optional}, self.body_size);
    visit(Field{"timestamp"}, self.timestamp);
    visit(Field{"status"}, self.status);
    visit(Field{"client", kOpt, Read::Optional}, self.client);
    visit(Field{"simulator", kOpt, Read::Optional, kSimulatorRefDoc}, self.simulator);
    visit(Field{"scenarioId", kOpt, Read::Optional}, self.scenario_id);
    visit(Field{"scenarioName", kOpt, Read::Optional}, self.scenario_name);
    visit(Field{"remoteAddress", kOpt, Read::Optional}, self.remote_address);
    visit(Field{"httpVersion", kOpt, Read::Optional}, self.http_version);
    visit(Field{"tools"}, self.tools);
    visit(Field{"failure", kOpt, Read::Optional, kRequestFailureDoc}, self.failure);
  }
  friend bool operator==(const CapturedRequest&, const CapturedRequest&) = default;
};

struct CapturedResponse {
  std::string request_id;
  uint16_t status = 0;
  std::vector<CapturedHeader> headers;
  std::optional<CapturedBody> body;
  std::optional<uint64_t> body_size;
  std::string timestamp;
  int64_t duration_ms = 0;
  std::optional<std::string> remote_address;
  std::optional<std::string> http_version;
  std::vector<models::ToolName> tools;
  std::optional<models::AnsweringRule> answering_rule;

  static constexpr std::string_view kName = "CapturedResponse";
  static constexpr std::string_view kDoc[] = {"Captured response details returned to MCP clients."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    constexpr auto kOpt = Write::WhenPresent;
    visit(Field{"requestId"}, self.request_id);
    visit(Field{"status"}, self.status);
    visit(Field{"headers"}, self.headers);
    visit(Field{"body", kOpt, Read::Optional}, self.body);
    visit(Field{"bodySize", kOpt, Read::Optional}, self.body_size);
    visit(Field{"timestamp"}, self.timestamp);
    visit(Field{"durationMs"}, self.duration_ms);
    visit(Field{"remoteAddress", kOpt, Read::Optional}, self.remote_address);
    visit(Field{"httpVersion", kOpt, Read::Optional}, self.http_version);
    visit(Field{"tools"}, self.tools);
    visit(Field{"answeringRule", kOpt, Read::Optional}, self.answering_rule);
  }
  friend bool operator==(const CapturedResponse&, const CapturedResponse&) = default;
};

struct UnmatchedEndpoint {
  std::string method;
  std::string url_pattern;
  std::optional<std::string> host;
  std::optional<std::string> example_url;
  std::string example_request_id;
  std::optional<uint64_t> count;
  std::optional<std::string> first_seen;
  std::optional<std::string> last_seen;
  std::optional<std::vector<uint16_t>> status_codes;

  static constexpr std::string_view kName = "UnmatchedEndpoint";
  static constexpr std::string_view kDoc[] = {
      "One endpoint that still needs a fixture.", "",
      "The compact view keeps `method`, `urlPattern` and `exampleRequestId`: the pair",
      "that goes straight into `corvane_mapLocal_addRule`, plus the handle for reading",
      "one real exchange behind it."};
  static constexpr std::string_view kUrlPatternDoc[] = {
      "A glob identifying the endpoint, usable as a Map Local `urlPattern`. Variable",
      "path segments and query strings are collapsed to `*`."};
  static constexpr std::string_view kExampleUrlDoc[] = {"One concrete URL that produced this pattern."};
  static constexpr std::string_view kExampleIdDoc[] = {
      "Captured request ID for `corvane_requests_getRequest`."};
  static constexpr std::string_view kCountDoc[] = {
      "How many captured requests collapsed into this endpoint."};
  static constexpr std::string_view kFirstSeenDoc[] = {
      "RFC 3339 timestamp of the earliest matching request."};
  static constexpr std::string_view kLastSeenDoc[] = {"RFC 3339 timestamp of the latest matching request."};
  static constexpr std::string_view kStatusCodesDoc[] = {
      "Distinct response status codes observed, ascending. Empty when no response was", "captured."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    constexpr auto kOpt = Write::WhenPresent;
    visit(Field{"method"}, self.method);
    visit(Field{"urlPattern", Write::Always, Read::Required, kUrlPatternDoc}, self.url_pattern);
    visit(Field{"host", kOpt, Read::Optional}, self.host);
    visit(Field{"exampleUrl", kOpt, Read::Optional, kExampleUrlDoc}, self.example_url);
    visit(Field{"exampleRequestId", Write::Always, Read::Required, kExampleIdDoc}, self.example_request_id);
    visit(Field{"count", kOpt, Read::Optional, kCountDoc}, self.count);
    visit(Field{"firstSeen", kOpt, Read::Optional, kFirstSeenDoc}, self.first_seen);
    visit(Field{"lastSeen", kOpt, Read::Optional, kLastSeenDoc}, self.last_seen);
    visit(Field{"statusCodes", kOpt, Read::Optional, kStatusCodesDoc}, self.status_codes);
  }
  friend bool operator==(const UnmatchedEndpoint&, const UnmatchedEndpoint&) = default;
};

}  // namespace corvane::mcp::tools::traffic::types

namespace corvane::mcp::tools::traffic {

// The list row as an agent sees it. The attribution is used in the full view only (callers pass none
// for compact), and the URL is redacted in both views.
types::CapturedRequestSummary captured_summary(
    models::RequestSummary summary, const std::optional<state::RequestCaptureAttribution>& attribution,
    bool hide_sensitive, McpListView view);
// The facts of a stored exchange's row that the stored listings (saved requests, traffic sessions) show in
// the full view, as the row (a models::RequestSummary) holds them.
template <class Info, class Row>
void stored_row_facts(Info& out, Row& row) {
  out.content_type = std::move(row.content_type);
  out.request_size = row.request_size;
  out.response_size = row.response_size;
  out.duration_ms = row.duration;
  out.timestamp = mcp_time_text(row.timestamp);
  out.client = std::move(row.client);
  out.scenario_id = std::move(row.scenario_id);
  out.scenario_name = std::move(row.scenario_name);
  out.request_tools = std::move(row.request_tools);
  out.response_tools = std::move(row.response_tools);
  out.answering_rule = std::move(row.answering_rule);
}
// The request side with its headers and a body bounded to `body_limit` bytes, redacted as the flag says.
types::CapturedRequest captured_request_from_details(models::RequestDetails details, std::size_t body_limit,
                                                     bool hide_sensitive);
// The response side likewise; none while the exchange has no response.
std::optional<types::CapturedResponse> captured_response_from_details(models::RequestDetails details,
                                                                      std::size_t body_limit,
                                                                      bool hide_sensitive);

// Headers in captured order through the header rule; bytes that are not UTF-8 are shown lossily.
std::vector<types::CapturedHeader> captured_headers(const models::HeaderList& headers, bool hide_sensitive);
// The value of the first header named Content-Type, ASCII case ignored.
std::optional<std::string_view> content_type_of(const models::HeaderList& headers);
// A body as captured_body shows it, from stored bytes.
std::optional<types::CapturedBody> captured_body_of(const std::optional<models::Bytes>& body,
                                                    std::optional<std::string_view> content_type,
                                                    std::size_t body_limit, bool hide_sensitive);
// Captured text as it can be shown: redacted when asked, always valid UTF-8.
std::string shown_url(std::string_view url, bool hide_sensitive);

}  // namespace corvane::mcp::tools::traffic
