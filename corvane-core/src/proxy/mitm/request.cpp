// One decrypted request of an intercepted tunnel, run through the shared exchange flow.

#include "proxy/mitm/request.h"

#include <spdlog/spdlog.h>

#include "base/log_span.h"
#include "base/log_url.h"
#include "base/logging.h"
#include "proxy/host.h"
#include "proxy/mitm/log.h"
#include "proxy/pipeline/context.h"
#include "proxy/pipeline/exchange.h"
#include "proxy/pipeline/flow.h"
#include "proxy/server/proxy_services.h"
#include "proxy/upstream/forward.h"
#include "state/app_state_part.h"

namespace corvane::proxy::mitm {

namespace asio = boost::asio;

namespace {

// The target's path with its query; "/" for a target that carries none (authority or asterisk form).
std::string client_path(std::string_view target) {
  const std::string_view path = split_request_target(target).path_and_query;
  if (path.empty() || path.front() != '/') return "/";
  return std::string(path);
}

}  // namespace

asio::awaitable<ServiceResult> handle_https_request(
    ProxyRequest request, std::shared_ptr<state::AppState> state, std::string host, std::uint16_t port,
    asio::ip::tcp::endpoint client_addr, std::shared_ptr<const client_info::ClientInfo> client_info) {
  auto services = make_proxy_services(std::move(state), process_os_lookup());
  co_return co_await handle_https_request(std::move(request), std::move(services), std::move(host), port,
                                          client_addr, std::move(client_info));
}

asio::awaitable<ServiceResult> handle_https_request(
    ProxyRequest request, std::shared_ptr<const ProxyServices> services, std::string host, std::uint16_t port,
    asio::ip::tcp::endpoint client_addr, std::shared_ptr<const client_info::ClientInfo> client_info) {
  // The request's span: its fields lead every debug line of the exchange, as long as it runs.
  const base::LogSpan span(*logger(), nullptr, "proxy.mitm_request", base::LogField{"host", host},
                           base::LogField{"port", port}, base::LogField{"method", request.head.method});
  pipeline::AppStateContext context(*services->state);
  pipeline::Exchange ex;
  if (client_info) {
    ex.app_name = client_info->display_name;
    ex.simulator = client_info->simulator;
  }
  ex.client = pipeline::client_context_for(client_addr, ex.app_name);
  ex.id = context.capture().next_request_id();
  ex.method = request.head.method;
  ex.target = request.head.target;
  ex.target_path = client_path(ex.target);
  // The tunnel's port stays in the URL when it is not 443, as the plain path keeps its port: a
  // replay, a HAR entry or a saved request must name the server the exchange really went to.
  ex.full_url =
      "https://" + upstream::authority_text(host, port, network::PoolScheme::Https) + ex.target_path;
  ex.header_pairs = grouped_header_pairs(request.head.headers);
  ex.header_case = std::move(request.head.header_case);
  ex.host = std::move(host);
  ex.port = port;

  pipeline::ExchangeRoute route;
  route.logger = logger().get();
  route.span = &span;
  route.request_label = "MITM request";
  route.response_label = "MITM response";
  route.always_tls = true;
  route.always_http1 = false;
  // An HTTP/1.1 client is served by a writer that spells names as recorded; HTTP/2 has no case.
  route.keeps_answer_case = request.head.version < 20;
  route.empty_host_line = "Empty hostname for request: {}";
  route.stale_retry_line = "Pooled TLS connection to {}:{} was stale ({}), retrying on fresh connection";

  // An HTTP/2 extended CONNECT: every rule and the record see the protocol as an Upgrade pair.
  if (request.head.version == 20 && request.head.method == "CONNECT" && request.extended_connect_protocol) {
    ex.header_pairs.emplace_back("Upgrade", *request.extended_connect_protocol);
    route.ext_connect_protocol = std::move(request.extended_connect_protocol);
    ex.upgrade = std::move(request.upgrade);
  } else if (pipeline::asks_for_upgrade(ex.method, *request.body, request.head.headers)) {
    ex.upgrade = std::move(request.upgrade);
  }
  request.upgrade.reset();

  base::LogSpan::debug(&span, *logger(), "HTTPS {} {}", base::LogText{ex.method}, base::LogUrl{ex.full_url});
  co_return co_await pipeline::run_exchange(context, *services, ex, std::move(request.body), route);
}

}  // namespace corvane::proxy::mitm
