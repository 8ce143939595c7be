#pragma once
// When a request that failed on a reused pooled connection may go once more on a fresh one: the
// proxy path and the replay ask the same two questions.

#include <string_view>

#include "http/body.h"

namespace corvane::proxy::upstream {

// The idempotent standard methods, written as they are (a lower-case "get" is another method).
bool is_retry_safe_method(std::string_view method);

// A send that failed because the connection's request channel was closed: the one failure a
// stale pooled connection shows, and the only one worth a second attempt. On HTTP/2 every failure
// but one the request itself caused counts. A TLS origin that closed without close_notify shows
// what a clear-text one shows as the end of stream.
bool is_stale_channel(const TransportError& failure, bool http2);

}  // namespace corvane::proxy::upstream
