// The request service of a client connection: health probe, CONNECT and the plain request path.

#include "proxy/server/handler.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/ascii.h"
#include "base/log_span.h"
#include "base/log_url.h"
#include "base/timestamp.h"
#include "base/unicode.h"
#include "base/url.h"
#include "health/monitor.h"
#include "http/answers.h"
#include "http/body_collect.h"
#include "http/body_limit.h"
#include "http/header_utils.h"
#include "models/exchange.h"
#include "network/connect.h"
#include "network/connect_coordinator.h"
#include "proxy/host.h"
#include "proxy/pipeline/block_rules.h"
#include "proxy/pipeline/passthrough.h"
#include "proxy/pipeline/self_address.h"
#include "proxy/pipeline/tunnel_slot.h"
#include "proxy/server/handler_shared.h"
#include "proxy/server/machinery.h"
#include "proxy/server/proxy_services.h"
#include "proxy/server/server.h"
#include "proxy/upstream/connect.h"
#include "proxy/upstream/forward.h"
#include "proxy/upstream/probe.h"
#include "state/app_state.h"
#include "state/traffic/client_catalog.h"
#include "state/traffic/traffic_store.h"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxClientNameChars = 256;
constexpr std::size_t kMinIconBytes = 11;
constexpr std::size_t kMaxIconBytes = 524288;
constexpr std::string_view kPngBase64Prefix = "iVBORw0KGgo";

constexpr const char* kNoConnectHost = "No host specified in CONNECT request";

bool is_loopback_for_probe(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == asio::ip::address_v6::loopback();
}

std::string ip_text(const asio::ip::address& ip) {
  return ip.to_string();
}

// A tunnel to an address literal of this machine, or to the loopback name, on the proxy's own
// port would come back to this listener, as a plain request to one would.
bool tunnel_loops_to_proxy(std::string_view host, std::uint16_t port, const tcp::endpoint& proxy) {
  if (proxy.port() == 0 || port != proxy.port()) return false;
  if (base::ascii_lowercase(host) == "localhost") return true;
  boost::system::error_code not_literal;
  const auto literal = asio::ip::make_address(std::string(bare_host(host)), not_literal);
  return !not_literal && pipeline::addressed_to_proxy(tcp::endpoint(literal, port), proxy);
}

}  // namespace

bool is_health_probe(const asio::ip::address& client_ip, std::string_view method, std::string_view target,
                     std::string_view token) {
  if (!is_loopback_for_probe(client_ip)) return false;
  if (method != "GET") return false;
  if (target.empty() || target.front() != '/') return false;
  if (target.size() < kHealthPathPrefix.size() || !target.starts_with(kHealthPathPrefix)) return false;
  return target.substr(kHealthPathPrefix.size()) == token;
}

ProxyHandler ProxyHandler::create(std::shared_ptr<const ProxyServices> services,
                                  std::shared_ptr<Interception> interception, tcp::endpoint client_addr,
                                  std::shared_ptr<const client_info::ClientInfo> client_info,
                                  CancellationToken cancel_token, tcp::endpoint local_addr) {
  auto shared = std::make_shared<Shared>();
  shared->state = services->state;
  shared->context = std::make_unique<pipeline::AppStateContext>(*shared->state);
  shared->services = std::move(services);
  shared->interception = std::move(interception);
  shared->client_addr = client_addr;
  shared->client_info = std::move(client_info);
  shared->cancel_token = std::move(cancel_token);
  shared->local_addr = local_addr;
  return ProxyHandler(std::move(shared));
}

std::optional<models::SimulatorDevice> ProxyHandler::client_simulator() const {
  if (!shared_->client_info) return std::nullopt;
  return shared_->client_info->simulator;
}

void ProxyHandler::observe_client_once() const {
  if (shared_->client_observed.exchange(true)) return;
  state::AppState& state = *shared_->state;
  const auto ip = canonical_peer_ip(shared_->client_addr);
  const std::string text = ip_text(ip);
  if (!state.is_remote_ip(text)) {
    if (!shared_->client_info) return;
    const std::string_view name = base::trim_white_space(shared_->client_info->display_name);
    if (name.empty() || base::count_scalar_values(name) > kMaxClientNameChars) return;
    std::optional<std::string> icon;
    if (const auto& given = shared_->client_info->icon; given && given->size() >= kMinIconBytes &&
                                                        given->size() <= kMaxIconBytes &&
                                                        given->starts_with(kPngBase64Prefix))
      icon = *given;
    state.upsert_observed_client(state::ClientCatalogKind::Application, std::string(name), std::string(name),
                                 std::move(icon), shared_->client_info->runtime());
    return;
  }
  const std::string name = state.remote_device_name(text).value_or(text);
  state.observe_remote_client(text, name);
}

