#pragma once
// When a request that failed may go once more on a fresh connection: the proxy path and the replay
// ask the same questions.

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

// Whether a failed send goes once more on a fresh connection. A request the origin never processed
// may, whatever its method; else only an idempotent one that failed on a reused pooled connection
// gone stale. The caller also needs the body again: held whole, or empty.
bool may_resend(const TransportError& failure, std::string_view method, bool reused, bool http2);

}  // namespace corvane::proxy::upstream
