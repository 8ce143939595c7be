#pragma once
// The HTTP/2 server side of a decrypted connection, on libnghttp2: every stream's request runs as
// its own coroutine on the connection's strand and is answered by the handler.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "base/limits.h"
#include "http/body.h"
#include "proxy/byte_stream.h"
#include "proxy/mitm/request.h"
#include "proxy/server/cancellation.h"

namespace corvane::proxy::mitm {

// The server's settings and bounds.
struct Http2ServerLimits {
  std::uint32_t max_concurrent_streams = 200;
  std::uint32_t initial_window_bytes = 1'048'576;    // each stream's receive window
  std::int32_t connection_window_bytes = 1'048'576;  // the connection's receive window
  std::uint32_t max_frame_bytes = 16'384;
  // Enforced on every header block received, as it is decoded.
  std::uint32_t max_header_list_bytes = base::kClientLimits.http2_header_list_bytes;
  // Answer bytes a stream holds for the client; past this its body is not read (the data source
  // defers), so a slow client slows the origin instead of filling memory. While the process's send
  // budget (base/send_budget.h) is spent, a stream takes on more only once it holds none.
  std::size_t send_buffer_bytes = 409'600;
  // Error resets the server sends on one connection; the one after the last ends the connection
  // with GOAWAY (ENHANCE_YOUR_CALM).
  std::uint64_t max_local_resets = 1'024;
};
inline constexpr Http2ServerLimits kHttp2ServerLimits{};

// How long a connection may stay silent: before its preface and SETTINGS, and with no stream open.
// Either ends it with GOAWAY, as a clean end. A request body read that brings nothing for
// `body_read_timeout` fails with a timeout and ends that stream only, as on the plain path.
struct Http2Deadlines {
  std::chrono::steady_clock::duration preface_timeout = base::kTunnelLimits.http2_preface_timeout;
  std::chrono::steady_clock::duration idle_timeout = base::kTunnelLimits.http2_idle_timeout;
  std::chrono::steady_clock::duration body_read_timeout = base::kBodyLimits.idle_read_timeout;
};

// What a connection did, for the tests and the benchmarks; each counter only grows.
struct Http2ServerCounters {
  std::atomic<std::size_t> peak_stream_send_buffer_bytes{0};
  std::atomic<std::uint64_t> local_resets{0};
  std::atomic<std::uint64_t> streams{0};
};

using ServeResult = std::expected<void, TransportError>;

// Serves until the connection ends: success when it ended cleanly (GOAWAY from either side, or the
// client closed with no stream open). A cancel of `shutdown` sends GOAWAY and lets the streams
// already accepted run to their end. `counters` may be null.
boost::asio::awaitable<ServeResult> serve_http2(ByteStream stream, InterceptedRequestHandler handler,
                                                CancellationToken shutdown,
                                                std::shared_ptr<Http2ServerCounters> counters = nullptr,
                                                Http2Deadlines deadlines = {});

}  // namespace corvane::proxy::mitm
