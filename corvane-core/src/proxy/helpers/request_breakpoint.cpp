#include "proxy/helpers/request_breakpoint.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "base/log_url.h"
#include "base/timestamp.h"
#include "models/exchange.h"
#include "proxy/helpers/header_utils.h"
#include "proxy/helpers/response.h"
#include "state/app_state.h"
#include "state/breakpoint_types.h"

namespace corvane::proxy::helpers {
Response cancel_at_breakpoint(state::AppState& state, const std::string& request_id, const char* text) {
  models::HttpResponse record;
  record.request_id = request_id;
  record.status = 499;
  record.headers = {{"Content-Type", "text/plain"}};
  record.body = models::to_bytes(text);
  record.timestamp = base::Timestamp::now(state.clock());
  record.response_tools = {models::ToolName::Breakpoint};
  state.emit_response(record);
  return error_response(499, text);
}

boost::asio::awaitable<RequestBreakpointOutcome> check_request_breakpoint(
    state::AppState& state, std::string request_id, std::string method, std::string url, HeaderList headers,
    std::optional<SharedBytes> body, std::optional<std::string> client) {
  std::optional<std::string> rule_id = state.should_break(url, method, models::BreakpointPhase::Request);
  if (!rule_id) co_return std::optional<ResumedRequest>();
  spdlog::info("Request breakpoint triggered for: {}", base::LogUrl{url});
  state.track_request_breakpoint_rule(request_id, *rule_id);

  // Every argument is named before the wait (g++ 12 mishandles temporaries in a co_await operand).
  std::optional<models::Bytes> shown_body;
  if (body) shown_body = models::to_bytes(body->view());
  HeaderList shown_headers = headers;
  std::optional<std::uint16_t> no_status;
  auto decision =
      co_await state.wait_for_breakpoint(*rule_id, request_id, method, url, std::move(shown_headers),
                                         std::move(shown_body), no_status, models::BreakpointPhase::Request);

  if (!decision || !decision->continue_request) {
    // A wait that ended without a decision was logged by the pending breakpoints.
    if (decision) spdlog::info("Request breakpoint cancelled by user: {}", base::LogUrl{url});
    state.clear_request_breakpoint_rule(request_id);
    co_return std::unexpected(cancel_at_breakpoint(state, request_id, kRequestCancelledByBreakpoint));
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

  auto attribution = state.request_scenario_attribution(request_id);
  models::HttpRequest record;
  record.id = request_id;
  record.method = std::move(method);
  record.url = resumed.url;
  record.headers = resumed.headers;
  if (resumed.body) record.body = models::to_bytes(resumed.body->view());
  record.timestamp = base::Timestamp::now(state.clock());
  record.status = models::RequestStatus::Pending;
  record.client = std::move(client);
  record.scenario_id = std::move(attribution.scenario_id);
  record.scenario_name = std::move(attribution.scenario_name);
  if (modified) {
    state.emit_request_with_tools(record, {models::ToolName::Breakpoint}, {});
  } else {
    state.emit_request(record);
  }
  co_return std::optional<ResumedRequest>(std::move(resumed));
}

}  // namespace corvane::proxy::helpers
