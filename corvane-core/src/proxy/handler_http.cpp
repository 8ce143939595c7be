// The plain HTTP exchange of the proxy port: find the origin, record the request, run the request
// side of the pipeline, forward over a pooled clear-text HTTP/1.1 connection (at most one resend
// on a stale pooled one), and stream or collect the answer.

// g++ 12 pairs the inlined coroutine-frame delete of Asio's awaitables with the wrong allocator
// and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/ascii.h"
#include "base/timestamp.h"
#include "base/unicode.h"
#include "base/url.h"
#include "models/exchange.h"
#include "proxy/body_limit.h"
#include "proxy/handler.h"
#include "proxy/handler_shared.h"
#include "proxy/helpers/body_collect.h"
#include "proxy/helpers/header_utils.h"
#include "proxy/helpers/response.h"
#include "proxy/host.h"
#include "proxy/proxy_services.h"
#include "proxy/server.h"
#include "proxy/upstream/connect.h"
#include "proxy/upstream/forward.h"
#include "state/app_state.h"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kNoHost = "No host specified in request";
constexpr const char* kEmptyHostHeader = "Empty Host header specified in request";
constexpr const char* kBadHostPort = "Invalid port in Host header";
constexpr const char* kBadTargetPort = "Invalid port in request target";
constexpr const char* kEmptyTargetHost = "Invalid or empty hostname";
constexpr const char* kLoopsToProxy = "Request addressed to the proxy itself";

std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

double ms_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

std::string version_text(unsigned version) {
  if (version == 20) return "HTTP/2.0";
  if (version == 10) return "HTTP/1.0";
  return "HTTP/1.1";
}

// The same loopback address family-agnostically: 127.0.0.1 and ::ffff:127.0.0.1 are one.
bool same_endpoint(const tcp::endpoint& a, const tcp::endpoint& b) {
  return a.port() == b.port() && canonical_peer_ip(a) == canonical_peer_ip(b);
}

models::Bytes to_record_bytes(const Bytes& bytes) {
  const std::string_view view = bytes.view();
  return models::Bytes(view.begin(), view.end());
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
  std::optional<Bytes> body;  // the collected bytes
  ProxyBody body_stream;      // the unread body, when not buffered
  std::string out_url;
  HeaderList out_headers;
  std::optional<Bytes> out_body;
  std::string out_method;
  models::HttpRequest record;
  std::uint64_t request_delay_ms = 0;
  std::uint64_t response_delay_ms = 0;
  bool throttled = false;
};

// Until the streamed answer's capture task takes this over: the upstream body as the client reads
// it, handing its connection back to the pool once the body has been read to its end.
class PoolReturningBody final : public BodyStream {
 public:
  PoolReturningBody(ProxyBody inner, std::shared_ptr<pool::ConnectionPool> pool, pool::PoolKey key,
                    pool::UpstreamSender sender, pool::PeerAddr peer)
      : inner_(std::move(inner)),
        pool_(std::move(pool)),
        key_(std::move(key)),
        sender_(std::move(sender)),
        peer_(peer) {}

  asio::awaitable<BodyResult> next_frame() override {
    auto frame = co_await inner_->next_frame();
    if (!frame) {
      returnable_ = false;
    } else if (!*frame || inner_->is_end_stream()) {
      give_back();
    }
    co_return frame;
  }
  bool is_end_stream() const override { return inner_->is_end_stream(); }
  std::optional<std::uint64_t> exact_size() const override { return inner_->exact_size(); }

 private:
  void give_back() {
    if (!returnable_) return;
    returnable_ = false;
    pool_->checkin(std::move(key_), std::move(sender_), peer_);
  }
  ProxyBody inner_;
  std::shared_ptr<pool::ConnectionPool> pool_;
  pool::PoolKey key_;
  pool::UpstreamSender sender_;
  pool::PeerAddr peer_;
  bool returnable_ = true;
};

}  // namespace

namespace detail {

// A failure answered after the request was stored: the exchange is recorded as failed, with the
// answer the client got, instead of staying pending for ever.
asio::awaitable<Response> answer_failed(state::AppState& state, models::HttpRequest& record,
                                        Response answer) {
  auto collected = co_await body_limit::collect_bounded(std::move(answer.body), kBufferedBodyLimit);
  Bytes text = collected ? std::move(*collected) : Bytes();
  models::HttpResponse stored;
  stored.request_id = record.id;
  stored.status = answer.status;
  stored.headers = canonical_header_pairs(answer.headers);
  stored.body = to_record_bytes(text);
  stored.timestamp = base::Timestamp::now();
  state.emit_response(std::move(stored));
  record.status = models::RequestStatus::Failed;
  state.emit_request(record);
  answer.body = helpers::full_body(std::move(text));
  co_return answer;
}

}  // namespace detail

