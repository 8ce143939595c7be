#pragma once
// The HTTP/1.1 and HTTP/2 clients behind UpstreamSender, over a plain or TLS stream. Only the
// connection code of this folder includes this header.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/limits.h"
#include "http/body.h"
#include "proxy/byte_stream.h"
#include "proxy/upstream/pool.h"

namespace corvane::proxy::upstream {

using TcpStream = boost::asio::ip::tcp::socket;
// A TLS connection after its handshake (proxy/tls_byte_stream.h), a TCP connection beneath.
using TlsStream = ByteStream;

// Both clients fail a request whose answer head is not complete `head_timeout` after the request
// was written, with the same timeout error.
using HeadTimeout = std::chrono::steady_clock::duration;

// An HTTP/1.1 client; header names go out as the request's record of the client's spelling gives
// them, else Title-Case. Sets up nothing on the wire:
// the first bytes go out with the first request.
std::shared_ptr<pool::SenderChannel> make_http1_channel(
    TcpStream stream, std::string label, HeadTimeout head_timeout = base::kUpstreamLimits.head_timeout);
std::shared_ptr<pool::SenderChannel> make_http1_channel(
    TlsStream stream, std::string label, HeadTimeout head_timeout = base::kUpstreamLimits.head_timeout);

// An HTTP/2 client session: the preface and the client's SETTINGS are queued, and the session is
// driven by tasks of its own until the origin closes it or no handle and no stream remain. A stream
// whose answer head is late is cancelled; the session goes on. With `session_loop` given, the
// socket moves there first and the session does all its work (reads, writes, TLS records, frames,
// timers) on that loop; without it, on the loop the socket was dialled on.
std::expected<std::shared_ptr<pool::SenderChannel>, std::string> make_http2_channel(
    TlsStream stream, std::string label, HeadTimeout head_timeout = base::kUpstreamLimits.head_timeout,
    std::optional<boost::asio::any_io_executor> session_loop = std::nullopt);

// How a connection's end is logged: debug for the ordinary ends (closed before a message was
// complete, cancelled, channel closed), warn for the rest.
void log_driver_termination(std::string_view label, const TransportError& error);

}  // namespace corvane::proxy::upstream
