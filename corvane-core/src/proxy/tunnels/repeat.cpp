// Replay of a captured request through the proxy's own upstream layer, recorded as new traffic.

#include "proxy/tunnels/repeat.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "base/ascii.h"
#include "base/log_url.h"
#include "base/spawn.h"
#include "base/timestamp.h"
#include "http/body_limit.h"
#include "proxy/decompress.h"
#include "proxy/http1/serializer.h"
#include "proxy/server/acceptor.h"
#include "proxy/upstream/connect.h"
#include "proxy/upstream/forward.h"
#include "proxy/upstream/retry.h"
#include "state/app_state.h"
#include "state/traffic/traffic_store.h"

namespace corvane::proxy::repeat {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string version_text(unsigned version) {
  if (version == 20) return "HTTP/2.0";
  return fmt::format("HTTP/{}.{}", version / 10, version % 10);
}

// What the timed part of an exchange needs, kept alive by the part itself: after a time-out the
// caller has returned while the part may still be finishing.
struct Timed {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<const upstream::UpstreamServices> upstream;
  RepeatTarget target;
  std::string method;
  HeaderList headers;
  std::optional<SharedBytes> body;
  bool force_http1 = false;
  std::string request_id;
  RepeatLimits limits;
  double connection_wait_ms = 0;
  // Set when the caller gave up: the part writes no more into the record.
  std::atomic<bool> abandoned{false};
  std::optional<std::expected<UpstreamReply, std::string>> result;
};

constexpr std::string_view kReplayCancelled = "the replay was cancelled";

pool::PoolScheme scheme_of(const RepeatTarget& target) {
  return target.https ? pool::PoolScheme::Https : pool::PoolScheme::Http;
}

upstream::ForwardResult build(const Timed& t, const pool::UpstreamSender& sender, const std::string& path) {
  upstream::ForwardTarget target{
      t.method,
      path,
      scheme_of(t.target),
      t.target.url.bare_host(),
      t.target.port,
      sender.is_http2() ? upstream::UpstreamVersion::Http2 : upstream::UpstreamVersion::Http1};
  return upstream::build_forward_request(target, t.headers, t.body);
}

// From the send to the decoded body.
asio::awaitable<std::expected<UpstreamReply, std::string>> send_and_read(std::shared_ptr<Timed> t,
                                                                         pool::AcquiredConnection acquired) {
  const std::string path = path_and_query(t->target.url);
  const auto& host = t->target.host;
  const auto port = t->target.port;
  auto request = build(*t, acquired.sender, path);
  if (!request)
    co_return std::unexpected(response_to_error(request.error().status, "Failed to build repeat request"));
  const auto send_started = Clock::now();
  auto sent = co_await acquired.sender.send_request(std::move(*request));
  if (!sent) {
    const TransportError& failed = sent.error();
    if (!upstream::may_resend(failed, t->method, acquired.reused, acquired.sender.is_http2()))
      co_return std::unexpected(fmt::format("Request failed to {}:{}: {}", host, port,
                                            upstream::format_error_chain(failed.text())));
    if (failed.unprocessed)
      spdlog::debug("Repeat to {}:{} was not processed by the origin ({}), retrying on fresh connection",
                    host, port, failed.text());
    else
      spdlog::debug("Pooled repeat connection to {}:{} was stale ({}), retrying on fresh connection", host,
                    port, failed.text());
    const auto fresh_started = Clock::now();
    auto opened = co_await establish_fresh_repeat_connection(
        *t->upstream, std::string(t->target.url.bare_host()), port, scheme_of(t->target), t->force_http1);
    if (!opened)
      co_return std::unexpected(
          response_to_error(opened.error().status, "Failed to establish fresh repeat upstream connection"));
    t->connection_wait_ms += ms_since(fresh_started);
    acquired = std::move(*opened);
    if (!t->abandoned)
      t->state->traffic().set_remote_address(t->request_id, endpoint_text(acquired.peer_addr));
    auto again = build(*t, acquired.sender, path);
    if (!again)
      co_return std::unexpected(response_to_error(again.error().status, "Failed to build repeat request"));
    sent = co_await acquired.sender.send_request(std::move(*again));
    if (!sent)
      co_return std::unexpected(fmt::format("Request failed to {}:{} (after retry): {}", host, port,
                                            upstream::format_error_chain(sent.error().text())));
  }
  pool::UpstreamResponse& response = *sent;
  if (!t->abandoned) {
    models::TimingInfo timing;
    timing.dns_resolution_ms = acquired.dns_resolution_ms;
    timing.tcp_connect_ms = acquired.tcp_connect_ms;
    timing.tls_handshake_ms = acquired.tls_handshake_ms;
    timing.ttfb_ms = ms_since(send_started);
    timing.pool_wait_ms = t->connection_wait_ms;
    t->state->traffic().merge_timing(t->request_id, timing);
    t->state->traffic().set_http_version(t->request_id, version_text(response.version));
    t->state->traffic().mark_request_answered_by_origin(t->request_id);
  }
  const bool keep_alive = upstream::response_is_keep_alive(response.version, response.headers);
  UpstreamReply reply;
  reply.status = response.status;
  reply.status_text = std::string(http1::reason_phrase(response.status));
  reply.headers = http::canonical_header_pairs(response.headers);
  auto collected = co_await http::body_limit::collect_bounded(std::move(response.body), t->limits.body_bytes);
  if (!collected) {
    if (collected.error().kind == http::BodyCollectError::Kind::LimitExceeded)
      co_return std::unexpected(
          fmt::format("Repeat response body exceeds the {}-byte limit", t->limits.body_bytes));
    co_return std::unexpected(fmt::format("Failed to read repeat response body: {}",
                                          upstream::format_error_chain(collected.error().error.text())));
  }
  if (keep_alive)
    t->upstream->pool->checkin(std::move(acquired.key), std::move(acquired.sender), acquired.peer_addr);
  const std::string decoded =
      decompress::decompress_body(collected->view(), decompress::get_content_encoding(reply.headers));
  reply.body.assign(decoded.begin(), decoded.end());
  co_return reply;
}

}  // namespace

