#pragma once
// A request of a decrypted connection as the serving layer hands it over, the handler that answers
// it, and the answer the engine gives: one request of an intercepted CONNECT tunnel runs through the
// same exchange flow as plain traffic, recorded and matched under "https://" + the CONNECT host +
// its path (never the CONNECT port), and always goes to the origin over TLS. The head is the plain
// path's own (`http1::RequestHead`), so the exchange steps serve both.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proxy/clients/client_info.h"
#include "proxy/request.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy {
struct ProxyServices;
}

namespace corvane::proxy::mitm {

struct InterceptedRequest {
  // version 10 or 11 over HTTP/1.1, 20 over HTTP/2. Over HTTP/2 the target is :path (:authority for
  // a CONNECT without :protocol) and the header names are lower case; over HTTP/1.1 every header
  // name keeps the case the client wrote it in.
  http1::RequestHead head;
  // Never null. Empty for an HTTP/2 extended CONNECT, whose stream's bytes belong to the tunnel.
  ProxyBody body;
  // Present when the request may take its connection (HTTP/1.1 Upgrade or CONNECT) or its stream
  // (HTTP/2 extended CONNECT) over; it resolves once an answer that upgrades has been sent: a 101,
  // a 2xx to a CONNECT. Dropping it leaves an upgrading answer without a tunnel: the connection is
  // closed, or the stream reset.
  std::optional<PendingUpgrade> upgrade;
  // The :protocol of an HTTP/2 extended CONNECT, byte for byte.
  std::optional<std::string> protocol;
  // :authority over HTTP/2; empty over HTTP/1.1, whose Host stays among the headers.
  std::string authority;
};

// Answers one request: a response with a streaming body, or a ProxyServiceError, which resets the
// HTTP/2 stream or ends the HTTP/1.1 connection without an answer.
using InterceptedRequestHandler = std::function<boost::asio::awaitable<ServiceResult>(InterceptedRequest)>;

// Serves `request` as the serving layer of the tunnel hands it over: over HTTP/1.1 the head as
// received, with the upgrade hand-over of a request that may take the connection; over HTTP/2 the
// head with version 20 and, for an extended CONNECT, the method CONNECT, its
// `extended_connect_protocol` and the stream's hand-over. `host` and `port` are the CONNECT
// request's; `client_info` may be null. Gives the client's answer, or a ProxyServiceError that
// drops the stream (HTTP/2) or the connection (HTTP/1.1).
boost::asio::awaitable<ServiceResult> handle_https_request(
    ProxyRequest request, std::shared_ptr<state::AppState> state, std::string host, std::uint16_t port,
    boost::asio::ip::tcp::endpoint client_addr, std::shared_ptr<const client_info::ClientInfo> client_info);

// The same over services the caller built once (make_proxy_services), for a tunnel that serves
// many requests, or a test that dials and trusts origins of its own.
boost::asio::awaitable<ServiceResult> handle_https_request(
    ProxyRequest request, std::shared_ptr<const ProxyServices> services, std::string host, std::uint16_t port,
    boost::asio::ip::tcp::endpoint client_addr, std::shared_ptr<const client_info::ClientInfo> client_info);

}  // namespace corvane::proxy::mitm
