// The body of the IPC command "repeat_request".

#include "commands/repeat.h"

#include <spdlog/spdlog.h>

#include "base/log_url.h"
#include "proxy/server/proxy_services.h"
#include "state/app_state_part.h"

namespace corvane::commands::repeat {

// Runs one replay and flattens its outcome into a single response, with success or failure told by
// the fields. The request is logged, sent through upstream services built for this call, and its
// result converted here. A failure fills only the id and the error, so the status stays 0 and the
// headers and body stay empty.
RepeatResponse to_response(
    std::expected<corvane::proxy::repeat::RepeatOutcome, corvane::proxy::repeat::RepeatFailure> result) {
  RepeatResponse out;
  if (!result) {
    out.request_id = result.error().request_id.value_or("");
    out.error = std::move(result.error().message);
    return out;
  }
  out.success = true;
  out.request_id = std::move(result->request_id);
  out.status = result->status;
  out.status_text = std::move(result->status_text);
  out.headers = std::move(result->headers);
  out.body = std::move(result->body);
  out.duration_ms = result->duration_ms;
  return out;
}

boost::asio::awaitable<RepeatResponse> repeat_request(std::shared_ptr<state::AppState> state,
                                                      models::RepeatRequest request,
                                                      corvane::proxy::repeat::RepeatLimits limits) {
  // Logged first, because the request is moved into the replay below.
  spdlog::info("Repeating request: {} {}", base::LogText{request.method}, base::LogUrl{request.url});
  // The proxy's own upstream layer over the state's pool and connect permits.
  const auto services = corvane::proxy::make_proxy_services(state, corvane::proxy::process_os_lookup());
  auto replay =
      corvane::proxy::repeat::execute_repeat_request(state, *services->upstream, std::move(request), limits);
  // The services stay in this coroutine's frame, so the upstream lent to the replay lives until it
  // ends.
  auto result = co_await std::move(replay);
  // Has to precede to_response, which moves the message out.
  if (!result) spdlog::error("Failed to repeat request: {}", result.error().message);
  co_return to_response(std::move(result));
}

}  // namespace corvane::commands::repeat