void ProxyHandler::emit_refused_connect(const HeaderList& headers, std::string_view host,
                                        std::uint16_t port) const {
  state::AppState& state = *shared_->state;
  auto [scenario_id, scenario_name] = state.active_scenario_attribution();
  models::HttpRequest record;
  record.id = state.traffic().next_request_id();
  record.method = "CONNECT";
  record.url = fmt::format("https://{}", host_port_text(host, port));
  record.headers = canonical_header_pairs(headers);
  record.timestamp = shared_->context->now();
  record.status = models::RequestStatus::Failed;
  record.client = shared_->app_name();
  record.simulator = client_simulator();
  record.scenario_id = std::move(scenario_id);
  record.scenario_name = std::move(scenario_name);
  state.traffic().emit_request(std::move(record));
}

asio::awaitable<ServiceResult> ProxyHandler::handle(ProxyRequest request) const {
  const auto& head = request.head;
  // The request's span: its fields lead every debug line of its handling, the waits included.
  const base::LogSpan span(*handler_logger(), nullptr, "proxy.handle_request",
                           base::LogField{"method", head.method},
                           base::LogField{"uri", base::LogUrl{head.target}});
  const std::string& token = shared_->state->health_monitor().probe_token();
  if (is_health_probe(shared_->client_addr.address(), head.method, head.target, token)) {
    HeaderList probe_headers{{std::string(kHealthHeader), token}};
    co_return http::build_response_with_headers(204, std::move(probe_headers), http::empty_body());
  }
  observe_client_once();
  base::LogSpan::debug(&span, *handler_logger(), "Received {} {} from {}", base::LogText{head.method},
                       base::LogUrl{head.target}, LogEndpoint{shared_->client_addr});
  if (head.method == "CONNECT") {
    auto result = co_await handle_connect(std::move(request));
    co_return result;
  }
  auto result = co_await handle_http(std::move(request), &span);
  co_return result;
}

// ---------------------------------------------------------------------------------------------
// CONNECT

