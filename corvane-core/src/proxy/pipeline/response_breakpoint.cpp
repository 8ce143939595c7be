// The response breakpoint step: parking a collected answer until the user decides.

#include "proxy/pipeline/response_breakpoint.h"

#include <utility>

#include "base/log_url.h"
#include "http/header_utils.h"
#include "proxy/decompress.h"
#include "proxy/pipeline/log.h"
#include "proxy/pipeline/request_breakpoint.h"
#include "proxy/pipeline/timing.h"
#include "state/traffic/breakpoints.h"

namespace corvane::proxy::pipeline {
namespace {

// Statuses a resumed answer may take: an interim 1xx would leave the client waiting for the final
// answer, and a fourth digit cannot be written on a status line.
bool applicable_status(std::uint16_t status) {
  return status >= 200 && status <= 999;
}

}  // namespace

boost::asio::awaitable<ResponseBreakpointOutcome> check_response_breakpoint(
    ExchangeContext& context, std::string request_id, std::string method, std::string url, HeaderList headers,
    std::optional<SharedBytes> body, std::uint16_t status) {
  std::optional<std::string> rule_id = context.should_break(url, method, models::BreakpointPhase::Response);
  if (!rule_id) rule_id = context.get_tracked_response_breakpoint_rule(request_id);
  // The exchange is at its response now; nothing later looks the rule up again.
  context.clear_request_breakpoint_rule(request_id);
  if (!rule_id) co_return std::optional<ResumedResponse>();
  logger()->info("Response breakpoint triggered for: {}", base::LogUrl{url});

  // Decoded once: the same bytes are shown in the pause and recorded when the body is not edited.
  std::optional<std::string> decoded;
  if (body) {
    const auto coding = decompress::get_content_encoding(headers);
    const auto start = context.clock().monotonic_now();
    decoded = decompress::decompress_body(body->view(), coding);
    record_decompress_ms(context, request_id, duration_ms(context.clock().monotonic_now() - start));
  }

  // Every argument is named before the wait (g++ 12 mishandles temporaries in a co_await operand).
  HeaderList shown_headers = recorded_header_pairs(headers);
  std::optional<models::Bytes> shown_body;
  if (decoded) shown_body.emplace(decoded->begin(), decoded->end());
  std::optional<std::uint16_t> shown_status = status;
  const auto pause_start = context.clock().monotonic_now();
  auto decision = co_await context.wait_for_breakpoint(*rule_id, request_id, method, url,
                                                       std::move(shown_headers), std::move(shown_body),
                                                       shown_status, models::BreakpointPhase::Response);
  record_breakpoint_ms(context, request_id, pause_start);

  if (!decision || !decision->continue_request) {
    if (decision) logger()->info("Response breakpoint cancelled by user: {}", base::LogUrl{url});
    co_return std::unexpected(cancel_at_breakpoint(context, request_id, kResponseCancelledByBreakpoint));
  }

  ResumedResponse resumed;
  resumed.modified = decision->headers || decision->status_code || decision->body;
  resumed.status =
      decision->status_code && applicable_status(*decision->status_code) ? *decision->status_code : status;
  resumed.headers = decision->headers ? std::move(*decision->headers) : std::move(headers);
  if (decision->body) {
    // The pause showed the body decoded, so the edit is sent as plain bytes.
    resumed.body.emplace(std::string(decision->body->begin(), decision->body->end()));
    update_content_length(resumed.headers, resumed.body->size());
    remove_encoding_headers(resumed.headers);
    resumed.recorded_body = resumed.body;
  } else {
    resumed.body = std::move(body);
    if (decoded) resumed.recorded_body.emplace(std::move(*decoded));
  }
  if (resumed.modified) resumed.response_tools.push_back(models::ToolName::Breakpoint);
  co_return std::optional<ResumedResponse>(std::move(resumed));
}

}  // namespace corvane::proxy::pipeline
