// The plain HTTP exchange of the proxy port: find the origin, record the request, run the request
// side of the pipeline, forward over a pooled clear-text HTTP/1.1 connection (at most one resend
// on a stale pooled one), and hand a 101 to the upgrade tunnels, stream the answer with a capture
// copy, or collect it for the response breakpoint and scripts.

// g++ 12 pairs the inlined coroutine-frame delete of Asio's awaitables with the wrong allocator
// and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/log_url.h"
#include "base/timestamp.h"
#include "base/unicode.h"
#include "base/url.h"
#include "models/exchange.h"
#include "proxy/body_limit.h"
#include "proxy/handler.h"
#include "proxy/handler_shared.h"
#include "proxy/helpers/block_rules.h"
#include "proxy/helpers/body_collect.h"
#include "proxy/helpers/header_utils.h"
#include "proxy/helpers/map_local.h"
#include "proxy/helpers/passthrough.h"
#include "proxy/helpers/publish.h"
#include "proxy/helpers/request_body_tee.h"
#include "proxy/helpers/request_breakpoint.h"
#include "proxy/helpers/request_scripts.h"
#include "proxy/helpers/response.h"
#include "proxy/helpers/response_breakpoint.h"
#include "proxy/helpers/response_buffering.h"
#include "proxy/helpers/response_scripts.h"
#include "proxy/helpers/script_runs.h"
#include "proxy/helpers/self_address.h"
#include "proxy/helpers/streaming_response.h"
#include "proxy/helpers/timing.h"
#include "proxy/helpers/upgrade_response.h"
#include "proxy/helpers/wait.h"
#include "proxy/host.h"
#include "proxy/proxy_services.h"
#include "proxy/server.h"
#include "proxy/upstream/connect.h"
#include "proxy/upstream/forward.h"
#include "rules/engine.h"
#include "state/app_state.h"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kNoHost = "No host specified in request";
constexpr const char* kEmptyHostHeader = "Empty Host header specified in request";
constexpr const char* kBadHostPort = "Invalid port in Host header";
constexpr const char* kEmptyTargetHost = "Invalid or empty hostname";
constexpr const char* kLoopsToProxy = "Request addressed to the proxy itself";

bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

std::string version_text(unsigned version) {
  if (version == 20) return "HTTP/2.0";
  if (version == 10) return "HTTP/1.0";
  return "HTTP/1.1";
}

models::Bytes to_record_bytes(const SharedBytes& bytes) {
  return models::to_bytes(bytes.view());
}

// A send that failed because the connection's request channel was closed: the one failure a
// stale pooled connection shows, and the only one worth a second attempt.
bool is_channel_closed(const TransportError& failure, bool http2) {
  if (http2) return failure.kind != TransportError::Kind::Malformed;
  return failure.kind == TransportError::Kind::Closed || failure.kind == TransportError::Kind::Incomplete ||
         (failure.kind == TransportError::Kind::Io &&
          (failure.io == std::errc::connection_reset || failure.io == std::errc::broken_pipe));
}

// What the request side leaves for the forwarding stage.
struct Exchange {
  std::string id;
  std::string method;
  std::string target;
  HeaderList header_pairs;
  std::optional<PendingUpgrade> upgrade;
  std::string host;
  std::uint16_t port = 80;
  std::string full_url;
  bool buffered = false;
  std::optional<SharedBytes> body;  // the collected bytes
  ProxyBody body_stream;            // the unread body, when not buffered
  std::string out_url;
  HeaderList out_headers;
  std::optional<SharedBytes> out_body;
  std::string out_method;
  models::HttpRequest record;
  std::uint64_t request_delay_ms = 0;
  std::uint64_t response_delay_ms = 0;
  bool throttled = false;
};

rules::IpAddress rule_ip(const asio::ip::address& ip) {
  if (ip.is_v4()) return rules::IpAddress::v4_from(ip.to_v4().to_bytes());
  return rules::IpAddress::v6_from(ip.to_v6().to_bytes());
}

}  // namespace