asio::awaitable<ServiceResult> ProxyHandler::handle_connect(ProxyRequest request) const {
  state::AppState& state = *shared_->state;
  const TargetParts target = split_request_target(request.head.target);
  std::optional<std::string> host;
  std::uint16_t port = 443;
  if (target.authority && target.scheme.empty()) {
    const AuthorityParts authority = split_authority(*target.authority);
    const std::string_view trimmed = base::trim_white_space(authority.host);
    if (!trimmed.empty()) host = std::string(trimmed);
    if (authority.port && !authority.port->empty()) {
      const auto parsed = parse_port(*authority.port);
      if (!parsed) co_return http::error_response(400, kBadTargetPort);
      port = *parsed;
    }
  }
  if (!host) {
    handler_logger()->error("CONNECT request with empty host from {}", endpoint_text(shared_->client_addr));
    co_return http::error_response(400, kNoConnectHost);
  }
  // Only a connection that can be handed over carries a pending upgrade.
  if (!request.upgrade) co_return http::error_response(400, "CONNECT is not supported on this connection");
  const std::string tunnel_key = host_port_text(*host, port);
  if (tunnel_loops_to_proxy(*host, port, shared_->local_addr)) {
    handler_logger()->error("Refusing CONNECT to {}: it is addressed to the proxy itself",
                            base::LogText{tunnel_key});
    emit_refused_connect(request.head.headers, *host, port);
    co_return http::error_response(400, pipeline::kAddressedToProxyText);
  }
  handler_logger()->info("CONNECT tunnel to {}:{}", base::LogText{*host}, port);
  const HeaderList headers = canonical_header_pairs(request.head.headers);

  if (shared_->interception && state.is_ssl_enabled_for_request(*host, shared_->app_name())) {
    handler_logger()->info("SSL interception enabled for {}, performing MITM", base::LogText{*host});
    // No dial stands between the slot and the 200 here: room is made at once.
    auto claim = co_await pipeline::claim_tunnel_slot(*tunnel_budget(state), tunnel_key);
    if (!claim) {
      emit_refused_connect(request.head.headers, *host, port);
      co_return std::move(claim.error());
    }
    TunnelSlot slot = std::move(*claim).confirm();
    const ProxyTaskRegistry& registry = task_registry(state);
    // On this connection's loop, as its tunnel will be: the pooled connection it opens is then at
    // home there.
    const auto current = co_await asio::this_coro::executor;
    upstream::prewarm_https(shared_->services->upstream, std::string(bare_host(*host)), port,
                            [&registry, current](asio::awaitable<void> work) {
                              registry.spawn_beside(current, ProxyTaskKind::Prewarm, std::move(work));
                            });
    InterceptedTunnel tunnel{
        std::move(*request.upgrade),
        *host,
        port,
        headers,
        shared_->interception->make_handler(InterceptionServices{
            shared_->state, shared_->client_addr, shared_->client_info, shared_->cancel_token}),
        std::move(slot),
        tunnel_budget(state)->track()};
    spawn_interception_handoff(task_registry(state), std::move(tunnel), current);
    co_return http::build_response(200, http::empty_body());
  }

  // A raw tunnel, recorded as an exchange.
  auto [scenario_id, scenario_name] = state.active_scenario_attribution();
  models::HttpRequest record;
  record.id = state.traffic().next_request_id();
  record.method = "CONNECT";
  record.url = fmt::format("https://{}", tunnel_key);
  record.headers = headers;
  record.timestamp = shared_->context->now();
  record.client = shared_->app_name();
  record.simulator = client_simulator();
  record.scenario_id = std::move(scenario_id);
  record.scenario_name = std::move(scenario_name);
  state.traffic().emit_request(record);

  const rules::ClientContext client = client_context();
  auto blocked =
      co_await pipeline::check_block_rules(client, *shared_->context, record, record.url, "CONNECT");
  if (!blocked) co_return std::unexpected(std::move(blocked.error()));
  if (*blocked) co_return std::move(**blocked);
  if (auto refused = pipeline::check_passthrough_tunnel(*shared_->context, record, *host, port))
    co_return std::move(*refused);

  // A tunnel closed to make room would be lost for nothing if the dial failed: it is closed only
  // once the new origin connection stands.
  auto claim = co_await pipeline::claim_tunnel_slot(*tunnel_budget(state), tunnel_key);
  if (!claim) {
    record.status = models::RequestStatus::Failed;
    state.traffic().emit_request(std::move(record));
    co_return std::move(claim.error());
  }

  network::PoolKey key{network::PoolScheme::Https, *host, port, state.network_generation()};
  // The host keeps an IPv6 literal's brackets: "[::1]" is no loopback name to the no-proxy test, so
  // it goes through a parent proxy like any other address; the dialers take the brackets off.
  auto dialled = co_await dial_via_state(*shared_->services, key, *host, port);
  if (!dialled) {
    if (dialled.error().dns_ms) {
      models::TimingInfo timing;
      timing.dns_resolution_ms = dialled.error().dns_ms;
      state.traffic().set_timing(record.id, timing);
    }
    record.status = models::RequestStatus::Failed;
    state.traffic().emit_request(std::move(record));
    co_return http::error_response(dialled.error().status, std::move(dialled.error().message));
  }
  // A name (or a short address form) that led back here is known only once connected.
  if (pipeline::addressed_to_proxy(dialled->peer_addr, shared_->local_addr)) {
    handler_logger()->error("Refusing CONNECT to {}: it is addressed to the proxy itself",
                            base::LogText{tunnel_key});
    record.status = models::RequestStatus::Failed;
    state.traffic().emit_request(std::move(record));
    co_return http::error_response(400, pipeline::kAddressedToProxyText);
  }
  state.traffic().set_remote_address(record.id, endpoint_text(dialled->peer_addr));
  models::TimingInfo timing;
  timing.dns_resolution_ms = dialled->dns_ms;
  timing.tcp_connect_ms = dialled->connect_ms;
  state.traffic().set_timing(record.id, timing);
  models::HttpResponse answer;
  answer.request_id = record.id;
  answer.status = 200;
  answer.headers = {{"X-Corvane-Note", kTunnelNote}};
  answer.timestamp = shared_->context->now();
  state.traffic().emit_response(std::move(answer));

  RawTunnel tunnel{std::move(*request.upgrade),
                   std::move(dialled->stream),
                   tunnel_key,
                   std::move(*claim).confirm(),
                   nullptr,
                   tunnel_budget(state)->track(),
                   machinery(state).raw_idle_timeout.load()};
  const auto current = co_await asio::this_coro::executor;
  spawn_raw_tunnel(task_registry(state), std::move(tunnel), current);
  co_return http::build_response(200, http::empty_body());
}

}  // namespace corvane::proxy
