// The request breakpoint step: parking a selected request until the user decides.

#include "proxy/pipeline/request_breakpoint.h"

#include <utility>

#include "base/log_url.h"
#include "base/timestamp.h"
#include "http/answers.h"
#include "http/header_utils.h"
#include "models/exchange.h"
#include "proxy/pipeline/log.h"
#include "state/traffic/breakpoints.h"

namespace corvane::proxy::pipeline {
Response cancel_at_breakpoint(ExchangeContext& context, const std::string& request_id, const char* text) {
  models::HttpResponse record;
  record.request_id = request_id;
  record.status = 499;
  record.headers = {{"Content-Type", "text/plain"}};
  record.body = models::to_bytes(text);
  record.timestamp = base::Timestamp::now(context.clock());
  record.response_tools = {models::ToolName::Breakpoint};
  context.capture().emit_response(record);
  return error_response(499, text);
}

boost::asio::awaitable<RequestBreakpointOutcome> check_request_breakpoint(
    ExchangeContext& context, std::string request_id, std::string method, std::string url, HeaderList headers,
    std::optional<SharedBytes> body, std::optional<std::string> client) {
  std::optional<std::string> rule_id = context.should_break(url, method, models::BreakpointPhase::Request);
  if (!rule_id) co_return std::optional<ResumedRequest>();
  logger()->info("Request breakpoint triggered for: {}", base::LogUrl{url});
  context.track_request_breakpoint_rule(request_id, *rule_id);

  // Every argument is named before the wait (g++ 12 mishandles temporaries in a co_await operand).
  std::optional<models::Bytes> shown_body;
  if (body) shown_body = models::to_bytes(body->view());
  HeaderList shown_headers = recorded_header_pairs(headers);
  std::optional<std::uint16_t> no_status;
  auto decision = co_await context.wait_for_breakpoint(*rule_id, request_id, method, url,
                                                       std::move(shown_headers), std::move(shown_body),
                                                       no_status, models::BreakpointPhase::Request);

  if (!decision || !decision->continue_request) {
    // A wait that ended without a decision was logged by the pending breakpoints.
    if (decision) logger()->info("Request breakpoint cancelled by user: {}", base::LogUrl{url});
    context.clear_request_breakpoint_rule(request_id);
    co_return std::unexpected(cancel_at_breakpoint(context, request_id, kRequestCancelledByBreakpoint));
  }

  // Every edit field present replaces what was paused, whether or not it differs.
  const bool modified = decision->url || decision->headers || decision->body;
  ResumedRequest resumed;
  resumed.url = decision->url ? std::move(*decision->url) : std::move(url);
  resumed.headers = decision->headers ? std::move(*decision->headers) : std::move(headers);
  resumed.body = std::move(body);
  if (decision->body) {
    resumed.body.emplace(std::string(decision->body->begin(), decision->body->end()));
    update_content_length(resumed.headers, resumed.body->size());
  }

  auto attribution = context.request_scenario_attribution(request_id);
  models::HttpRequest record;
  record.id = request_id;
  record.method = std::move(method);
  record.url = resumed.url;
  record.headers = recorded_header_pairs(resumed.headers);
  if (resumed.body) record.body = models::to_bytes(resumed.body->view());
  record.timestamp = base::Timestamp::now(context.clock());
  record.status = models::RequestStatus::Pending;
  record.client = std::move(client);
  record.scenario_id = std::move(attribution.scenario_id);
  record.scenario_name = std::move(attribution.scenario_name);
  if (modified) {
    context.capture().emit_request_with_tools(record, {models::ToolName::Breakpoint}, {});
  } else {
    context.capture().emit_request(record);
  }
  co_return std::optional<ResumedRequest>(std::move(resumed));
}

}  // namespace corvane::proxy::pipeline
