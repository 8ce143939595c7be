#pragma once
// Whether an origin's answer is streamed to the client or collected whole first (so a response
// breakpoint can pause it or response scripts can rewrite it), and the answer built from a
// collected body.

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/body.h"
#include "http/response.h"
#include "proxy/pipeline/context.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

// True when a response breakpoint may pause the answer (by URL, or through the rule that paused
// the request), or when a response script matches and the announced length is unknown or within
// BodyLimits::script_bytes. `content_length` is the answer's Content-Length as
// response_content_length reads it.
bool response_requires_buffering(ExchangeContext& context, std::string_view request_id,
                                 std::string_view method, std::string_view url,
                                 std::optional<std::uint64_t> content_length);

// The client's answer for a collected (possibly edited) response: hop-by-hop headers and those
// Connection names dropped, invalid pairs skipped, and exactly `body` (no bytes when absent). The
// header list must already describe the body; the connection frames it by the body's own size.
Response build_client_response(std::uint16_t status, const HeaderList& headers,
                               std::optional<SharedBytes> body);

}  // namespace corvane::proxy::pipeline