namespace detail {

// A failure answered after the request was stored: the exchange is recorded as failed, with the
// answer the client got, instead of staying pending for ever.
asio::awaitable<Response> answer_failed(state::AppState& state, models::HttpRequest& record,
                                        Response answer) {
  auto collected = co_await body_limit::collect_bounded(std::move(answer.body), kBufferedBodyLimit);
  SharedBytes text = collected ? std::move(*collected) : SharedBytes();
  models::HttpResponse stored;
  stored.request_id = record.id;
  stored.status = answer.status;
  stored.headers = canonical_header_pairs(answer.headers);
  stored.body = to_record_bytes(text);
  stored.timestamp = base::Timestamp::now();
  state.emit_response(stored);
  record.status = models::RequestStatus::Failed;
  state.emit_request(record);
  answer.body = helpers::full_body(std::move(text));
  co_return answer;
}

// The same for a plain-text answer of the proxy's own. The answer is built inside: g++ 12 destroys
// an aggregate made in a co_await operand twice.
asio::awaitable<Response> answer_failed(state::AppState& state, models::HttpRequest& record,
                                        std::uint16_t status, std::string text) {
  Response answer = helpers::error_response(status, std::move(text));
  co_return co_await answer_failed(state, record, std::move(answer));
}

}  // namespace detail

rules::ClientContext ProxyHandler::client_context() const {
  return rules::ClientContext(rule_ip(canonical_peer_ip(shared_->client_addr)), shared_->app_name());
}

