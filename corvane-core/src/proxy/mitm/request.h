#pragma once
// One request of an intercepted CONNECT tunnel, decrypted: it runs through the same exchange flow
// as plain traffic, recorded and matched under "https://" + the CONNECT host + its path (never the
// CONNECT port), and always goes to the origin over TLS.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "proxy/client_info.h"
#include "proxy/request.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy {
struct ProxyServices;
}

namespace corvane::proxy::mitm {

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