std::expected<RepeatTarget, std::string> RepeatTarget::resolve(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed) return std::unexpected(std::string(base::url_error_text(parsed.error())));
  RepeatTarget out;
  const std::string_view scheme = parsed->scheme();
  if (scheme == "http")
    out.https = false;
  else if (scheme == "https")
    out.https = true;
  else
    return std::unexpected(fmt::format("Unsupported URL scheme: {}", scheme));
  if (!parsed->has_host() || parsed->host().empty()) return std::unexpected(std::string("No host in URL"));
  out.host = std::string(parsed->host());
  out.port = parsed->port().value_or(out.https ? 443 : 80);
  out.url = std::move(*parsed);
  return out;
}

std::string path_and_query(const base::Url& url) {
  std::string out(url.path().empty() ? std::string_view("/") : url.path());
  if (auto query = url.query()) out.append("?").append(*query);
  return out;
}

bool should_force_http1(bool https, const HeaderList& headers) {
  if (!https) return true;
  for (const auto& [name, value] : headers)
    if (base::equals_ignore_ascii_case(name, "upgrade")) return true;
  return false;
}

std::string response_to_error(std::uint16_t status, std::string_view context) {
  const std::string_view phrase = http1::reason_phrase(status);
  return fmt::format("{}: {} {}", context, status,
                     phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

asio::awaitable<std::expected<pool::AcquiredConnection, http::Response>> establish_fresh_repeat_connection(
    const upstream::UpstreamServices& upstream, std::string host, std::uint16_t port, pool::PoolScheme scheme,
    bool force_http1) {
  pool::PoolKey key{scheme, host, port, upstream.network_generation()};
  if (scheme == pool::PoolScheme::Https) {
    auto opened = co_await upstream::establish_https_fresh(upstream, std::move(key), std::move(host), port,
                                                           force_http1);
    co_return opened;
  }
  auto opened =
      co_await upstream::establish_http1_plain_fresh(upstream, std::move(key), std::move(host), port);
  co_return opened;
}

asio::awaitable<std::expected<UpstreamReply, std::string>> execute_upstream_request(
    std::shared_ptr<state::AppState> state, const upstream::UpstreamServices& upstream,
    const RepeatTarget& target, const models::RepeatRequest& request, const std::string& request_id,
    RepeatLimits limits) {
  if (!http::is_valid_name(request.method)) co_return std::unexpected(std::string("invalid HTTP method"));
  auto t = std::make_shared<Timed>();
  t->state = state;
  t->upstream = std::make_shared<const upstream::UpstreamServices>(upstream);
  t->target = target;
  t->method = request.method;
  t->headers = request.headers;
  if (request.body && !request.body->empty())
    t->body = SharedBytes(std::string(request.body->begin(), request.body->end()));
  t->force_http1 = should_force_http1(target.https, request.headers);
  t->request_id = request_id;
  t->limits = limits;
  const std::string path = path_and_query(target.url);
  spdlog::debug("Repeating upstream request via {}: {} {}:{}{}", target.https ? "Https" : "Http",
                base::LogText{request.method}, base::LogText{target.host}, target.port, base::LogUrl{path});

  const auto acquire_started = Clock::now();
  auto acquired = co_await upstream::acquire_upstream(upstream, target.url.bare_host(), target.port,
                                                      scheme_of(target), t->force_http1);
  if (!acquired)
    co_return std::unexpected(
        response_to_error(acquired.error().status, "Failed to establish repeat upstream connection"));
  t->connection_wait_ms = ms_since(acquire_started);
  state->traffic().set_remote_address(request_id, endpoint_text(acquired->peer_addr));

  // The send and the whole body run under one time limit; the part that runs them owns all it
  // needs, so a time-out can answer at once. The time-out also cancels the part on its strand, so
  // the wait it is in ends now and its upstream connection is closed instead of kept busy.
  const auto ex = co_await asio::this_coro::executor;
  const auto part_strand = asio::make_strand(ex);
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto done = std::make_shared<Done>(ex, 1);
  auto stop = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      part_strand,
      [](std::shared_ptr<Timed> t, pool::AcquiredConnection acquired) -> asio::awaitable<void> {
        auto work = send_and_read(t, std::move(acquired));
        t->result.emplace(co_await std::move(work));
      }(t, std::move(*acquired)),
      asio::bind_cancellation_slot(stop->slot(), [done, stop](const std::exception_ptr& error) {
        // A cancelled part ends by throwing at its next wait: that is the time-out, not a fault.
        try {
          if (error) std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
          if (e.code() != asio::error::operation_aborted) base::log_task_failure("replay", error);
        } catch (...) {
          base::log_task_failure("replay", error);
        }
        done->try_send(boost::system::error_code{});
      }));
  asio::steady_timer timer(ex, limits.timeout);
  auto finished = done->async_receive(asio::as_tuple(asio::use_awaitable));
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = std::move(finished) || std::move(expired);
  auto which = co_await std::move(first);
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) {
    // The caller went away (an MCP session that ended mid-call): the part must not go on holding its
    // upstream connection until the time-out.
    t->abandoned = true;
    asio::post(part_strand, [stop] { stop->emit(asio::cancellation_type::terminal); });
    co_return std::unexpected(std::string(kReplayCancelled));
  }
  if (which.index() == 1 || !t->result) {
    t->abandoned = true;
    asio::post(part_strand, [stop] { stop->emit(asio::cancellation_type::terminal); });
    co_return std::unexpected(fmt::format("Request to {}:{} timed out after {} s", target.host, target.port,
                                          limits.timeout.count()));
  }
  co_return std::move(*t->result);
}