namespace {

asio::awaitable<helpers::RequestScriptApply> run_request_scripts(const ProxyHandler::Shared& shared,
                                                                 Exchange& ex) {
  state::AppState& state = *shared.state;
  if (const helpers::ScriptRuns* runs = shared.services->script_runs.get()) {
    auto applied = co_await helpers::apply_request_scripts(state, *runs, ex.id, ex.method, ex.out_url,
                                                           std::move(ex.out_headers), std::move(ex.out_body),
                                                           shared.app_name());
    co_return applied;
  }
  auto applied =
      co_await helpers::apply_request_scripts(state, ex.id, ex.method, ex.out_url, std::move(ex.out_headers),
                                              std::move(ex.out_body), shared.app_name());
  co_return applied;
}

asio::awaitable<helpers::ResponseScriptApply> run_response_scripts(const ProxyHandler::Shared& shared,
                                                                   const Exchange& ex, std::uint16_t status,
                                                                   HeaderList headers,
                                                                   std::optional<SharedBytes> body) {
  state::AppState& state = *shared.state;
  if (const helpers::ScriptRuns* runs = shared.services->script_runs.get()) {
    auto applied = co_await helpers::apply_response_scripts(state, *runs, ex.id, ex.method, ex.out_url,
                                                            status, std::move(headers), std::move(body));
    co_return applied;
  }
  auto applied = co_await helpers::apply_response_scripts(state, ex.id, ex.method, ex.out_url, status,
                                                          std::move(headers), std::move(body));
  co_return applied;
}

asio::awaitable<ServiceResult> refuse_self_addressed(state::AppState& state, Exchange& ex) {
  handler_logger()->error("Refusing request to {}: it is addressed to the proxy itself",
                          base::LogUrl{ex.full_url});
  co_return co_await detail::answer_failed(state, ex.record, 400, kLoopsToProxy);
}

// The forwarding stage: everything after the request delay.
asio::awaitable<ServiceResult> forward_exchange(const ProxyHandler::Shared& shared, Exchange& ex,
                                                std::string_view target_path) {
  state::AppState& state = *shared.state;
  const base::Clock& clock = state.clock();

  // 1. Target: an edited URL that parses names where the request goes.
  std::string target_host = ex.host;
  std::uint16_t target_port = ex.port;
  std::optional<base::Url> parsed_url;
  if (ex.out_url != ex.full_url) {
    if (auto url = base::parse_url(ex.out_url)) {
      target_host = extract_host_from_url(*url).value_or(std::string(base::trim_white_space(ex.host)));
      target_port = url->port().value_or(url->scheme() == "https" ? 443 : 80);
      parsed_url = std::move(*url);
    }
  }
  if (target_host.empty()) {
    handler_logger()->error("Empty hostname for HTTP request: {}", base::LogUrl{ex.full_url});
    co_return co_await detail::answer_failed(state, ex.record, 400, kEmptyTargetHost);
  }
  // An edited URL with the https scheme goes over TLS; every other exchange is clear text.
  const pool::PoolScheme scheme =
      parsed_url && parsed_url->scheme() == "https" ? pool::PoolScheme::Https : pool::PoolScheme::Http;
  const std::string dial_host(bare_host(target_host));
  // A destination written as an address is refused before anything connects to it; a name is
  // checked once it has been resolved and connected.
  boost::system::error_code not_literal;
  if (const auto literal = asio::ip::make_address(dial_host, not_literal);
      !not_literal && helpers::addressed_to_proxy(tcp::endpoint(literal, target_port), shared.local_addr))
    co_return co_await refuse_self_addressed(state, ex);

  // 2. Connection.
  const base::MonoTime pool_wait_started = clock.monotonic_now();
  auto acquired =
      co_await upstream::acquire_upstream(*shared.services->upstream, dial_host, target_port, scheme, true);
  helpers::record_pool_wait_ms(state, ex.id, pool_wait_started);
  if (!acquired) co_return co_await detail::answer_failed(state, ex.record, std::move(acquired.error()));
  if (helpers::addressed_to_proxy(acquired->peer_addr, shared.local_addr))
    co_return co_await refuse_self_addressed(state, ex);
  state.set_remote_address(ex.id, endpoint_text(acquired->peer_addr));

  // 4. Path.
  std::string path;
  if (parsed_url)
    path = std::string(parsed_url->path_and_query());
  else
    path = target_path.empty() ? std::string("/") : std::string(target_path);

  // 5. Method.
  std::string send_method = ex.method;
  if (ex.out_method != ex.method && is_valid_name(ex.out_method)) send_method = ex.out_method;

  // A message never carries both framings: an edit that set Content-Length wins.
  if (find_header(ex.out_headers, "content-length"))
    std::erase_if(ex.out_headers, [](const HeaderPair& pair) {
      return base::equals_ignore_ascii_case(pair.first, "transfer-encoding");
    });

  // 6. The forwarded request; a streamed body passes through the tee that copies it for the record.
  auto build = [&](const pool::UpstreamSender& sender) -> upstream::ForwardResult {
    upstream::ForwardTarget forward{
        send_method, path,
        scheme,      dial_host,
        target_port, sender.is_http2() ? upstream::UpstreamVersion::Http2 : upstream::UpstreamVersion::Http1};
    if (ex.buffered) return upstream::build_forward_request(forward, ex.out_headers, ex.out_body);
    // A body already over (most GETs) has nothing to copy: it skips the tee and its store task.
    ProxyBody body = std::move(ex.body_stream);
    if (!body->is_end_stream()) body = helpers::spawn_request_body_tee(shared.state, ex.id, std::move(body));
    return upstream::build_forward_request_with_body(forward, ex.out_headers, std::move(body), false);
  };
  auto forward = build(acquired->sender);
  if (!forward) co_return co_await detail::answer_failed(state, ex.record, std::move(forward.error()));

  // 7. Send.
  const base::MonoTime send_started = clock.monotonic_now();
  auto sent = co_await acquired->sender.send_request(std::move(*forward));

  // 8. One resend on a fresh connection when a reused pooled one turned out stale.
  if (!sent) {
    const TransportError& failure = sent.error();
    if (!(ex.buffered && acquired->reused && is_idempotent(send_method) &&
          is_channel_closed(failure, acquired->sender.is_http2()))) {
      const std::string chain = upstream::format_error_chain(failure.text());
      handler_logger()->error("Request failed to {}:{}: {}", target_host, target_port, chain);
      co_return co_await detail::answer_failed(state, ex.record, 502,
                                               fmt::format("Request failed: {}", chain));
    }
    handler_logger()->debug("Pooled connection to {}:{} was stale ({}), retrying on fresh connection",
                            target_host, target_port, failure.text());
    pool::PoolKey key{scheme, dial_host, target_port, state.network_generation()};
    std::optional<upstream::AcquireResult> fresh;
    if (scheme == pool::PoolScheme::Https) {
      auto opened = co_await upstream::establish_https_fresh(*shared.services->upstream, key, dial_host,
                                                             target_port, true);
      fresh.emplace(std::move(opened));
    } else {
      auto opened = co_await upstream::establish_http1_plain_fresh(*shared.services->upstream, key, dial_host,
                                                                   target_port);
      fresh.emplace(std::move(opened));
    }
    if (!*fresh) co_return co_await detail::answer_failed(state, ex.record, std::move(fresh->error()));
    acquired.emplace(std::move(**fresh));
    state.set_remote_address(ex.id, endpoint_text(acquired->peer_addr));
    auto again = build(acquired->sender);
    if (!again) co_return co_await detail::answer_failed(state, ex.record, std::move(again.error()));
    sent = co_await acquired->sender.send_request(std::move(*again));
    if (!sent) {
      const std::string chain = upstream::format_error_chain(sent.error().text());
      handler_logger()->error("Request failed to {}:{} (after retry): {}", target_host, target_port, chain);
      co_return co_await detail::answer_failed(state, ex.record, 502,
                                               fmt::format("Request failed: {}", chain));
    }
  }
  pool::UpstreamResponse& response = *sent;

  // 9. Answer received.
  {
    models::TimingInfo timing;
    timing.dns_resolution_ms = acquired->dns_resolution_ms;
    timing.tcp_connect_ms = acquired->tcp_connect_ms;
    timing.tls_handshake_ms = acquired->tls_handshake_ms;
    timing.ttfb_ms = helpers::duration_ms(clock.monotonic_now() - send_started);
    state.merge_timing(ex.id, timing);
  }
  state.set_http_version(ex.id, version_text(response.version));
  state.mark_request_answered_by_origin(ex.id);

  // 10, 11. An upgrade both sides asked for goes to the upgrade tunnels.
  HeaderList response_pairs = canonical_header_pairs(response.headers);
  std::vector<models::ToolName> tools;
  if (ex.throttled) tools.push_back(models::ToolName::NetworkConditioning);
  if (ex.upgrade && response.upgrade && response.status == 101 && find_header(response.headers, "upgrade") &&
      helpers::header_contains_token(response.headers, "connection", "upgrade")) {
    auto answer = co_await helpers::finalize_upgrade_response(
        shared.state, ex.id, response.status, std::move(response_pairs), std::move(tools), ex.out_url,
        ex.response_delay_ms, std::move(*ex.upgrade), std::move(*response.upgrade), std::nullopt);
    co_return answer;
  }
  ex.upgrade.reset();
  response.upgrade.reset();

  // An interim status cannot end an exchange: the client would wait for an answer that never comes.
  if (response.status < 200) {
    handler_logger()->error("Refusing status {} from {}:{} as a final answer", response.status, target_host,
                            target_port);
    co_return co_await detail::answer_failed(state, ex.record, 502,
                                             fmt::format("Invalid response status {}", response.status));
  }

  // 12. Streamed, unless a response breakpoint or script needs the answer whole.
  const bool keep_alive = upstream::response_is_keep_alive(response.version, response.headers);
  const auto content_length = helpers::response_content_length(response.headers);
  const bool buffer_response =
      helpers::response_requires_buffering(state, ex.id, ex.method, ex.out_url, content_length);

  // 13. Streamed answer.
  if (!buffer_response) {
    if (ex.response_delay_ms != 0) {
      handler_logger()->debug("Network Conditioning: applying {}ms response delay for {}",
                              ex.response_delay_ms, base::LogUrl{ex.out_url});
      co_await helpers::wait_ms(ex.response_delay_ms);
    }
    std::optional<helpers::PooledConnectionReturn> pooled;
    if (keep_alive)
      pooled.emplace(helpers::PooledConnectionReturn{std::move(acquired->key), std::move(acquired->sender),
                                                     acquired->peer_addr});
    // The capture shares the exchange's strand: its frames reach the client's writer without a hop.
    auto here = co_await asio::this_coro::executor;
    co_return helpers::build_streaming_client_response(shared.state, ex.id, response.status,
                                                       std::move(response_pairs), std::move(response.body),
                                                       std::move(pooled), std::move(tools), std::move(here));
  }

  // 14. Collected answer.
  const base::MonoTime download_started = clock.monotonic_now();
  auto collected = co_await body_limit::collect_bounded(std::move(response.body), kBufferedBodyLimit);
  auto handled =
      helpers::handle_response_body_collect(std::move(collected), ex.method, ex.out_url, "response");
  if (!handled) co_return co_await detail::answer_failed(state, ex.record, std::move(handled.error()));
  helpers::record_response_download_ms(state, ex.id, download_started);
  // The body was read whole: the connection may serve the next exchange while the rules run.
  if (keep_alive)
    shared.services->upstream->pool->checkin(std::move(acquired->key), std::move(acquired->sender),
                                             acquired->peer_addr);

  std::uint16_t client_status = response.status;
  HeaderList client_headers = response_pairs;
  std::optional<SharedBytes> client_body = std::move(*handled);
  std::optional<SharedBytes> recorded_body;
  bool modified = false;

  auto paused = co_await helpers::check_response_breakpoint(state, ex.id, ex.method, ex.out_url,
                                                            response_pairs, client_body, response.status);
  if (!paused) co_return std::move(paused.error());
  if (*paused) {
    helpers::ResumedResponse& resumed = **paused;
    client_status = resumed.status;
    client_headers = std::move(resumed.headers);
    client_body = std::move(resumed.body);
    recorded_body = std::move(resumed.recorded_body);
    modified = resumed.modified;
    helpers::append_response_tools(tools, std::move(resumed.response_tools));
  }

  const base::MonoTime scripts_started = clock.monotonic_now();
  auto scripted = co_await run_response_scripts(shared, ex, client_status, std::move(client_headers),
                                                std::move(client_body));
  client_status = scripted.status;
  client_headers = std::move(scripted.headers);
  client_body = std::move(scripted.body);
  if (scripted.changed) {
    modified = true;
    // What the user reads: the scripts' own body, or the unchanged body decoded.
    if (scripted.decoded_body)
      recorded_body = SharedBytes(std::move(*scripted.decoded_body));
    else
      recorded_body = client_body;
  }
  helpers::record_script_ms(state, ex.id, scripts_started);
  helpers::append_response_tools(tools, std::move(scripted.tools));

  if (ex.response_delay_ms != 0) {
    handler_logger()->debug("Network Conditioning: applying {}ms response delay for {}", ex.response_delay_ms,
                            base::LogUrl{ex.out_url});
    co_await helpers::wait_ms(ex.response_delay_ms);
  }

  helpers::emit_http_response(state, ex.id, client_status, client_headers, client_body, std::nullopt,
                              modified, std::move(recorded_body), std::move(tools));
  co_return helpers::build_client_response(client_status, client_headers, std::move(client_body));
}

}  // namespace

