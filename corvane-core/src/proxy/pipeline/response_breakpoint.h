#pragma once
// The response breakpoint step: a collected answer that a breakpoint rule selects (by URL, or
// through the rule that paused its request) is shown decoded and parked until the user resumes it
// (possibly edited) or cancels it, which the client sees as a 499 answer.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "http/body.h"
#include "http/headers.h"
#include "http/response.h"
#include "models/exchange.h"
#include "proxy/pipeline/context.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

inline constexpr const char* kResponseCancelledByBreakpoint = "Response cancelled by breakpoint";

// What a resumed response goes on with. The caller sends `status`, `headers` and `body`, and
// records `recorded_body` with `response_tools` (["breakpoint"] when modified).
struct ResumedResponse {
  HeaderList headers;
  std::vector<models::ToolName> response_tools;
  // The edited body, else the body decoded for display; absent without a body.
  std::optional<SharedBytes> recorded_body;
  std::optional<SharedBytes> body;
  std::uint16_t status = 200;
  // The decision carried a header list, a status or a body.
  bool modified = false;
};

// The 499 answer of a cancel, or: nothing when no breakpoint applied, a ResumedResponse when the
// answer was paused and let go on.
using ResponseBreakpointOutcome = std::expected<std::optional<ResumedResponse>, Response>;

// `headers`, `body` and `status` are the origin's answer as received (the body still in its content
// coding). The request's tracked breakpoint rule is forgotten in every outcome. Records the display
// decoding as decompressMs and the pause as breakpointMs. An edited body is sent without content
// or transfer coding headers and with its own Content-Length; an edited status outside 200-999 is
// not applied (an interim or out-of-range status would break the message's framing).
boost::asio::awaitable<ResponseBreakpointOutcome> check_response_breakpoint(
    ExchangeContext& context, std::string request_id, std::string method, std::string url, HeaderList headers,
    std::optional<SharedBytes> body, std::uint16_t status);

}  // namespace corvane::proxy::pipeline