asio::awaitable<std::expected<RepeatOutcome, RepeatFailure>> execute_repeat_request(
    std::shared_ptr<state::AppState> state, const upstream::UpstreamServices& upstream,
    models::RepeatRequest request, RepeatLimits limits) {
  auto target = RepeatTarget::resolve(request.url);
  if (!target) co_return std::unexpected(RepeatFailure{std::nullopt, std::move(target.error())});
  const std::string id = state->traffic().next_request_id();
  const auto attribution = state->active_scenario_attribution();
  models::HttpRequest record;
  record.id = id;
  record.method = request.method;
  record.url = request.url;
  record.headers = request.headers;
  record.client = request.client;
  record.simulator = request.simulator;
  record.scenario_id = attribution.scenario_id;
  record.scenario_name = attribution.scenario_name;
  record.body = request.body;
  record.timestamp = base::Timestamp::now(state->clock());
  record.status = models::RequestStatus::Pending;
  state->traffic().emit_request_with_tools(record, {models::ToolName::Repeat}, {});

  const auto started = Clock::now();
  auto exchange = execute_upstream_request(state, upstream, *target, request, id, limits);
  std::expected<UpstreamReply, std::string> reply = std::unexpected(std::string());
  std::exception_ptr cancelled;
  try {
    reply = co_await std::move(exchange);
  } catch (...) {
    // Recorded like any failed send, so the logged request does not stay pending for ever.
    cancelled = std::current_exception();
    reply = std::unexpected(std::string(kReplayCancelled));
  }
  models::HttpResponse stored;
  stored.request_id = id;
  if (!reply) {
    stored.status = 0;
    stored.headers = {{"X-Corvane-Error", reply.error()}};
    const std::string text = "Request failed: " + reply.error();
    stored.body = models::Bytes(text.begin(), text.end());
    stored.timestamp = base::Timestamp::now(state->clock());
    state->traffic().emit_response(std::move(stored));
    // The error response is this side's own: the exchange itself failed.
    record.status = models::RequestStatus::Failed;
    state->traffic().emit_request(record);
    if (cancelled) std::rethrow_exception(cancelled);
    co_return std::unexpected(RepeatFailure{id, std::move(reply.error())});
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  RepeatOutcome out;
  out.request_id = id;
  out.status = reply->status;
  out.status_text = std::move(reply->status_text);
  out.headers = std::move(reply->headers);
  out.body = std::move(reply->body);
  out.duration_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  stored.status = out.status;
  stored.headers = out.headers;
  stored.body = out.body;
  stored.timestamp = base::Timestamp::now(state->clock());
  state->traffic().emit_response(std::move(stored));
  co_return out;
}

}  // namespace corvane::proxy::repeat
