#pragma once
// The request breakpoint step: a request that a breakpoint rule selects is parked with the pending
// breakpoints until the user resumes it (possibly edited) or cancels it, which the client sees as
// a 499 answer.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "http/body.h"
#include "http/headers.h"
#include "http/response.h"
#include "proxy/pipeline/context.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

inline constexpr const char* kRequestCancelledByBreakpoint = "Request cancelled by breakpoint";

// What a resumed request goes on with; the caller replaces its URL, header list and body with these
// even when nothing was edited. A breakpoint never changes the method.
struct ResumedRequest {
  std::string url;
  HeaderList headers;
  std::optional<SharedBytes> body;
};

// The answer that ends the exchange (the 499 of a cancel), or: nothing when no breakpoint applied,
// a ResumedRequest when the request was paused and let go on.
using RequestBreakpointOutcome = std::expected<std::optional<ResumedRequest>, Response>;

// Stores the 499 record of a breakpoint cancel (content-type text/plain, `text` as body, tool
// "breakpoint") as the exchange's response and returns the matching plain-text answer.
Response cancel_at_breakpoint(ExchangeContext& context, const std::string& request_id, const char* text);

// `body` is the buffered request body as received (still in its content coding); `client` is the
// client name stored with the request. A resumed request is stored again as pending, tagged
// "breakpoint" when the user edited its URL, headers or body; its breakpoint rule stays tracked for
// the response step. The step does not time its pause: the caller records it with
// record_breakpoint_ms whatever the outcome.
boost::asio::awaitable<RequestBreakpointOutcome> check_request_breakpoint(
    ExchangeContext& context, std::string request_id, std::string method, std::string url, HeaderList headers,
    std::optional<SharedBytes> body, std::optional<std::string> client);

}  // namespace corvane::proxy::pipeline
