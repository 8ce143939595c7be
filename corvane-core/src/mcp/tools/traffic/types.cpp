// The records that describe captured exchanges to agents.

#include "mcp/tools/traffic/types.h"

#include <utility>

#include "base/ascii.h"
#include "base/unicode.h"
#include "models/mcp_types.h"
#include "models/request_summary.h"
#include "state/traffic/capture_sessions.h"

namespace corvane::mcp::tools::traffic {

namespace {

// Captured bytes go into a JSON answer: one header that is not UTF-8 (a Latin-1 cookie) must not
// turn the whole answer into a serialisation failure.
std::string shown_text(std::string text) {
  base::make_valid_utf8(text);
  return text;
}

std::optional<std::string> shown_text(std::optional<std::string> text) {
  if (text) base::make_valid_utf8(*text);
  return text;
}

// The store keeps a live record "pending" for good once answered; an agent is told how the exchange
// ended, in the list and in the record alike, as the rows of saved requests and traffic sessions are.
// A failed exchange stays failed whatever response was recorded for it.
models::RequestStatus shown_status(models::RequestStatus stored, bool answered) {
  return stored == models::RequestStatus::Pending && answered ? models::RequestStatus::Completed : stored;
}

}  // namespace

std::string shown_url(std::string_view url, bool hide_sensitive) {
  return shown_text(privacy::maybe_redact_url(url, hide_sensitive));
}

std::vector<types::CapturedHeader> captured_headers(const models::HeaderList& headers, bool hide_sensitive) {
  std::vector<types::CapturedHeader> out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers)
    out.push_back({shown_text(name), shown_text(privacy::redact_header_value(name, value, hide_sensitive))});
  return out;
}

std::optional<std::string_view> content_type_of(const models::HeaderList& headers) {
  for (const auto& [name, value] : headers)
    if (base::equals_ignore_ascii_case(name, "content-type")) return value;
  return std::nullopt;
}

std::optional<types::CapturedBody> captured_body_of(const std::optional<models::Bytes>& body,
                                                    std::optional<std::string_view> content_type,
                                                    std::size_t body_limit, bool hide_sensitive) {
  std::optional<std::string_view> bytes;
  if (body) bytes = models::as_text(*body);
  return privacy::captured_body(bytes, content_type, body_limit, hide_sensitive);
}

types::CapturedRequestSummary captured_summary(
    models::RequestSummary summary, const std::optional<state::RequestCaptureAttribution>& attribution,
    bool hide_sensitive, McpListView view) {
  types::CapturedRequestSummary out;
  out.id = std::move(summary.id);
  out.method = shown_text(std::move(summary.method));
  out.url = shown_url(summary.url, hide_sensitive);
  out.status_code = summary.status;
  out.request_status = shown_status(summary.request_status, summary.status.has_value());
  if (view == McpListView::Compact) return out;

  out.content_type = shown_text(std::move(summary.content_type));
  out.request_size = summary.request_size;
  out.response_size = summary.response_size;
  out.duration_ms = summary.duration;
  out.timestamp = mcp_time_text(summary.timestamp);
  out.client = shown_text(std::move(summary.client));
  out.simulator = std::move(summary.simulator);
  out.scenario_id = std::move(summary.scenario_id);
  out.scenario_name = std::move(summary.scenario_name);
  const state::RequestCaptureAttribution seen = attribution.value_or(state::RequestCaptureAttribution{});
  out.session_id = seen.session_id;
  out.answered_by_origin = seen.answered_by_origin;
  out.corvane_internal = seen.internal;
  out.request_tools = std::move(summary.request_tools);
  out.response_tools = std::move(summary.response_tools);
  out.answering_rule = std::move(summary.answering_rule);
  out.failure = summary.failure;
  return out;
}

types::CapturedRequest captured_request_from_details(models::RequestDetails details, std::size_t body_limit,
                                                     bool hide_sensitive) {
  models::HttpRequest& request = details.request;
  types::CapturedRequest out;
  out.id = std::move(request.id);
  out.method = shown_text(std::move(request.method));
  out.url = shown_url(request.url, hide_sensitive);
  out.headers = captured_headers(request.headers, hide_sensitive);
  out.body = captured_body_of(request.body, content_type_of(request.headers), body_limit, hide_sensitive);
  // A body the store's budget cut shows less than the whole body, however much of it fits here.
  if (out.body && details.request_body_truncated) out.body->truncated = true;
  if (request.body) out.body_size = request.body->size();
  out.timestamp = mcp_time_text(request.timestamp);
  out.status = shown_status(request.status, details.response.has_value());
  out.client = shown_text(std::move(request.client));
  out.simulator = std::move(request.simulator);
  out.scenario_id = std::move(request.scenario_id);
  out.scenario_name = std::move(request.scenario_name);
  out.remote_address = std::move(details.meta.remote_address);
  out.http_version = std::move(details.meta.http_version);
  out.tools = std::move(details.meta.request_tools);
  out.failure = details.meta.failure;
  return out;
}

std::optional<types::CapturedResponse> captured_response_from_details(models::RequestDetails details,
                                                                      std::size_t body_limit,
                                                                      bool hide_sensitive) {
  if (!details.response) return std::nullopt;
  models::HttpResponse& response = *details.response;
  types::CapturedResponse out;
  out.request_id = std::move(response.request_id);
  out.status = response.status;
  out.headers = captured_headers(response.headers, hide_sensitive);
  out.body = captured_body_of(response.body, content_type_of(response.headers), body_limit, hide_sensitive);
  if (out.body && details.response_body_truncated) out.body->truncated = true;
  if (details.response_body_size) {
    out.body_size = details.response_body_size;
  } else if (response.body) {
    out.body_size = response.body->size();
  }
  out.timestamp = mcp_time_text(response.timestamp);
  out.duration_ms = mcp_millis_between(details.request.timestamp, response.timestamp);
  out.remote_address = std::move(details.meta.remote_address);
  out.http_version = std::move(details.meta.http_version);
  out.tools = std::move(details.meta.response_tools);
  out.answering_rule = std::move(details.meta.answering_rule);
  return out;
}

}  // namespace corvane::mcp::tools::traffic