asio::awaitable<ServiceResult> ProxyHandler::handle_http(ProxyRequest request) const {
  state::AppState& state = *shared_->state;
  const base::Clock& clock = state.clock();
  Exchange ex;

  // 1. Set-up.
  ex.id = state.next_request_id();
  ex.method = request.head.method;
  ex.target = request.head.target;
  ex.header_pairs = canonical_header_pairs(request.head.headers);

  // 2. An upgrade request keeps its hand-over for a 101 answer.
  if (ex.method == "GET" && request.body->is_end_stream() && find_header(request.head.headers, "upgrade") &&
      helpers::header_contains_token(request.head.headers, "connection", "upgrade"))
    ex.upgrade = std::move(request.upgrade);
  request.upgrade.reset();

  // 3. Origin: the absolute-form target, else the Host header.
  const TargetParts target = split_request_target(ex.target);
  std::optional<std::string> target_host = extract_host(ex.target);
  if (target_host) {
    ex.host = std::move(*target_host);
    const AuthorityParts authority = split_authority(*target.authority);
    if (authority.port && !authority.port->empty()) {
      const auto port = parse_port(*authority.port);
      if (!port) co_return helpers::error_response(400, kBadTargetPort);
      ex.port = *port;
    } else {
      ex.port = base::equals_ignore_ascii_case(target.scheme, "https") ? 443 : 80;
    }
  } else {
    const auto host_header = find_header(request.head.headers, "host");
    if (!host_header) {
      handler_logger()->error("No host found in request: {} {}", ex.method, base::LogUrl{ex.target});
      co_return helpers::error_response(400, kNoHost);
    }
    auto parsed = parse_host_header(*host_header);
    if (!parsed && parsed.error() == HostHeaderError::Empty) {
      handler_logger()->error("Empty Host header in request: {} {}", ex.method, base::LogUrl{ex.target});
      co_return helpers::error_response(400, kEmptyHostHeader);
    }
    if (!parsed) co_return helpers::error_response(400, kBadHostPort);
    ex.host = std::move(parsed->host);
    ex.port = parsed->port;
  }

  // 4. Full URL.
  if (ex.target.starts_with("http://") || ex.target.starts_with("https://"))
    ex.full_url = ex.target;
  else
    ex.full_url = fmt::format("http://{}{}", host_port_text(ex.host, ex.port), ex.target);
  handler_logger()->debug("HTTP {} {} -> {}:{}", ex.method, base::LogUrl{ex.full_url}, ex.host, ex.port);

  // 5. The body is held only when a rule may need it whole.
  ex.buffered = state.has_matching_request_breakpoint(ex.full_url, ex.method) ||
                state.has_matching_request_script(ex.full_url, ex.method) ||
                state.has_matching_map_local(ex.full_url, ex.method);

  // 6. Body.
  if (ex.buffered) {
    auto collected = co_await body_limit::collect_bounded(std::move(request.body), kBufferedBodyLimit);
    auto handled =
        helpers::handle_request_body_collect(std::move(collected), ex.method, ex.full_url, "request");
    if (!handled) co_return std::move(handled.error());
    ex.body = std::move(*handled);
  } else {
    ex.body_stream = std::move(request.body);
  }

  // 8. Record.
  auto [scenario_id, scenario_name] = state.active_scenario_attribution();
  ex.record.id = ex.id;
  ex.record.method = ex.method;
  ex.record.url = ex.full_url;
  ex.record.headers = ex.header_pairs;
  if (ex.body) ex.record.body = to_record_bytes(*ex.body);
  ex.record.timestamp = base::Timestamp::now();
  ex.record.client = shared_->app_name();
  ex.record.simulator = client_simulator();
  ex.record.scenario_id = std::move(scenario_id);
  ex.record.scenario_name = std::move(scenario_name);
  state.emit_request(ex.record);

  // 7. Outgoing copies (after the record, so that a request no rule can edit moves its headers).
  ex.out_url = ex.full_url;
  if (ex.buffered)
    ex.out_headers = ex.header_pairs;
  else
    ex.out_headers = std::move(ex.header_pairs);
  ex.out_body = ex.body;
  ex.out_method = ex.method;

  // 9. Block rules.
  const rules::ClientContext client = client_context();
  auto blocked = co_await helpers::check_block_rules(client, state, ex.record, ex.full_url, ex.method);
  if (!blocked) co_return std::unexpected(std::move(blocked.error()));
  if (*blocked) co_return std::move(**blocked);

  // 10. Containment, deny-all.
  if (auto refused = helpers::check_passthrough_deny_all(state, ex.record, ex.full_url, ex.method))
    co_return std::move(*refused);

  // 11. The steps that need the body whole.
  if (ex.buffered) {
    const base::MonoTime paused_at = clock.monotonic_now();
    auto paused = co_await helpers::check_request_breakpoint(state, ex.id, ex.method, ex.full_url,
                                                             ex.header_pairs, ex.body, shared_->app_name());
    helpers::record_breakpoint_ms(state, ex.id, paused_at);
    if (!paused) co_return std::move(paused.error());
    if (*paused) {
      ex.out_url = std::move((*paused)->url);
      ex.out_headers = std::move((*paused)->headers);
      ex.out_body = std::move((*paused)->body);
    }

    const base::MonoTime scripts_started = clock.monotonic_now();
    auto scripted = co_await run_request_scripts(*shared_, ex);
    ex.out_method = std::move(scripted.method);
    ex.out_url = std::move(scripted.url);
    ex.out_headers = std::move(scripted.headers);
    ex.out_body = std::move(scripted.body);
    helpers::record_script_ms(state, ex.id, scripts_started);

    auto local =
        co_await helpers::check_map_local(state, ex.id, ex.out_url, ex.method, ex.out_headers, ex.out_body);
    if (local) co_return std::move(*local);
  }

  // 12. Containment, deny-unmatched.
  if (auto refused = helpers::check_passthrough_unmatched(state, ex.record, ex.out_url, ex.method))
    co_return std::move(*refused);

  // 13. Network conditioning.
  if (const auto delays = state.get_throttle_delays(ex.out_url, ex.method)) {
    ex.request_delay_ms = delays->request_delay_ms;
    ex.response_delay_ms = delays->response_delay_ms;
  }
  ex.throttled = ex.request_delay_ms != 0 || ex.response_delay_ms != 0;
  if (ex.request_delay_ms != 0) {
    handler_logger()->debug("Network Conditioning: applying {}ms request delay for {}", ex.request_delay_ms,
                            base::LogUrl{ex.out_url});
    state.add_request_tools(ex.id, {models::ToolName::NetworkConditioning}, {});
    co_await helpers::wait_ms(ex.request_delay_ms);
  }

  // 14. Forwarding.
  auto result = co_await forward_exchange(*shared_, ex, target.path_and_query);
  co_return result;
}

}  // namespace corvane::proxy
