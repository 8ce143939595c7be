#pragma once
// The exchange from the body decision to the client's answer, shared by the plain proxy port and
// intercepted TLS: hold the body when a rule needs it whole, record the request, run the request
// rules, then forward (at most one resend, on a fresh connection, of a request the origin refused
// unprocessed or that met a stale pooled connection), hand a 101 to the upgrade tunnels, stream
// the answer with a capture copy, or collect it for the response breakpoint and scripts. What
// differs between the two paths is the route the caller passes in.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/headers.h"
#include "proxy/pipeline/exchange.h"
#include "proxy/request.h"
#include "rules/client_target.h"

namespace spdlog {
class logger;
}

namespace corvane::base {
class LogSpan;
}

namespace corvane::proxy {
struct ProxyServices;
}

namespace corvane::proxy::pipeline {

class ExchangeContext;

struct ExchangeRoute {
  // Where the flow's own lines go.
  spdlog::logger* logger = nullptr;
  // The request's debug span, if it has one: its fields go in front of the flow's debug lines and
  // of the upstream acquisition's.
  const base::LogSpan* span = nullptr;
  // Names of the bodies in the collect lines ("request" / "MITM request").
  std::string_view request_label = "request";
  std::string_view response_label = "response";
  // The upstream connection is TLS whatever the current URL says (intercepted traffic); otherwise
  // only a rewritten https URL goes over TLS.
  bool always_tls = false;
  // Every exchange goes upstream over HTTP/1.1; otherwise only one that may upgrade does.
  bool always_http1 = true;
  // The proxy's own end of the client connection: a request addressed there is refused. None when
  // the client did not reach the proxy port directly.
  std::optional<boost::asio::ip::tcp::endpoint> local_addr;
  // The :protocol of an HTTP/2 extended CONNECT, carried upstream as an HTTP/1.1 upgrade.
  std::optional<std::string> ext_connect_protocol;
  // The client's writer spells the answer's names as the origin did (an intercepted HTTP/1.1
  // client): the origin's answer carries its record of them to the client's answer.
  bool keeps_answer_case = false;
  // The lines that name the path: "{}" the client URL; then host and port, the failure.
  const char* empty_host_line = "Empty hostname for HTTP request: {}";
  const char* stale_retry_line = "Pooled connection to {}:{} was stale ({}), retrying on fresh connection";
};

// The requesting client as block rules that target a client see it: the peer's address (an
// IPv4-mapped IPv6 address as IPv4) and the application's name.
rules::ClientContext client_context_for(const boost::asio::ip::tcp::endpoint& client_addr,
                                        std::optional<std::string> app_name);

// An HTTP/1.1 upgrade request: a GET whose body is already over, with an Upgrade header and the
// token "upgrade" in its Connection header.
bool asks_for_upgrade(std::string_view method, const BodyStream& body, const HeaderList& headers);

// Runs the exchange whose admission filled `ex` (who asked, id, method, target path, grouped header
// list, upgrade hand-over, host, port and client URL) with the client's `body`, and gives the
// client's answer. A failure after the request was recorded is stored with the answer sent.
boost::asio::awaitable<ServiceResult> run_exchange(ExchangeContext& context, const ProxyServices& services,
                                                   Exchange& ex, ProxyBody body, const ExchangeRoute& route);

}  // namespace corvane::proxy::pipeline