asio::awaitable<ServiceResult> ProxyHandler::handle_http(ProxyRequest request) const {
  state::AppState& state = *shared_->state;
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
      handler_logger()->error("No host found in request: {} {}", ex.method, ex.target);
      co_return helpers::error_response(400, kNoHost);
    }
    auto parsed = parse_host_header(*host_header);
    if (!parsed && parsed.error() == HostHeaderError::Empty) {
      handler_logger()->error("Empty Host header in request: {} {}", ex.method, ex.target);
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
  handler_logger()->debug("HTTP {} {} -> {}:{}", ex.method, ex.full_url, ex.host, ex.port);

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

  // 7. Outgoing copies.
  ex.out_url = ex.full_url;
  ex.out_headers = ex.header_pairs;
  ex.out_body = ex.body;
  ex.out_method = ex.method;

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

  // 9. Block rules: proxy::helpers::check_block_rules (client_context(), state, record, full URL, method).
  // 10. Containment, deny-all: proxy::helpers::check_passthrough_deny_all (state, record, URL, method).
  // 11. With a collected body: check_request_breakpoint + record_breakpoint_ms, apply_request_scripts +
  //     record_script_ms, check_map_local.
  // 12. Containment, deny-unmatched: proxy::helpers::check_passthrough_unmatched.

  // 13. Network conditioning.
  if (const auto delays = state.get_throttle_delays(ex.out_url, ex.method)) {
    ex.request_delay_ms = delays->request_delay_ms;
    ex.response_delay_ms = delays->response_delay_ms;
  }
  ex.throttled = ex.request_delay_ms != 0 || ex.response_delay_ms != 0;
  if (ex.request_delay_ms != 0) {
    handler_logger()->debug("Network Conditioning: applying {}ms request delay for {}", ex.request_delay_ms,
                            ex.out_url);
    state.add_request_tools(ex.id, {models::ToolName::NetworkConditioning}, {});
    co_await sleep_ms(ex.request_delay_ms);
  }

  // ---- Forwarding ----

  // 1. Target.
  std::string target_host_text = ex.host;
  std::uint16_t target_port = ex.port;
  std::optional<base::Url> parsed_url;
  if (ex.out_url != ex.full_url) {
    if (auto url = base::parse_url(ex.out_url)) {
      target_host_text = extract_host_from_url(*url).value_or(std::string(base::trim_white_space(ex.host)));
      target_port = url->port().value_or(url->scheme() == "https" ? 443 : 80);
      parsed_url = std::move(*url);
    }
  }
  if (target_host_text.empty()) {
    handler_logger()->error("Empty hostname for HTTP request: {}", ex.full_url);
    co_return co_await detail::answer_failed(state, ex.record,
                                             helpers::error_response(400, kEmptyTargetHost));
  }
  // An edited URL with the https scheme goes over TLS; every other exchange is clear text.
  const pool::PoolScheme scheme =
      parsed_url && parsed_url->scheme() == "https" ? pool::PoolScheme::Https : pool::PoolScheme::Http;
  const std::string dial_host(bare_host(target_host_text));

  // 2. Connection.
  const auto pool_wait_started = std::chrono::steady_clock::now();
  auto acquired =
      co_await upstream::acquire_upstream(*shared_->services->upstream, dial_host, target_port, scheme, true);
  {
    models::TimingInfo wait;
    wait.pool_wait_ms = ms_since(pool_wait_started);
    state.merge_timing(ex.id, wait);
  }
  if (!acquired) co_return co_await detail::answer_failed(state, ex.record, std::move(acquired.error()));
  if (same_endpoint(acquired->peer_addr, shared_->local_addr)) {
    handler_logger()->error("Refusing request to {}: it is addressed to the proxy itself", ex.full_url);
    co_return co_await detail::answer_failed(state, ex.record, helpers::error_response(400, kLoopsToProxy));
  }
  state.set_remote_address(ex.id, endpoint_text(acquired->peer_addr));

  // 4. Path.
  std::string path;
  if (parsed_url)
    path = std::string(parsed_url->path_and_query());
  else
    path = target.path_and_query.empty() ? std::string("/") : std::string(target.path_and_query);

  // 5. Method.
  std::string send_method = ex.method;
  if (ex.out_method != ex.method && is_valid_name(ex.out_method)) send_method = ex.out_method;

  // A message never carries both framings: an edit that set Content-Length wins.
  if (find_header(ex.out_headers, "content-length"))
    std::erase_if(ex.out_headers, [](const HeaderPair& pair) {
      return base::equals_ignore_ascii_case(pair.first, "transfer-encoding");
    });

  auto build = [&](const pool::UpstreamSender& sender) -> upstream::ForwardResult {
    upstream::ForwardTarget forward{
        send_method, path,
        scheme,      dial_host,
        target_port, sender.is_http2() ? upstream::UpstreamVersion::Http2 : upstream::UpstreamVersion::Http1};
    if (ex.buffered) return upstream::build_forward_request(forward, ex.out_headers, ex.out_body);
    // Streamed bodies pass through the request tee: proxy::helpers::spawn_request_body_tee.
    return upstream::build_forward_request_with_body(forward, ex.out_headers, std::move(ex.body_stream),
                                                     false);
  };

  // 6, 7. Build and send.
  auto forward = build(acquired->sender);
  if (!forward) co_return co_await detail::answer_failed(state, ex.record, std::move(forward.error()));
  const auto send_started = std::chrono::steady_clock::now();
  auto sent = co_await acquired->sender.send_request(std::move(*forward));

  // 8. One resend on a fresh connection when a reused pooled one turned out stale.
  if (!sent) {
    const TransportError& failure = sent.error();
    const bool channel_closed =
        failure.kind == TransportError::Kind::Closed || failure.kind == TransportError::Kind::Incomplete ||
        (failure.kind == TransportError::Kind::Io &&
         (failure.io == std::errc::connection_reset || failure.io == std::errc::broken_pipe));
    const bool retryable =
        acquired->sender.is_http2() ? failure.kind != TransportError::Kind::Malformed : channel_closed;
    if (!(ex.buffered && acquired->reused && is_idempotent(send_method) && retryable)) {
      const std::string chain = upstream::format_error_chain(failure.text());
      handler_logger()->error("Request failed to {}:{}: {}", target_host_text, target_port, chain);
      co_return co_await detail::answer_failed(
          state, ex.record, helpers::error_response(502, fmt::format("Request failed: {}", chain)));
    }
    handler_logger()->debug("Pooled connection to {}:{} was stale ({}), retrying on fresh connection",
                            target_host_text, target_port, failure.text());
    pool::PoolKey key{scheme, dial_host, target_port, state.network_generation()};
    auto fresh = scheme == pool::PoolScheme::Https
                     ? co_await upstream::establish_https_fresh(*shared_->services->upstream, key, dial_host,
                                                                target_port, true)
                     : co_await upstream::establish_http1_plain_fresh(*shared_->services->upstream, key,
                                                                      dial_host, target_port);
    if (!fresh) co_return co_await detail::answer_failed(state, ex.record, std::move(fresh.error()));
    acquired.emplace(std::move(*fresh));
    state.set_remote_address(ex.id, endpoint_text(acquired->peer_addr));
    auto again = build(acquired->sender);
    if (!again) co_return co_await detail::answer_failed(state, ex.record, std::move(again.error()));
    sent = co_await acquired->sender.send_request(std::move(*again));
    if (!sent) {
      const std::string chain = upstream::format_error_chain(sent.error().text());
      handler_logger()->error("Request failed to {}:{} (after retry): {}", target_host_text, target_port,
                              chain);
      co_return co_await detail::answer_failed(
          state, ex.record, helpers::error_response(502, fmt::format("Request failed: {}", chain)));
    }
  }
  pool::UpstreamResponse& response = *sent;

  // 9. Answer received.
  {
    models::TimingInfo timing;
    timing.dns_resolution_ms = acquired->dns_resolution_ms;
    timing.tcp_connect_ms = acquired->tcp_connect_ms;
    timing.tls_handshake_ms = acquired->tls_handshake_ms;
    timing.ttfb_ms = ms_since(send_started);
    state.merge_timing(ex.id, timing);
  }
  state.set_http_version(ex.id, version_text(response.version));
  state.mark_request_answered_by_origin(ex.id);

  // 10, 11. Upgrade answer: proxy::helpers::finalize_upgrade_response with both hand-overs.
  const HeaderList response_pairs = canonical_header_pairs(response.headers);
  std::vector<models::ToolName> tools;
  if (ex.throttled) tools.push_back(models::ToolName::NetworkConditioning);
  ex.upgrade.reset();

  // An interim status cannot end an exchange: the client would wait for an answer that never comes.
  if (response.status < 200) {
    handler_logger()->error("Refusing status {} from {}:{} as a final answer", response.status,
                            target_host_text, target_port);
    co_return co_await detail::answer_failed(
        state, ex.record,
        helpers::error_response(502, fmt::format("Invalid response status {}", response.status)));
  }

  // 12. Ordinary answer.
  const bool keep_alive = upstream::response_is_keep_alive(response.version, response.headers);
  // Buffering decision: proxy::helpers::response_requires_buffering.

  // 13. Streamed answer.
  if (ex.response_delay_ms != 0) {
    handler_logger()->debug("Network Conditioning: applying {}ms response delay for {}", ex.response_delay_ms,
                            ex.out_url);
    co_await sleep_ms(ex.response_delay_ms);
  }
  // Streamed with a capture copy: proxy::helpers::build_streaming_client_response.
  models::HttpResponse stored;
  stored.request_id = ex.id;
  stored.status = response.status;
  stored.headers = response_pairs;
  stored.timestamp = base::Timestamp::now();
  stored.response_tools = tools;
  state.emit_response(std::move(stored));
  Response client;
  client.status = response.status;
  client.headers = helpers::client_response_headers(response.headers);
  if (keep_alive && response.body) {
    if (response.body->is_end_stream()) {
      client.body = std::move(response.body);
      shared_->services->upstream->pool->checkin(std::move(acquired->key), std::move(acquired->sender),
                                                 acquired->peer_addr);
    } else {
      client.body = std::make_unique<PoolReturningBody>(
          std::move(response.body), shared_->services->upstream->pool, std::move(acquired->key),
          std::move(acquired->sender), acquired->peer_addr);
    }
  } else {
    client.body = std::move(response.body);
  }
  co_return client;
}

}  // namespace corvane::proxy
