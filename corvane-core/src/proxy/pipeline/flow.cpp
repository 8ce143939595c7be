// The exchange flow every request runs through: the steps in order, the origin and the answer.

#include "proxy/pipeline/flow.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ssl/error.hpp>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/limits.h"
#include "base/log_span.h"
#include "base/log_url.h"
#include "base/unicode.h"
#include "base/url.h"
#include "http/answers.h"
#include "http/body_collect.h"
#include "http/body_limit.h"
#include "http/h2_ext_connect.h"
#include "http/header_utils.h"
#include "http/wait.h"
#include "models/exchange.h"
#include "proxy/host.h"
#include "proxy/pipeline/block_rules.h"
#include "proxy/pipeline/context.h"
#include "proxy/pipeline/map_local.h"
#include "proxy/pipeline/passthrough.h"
#include "proxy/pipeline/publish.h"
#include "proxy/pipeline/request_body_tee.h"
#include "proxy/pipeline/request_breakpoint.h"
#include "proxy/pipeline/request_scripts.h"
#include "proxy/pipeline/response_breakpoint.h"
#include "proxy/pipeline/response_buffering.h"
#include "proxy/pipeline/response_scripts.h"
#include "proxy/pipeline/script_runs.h"
#include "proxy/pipeline/self_address.h"
#include "proxy/pipeline/step_result.h"
#include "proxy/pipeline/streaming_response.h"
#include "proxy/pipeline/timing.h"
#include "proxy/pipeline/upgrade_response.h"
#include "proxy/server/acceptor.h"
#include "proxy/server/proxy_services.h"
#include "proxy/server/server.h"
#include "proxy/upstream/connect.h"
#include "proxy/upstream/forward.h"
#include "proxy/upstream/retry.h"
#include "rules/engine.h"
#include "state/app_state.h"

namespace corvane::proxy::pipeline {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kFlowEmptyTargetHost = "Invalid or empty hostname";

std::string response_version_text(unsigned version) {
  if (version == 20) return "HTTP/2.0";
  if (version == 10) return "HTTP/1.0";
  return "HTTP/1.1";
}

// A failure answered after the request was stored: the exchange is recorded as failed, with the
// answer the client got, instead of staying pending for ever.
asio::awaitable<Response> answer_failed(ExchangeContext& context, Exchange& ex, Response answer) {
  auto collected =
      co_await body_limit::collect_bounded(std::move(answer.body), base::kBodyLimits.buffered_bytes);
  SharedBytes text = collected ? std::move(*collected) : SharedBytes();
  models::HttpResponse stored;
  stored.request_id = ex.record.id;
  stored.status = answer.status;
  stored.headers = canonical_header_pairs(answer.headers);
  stored.body = models::to_bytes(text.view());
  stored.timestamp = context.now();
  context.capture().emit_response(stored);
  ex.record.status = models::RequestStatus::Failed;
  context.capture().emit_request(ex.record);
  ex.end = ExchangeEnd::Failed;
  answer.body = http::full_body(std::move(text));
  co_return answer;
}

// What the forwarding stage ends with: the client's answer, or a failure still to be recorded.
using Forwarded = std::expected<ServiceResult, Response>;

std::unexpected<Response> failure(std::uint16_t status, std::string text) {
  return std::unexpected(http::error_response(status, std::move(text)));
}

Forwarded refuse_self_addressed(const Exchange& ex, const ExchangeRoute& route) {
  route.logger->error("Refusing request to {}: it is addressed to the proxy itself",
                      base::LogUrl{ex.full_url});
  return failure(400, kAddressedToProxyText);
}

// --- the request side: each step goes on, answers, or closes ---

// The body is held whole only when a request breakpoint, script or map-local rule may need it.
asio::awaitable<StepResult> take_body(ExchangeContext& context, Exchange& ex, ProxyBody body,
                                      const ExchangeRoute& route) {
  ex.buffered = context.has_matching_request_breakpoint(ex.full_url, ex.method) ||
                context.has_matching_request_script(ex.full_url, ex.method) ||
                context.has_matching_map_local(ex.full_url, ex.method);
  if (!ex.buffered) {
    ex.body_stream = std::move(body);
    co_return StepResult::next();
  }
  auto collected = co_await body_limit::collect_bounded(std::move(body), base::kBodyLimits.buffered_bytes);
  auto handled =
      http::handle_request_body_collect(std::move(collected), ex.method, ex.full_url, route.request_label);
  if (!handled) co_return StepResult::answer(std::move(handled.error()));
  ex.body = std::move(*handled);
  co_return StepResult::next();
}

// The record, then the outgoing copies (after it, so that a request no rule can edit moves its
// headers instead of copying them).
StepResult record_request(ExchangeContext& context, Exchange& ex) {
  ex.build_record(context);
  context.capture().emit_request(ex.record);
  ex.out_url = ex.full_url;
  if (ex.buffered)
    ex.out_headers = ex.header_pairs;
  else
    ex.out_headers = std::move(ex.header_pairs);
  ex.out_body = ex.body;
  ex.out_method = ex.method;
  return StepResult::next();
}

asio::awaitable<StepResult> check_block_rules(ExchangeContext& context, Exchange& ex) {
  auto blocked = co_await pipeline::check_block_rules(ex.client, context, ex.record, ex.full_url, ex.method);
  if (!blocked) co_return StepResult::close(std::move(blocked.error()));
  if (*blocked) co_return StepResult::answer(std::move(**blocked));
  co_return StepResult::next();
}

StepResult check_deny_all(ExchangeContext& context, Exchange& ex) {
  if (auto refused = pipeline::check_passthrough_deny_all(context, ex.record, ex.full_url, ex.method))
    return StepResult::answer(std::move(*refused));
  return StepResult::next();
}

asio::awaitable<StepResult> pause_at_request_breakpoint(ExchangeContext& context, Exchange& ex) {
  if (!ex.buffered) co_return StepResult::next();
  const base::MonoTime paused_at = context.clock().monotonic_now();
  auto paused = co_await pipeline::check_request_breakpoint(context, ex.id, ex.method, ex.full_url,
                                                            ex.header_pairs, ex.body, ex.app_name);
  pipeline::record_breakpoint_ms(context, ex.id, paused_at);
  if (!paused) co_return StepResult::answer(std::move(paused.error()));
  if (*paused) {
    ex.out_url = std::move((*paused)->url);
    ex.out_headers = std::move((*paused)->headers);
    ex.out_body = std::move((*paused)->body);
  }
  co_return StepResult::next();
}

asio::awaitable<StepResult> run_request_scripts(ExchangeContext& context, const ProxyServices& services,
                                                Exchange& ex, const ExchangeRoute& route) {
  if (!ex.buffered) co_return StepResult::next();
  const base::MonoTime scripts_started = context.clock().monotonic_now();
  pipeline::RequestScriptApply scripted;
  if (const pipeline::ScriptRuns* runs = services.script_runs.get())
    scripted = co_await pipeline::apply_request_scripts(context, *runs, ex.id, ex.method, ex.out_url,
                                                        std::move(ex.out_headers), std::move(ex.out_body),
                                                        ex.app_name, route.span);
  else
    scripted = co_await pipeline::apply_request_scripts(context, ex.id, ex.method, ex.out_url,
                                                        std::move(ex.out_headers), std::move(ex.out_body),
                                                        ex.app_name, route.span);
  ex.out_method = std::move(scripted.method);
  ex.out_url = std::move(scripted.url);
  ex.out_headers = std::move(scripted.headers);
  ex.out_body = std::move(scripted.body);
  pipeline::record_script_ms(context, ex.id, scripts_started);
  co_return StepResult::next();
}

asio::awaitable<StepResult> answer_from_map_local(ExchangeContext& context, const ProxyServices& services,
                                                  Exchange& ex) {
  if (!ex.buffered) co_return StepResult::next();
  auto local = co_await pipeline::check_map_local(context, ex.id, ex.out_url, ex.method, ex.out_headers,
                                                  ex.out_body, services.state);
  if (local) co_return StepResult::answer(std::move(*local));
  co_return StepResult::next();
}

StepResult check_deny_unmatched(ExchangeContext& context, Exchange& ex) {
  if (auto refused = pipeline::check_passthrough_unmatched(context, ex.record, ex.out_url, ex.method))
    return StepResult::answer(std::move(*refused));
  return StepResult::next();
}

asio::awaitable<StepResult> delay_request(ExchangeContext& context, Exchange& ex,
                                          const ExchangeRoute& route) {
  if (const auto delays = context.get_throttle_delays(ex.out_url, ex.method)) {
    ex.request_delay_ms = delays->request_delay_ms;
    ex.response_delay_ms = delays->response_delay_ms;
  }
  ex.throttled = ex.request_delay_ms != 0 || ex.response_delay_ms != 0;
  if (ex.request_delay_ms != 0) {
    base::LogSpan::debug(route.span, *route.logger,
                         "Network Conditioning: applying {}ms request delay for {}", ex.request_delay_ms,
                         base::LogUrl{ex.out_url});
    context.capture().add_request_tools(ex.id, {models::ToolName::NetworkConditioning}, {});
    co_await http::wait_ms(ex.request_delay_ms);
  }
  co_return StepResult::next();
}

// --- forwarding: everything after the request delay ---

asio::awaitable<void> delay_response(const Exchange& ex, const ExchangeRoute& route) {
  if (ex.response_delay_ms == 0) co_return;
  base::LogSpan::debug(route.span, *route.logger, "Network Conditioning: applying {}ms response delay for {}",
                       ex.response_delay_ms, base::LogUrl{ex.out_url});
  co_await http::wait_ms(ex.response_delay_ms);
}

// g++ 12 pairs the inlined coroutine-frame delete of Asio's awaitables with the wrong allocator
// and warns falsely at the end of this coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The response side of a collected answer: its breakpoint, its scripts, the response delay, then
// the record of what the client gets.
asio::awaitable<ServiceResult> finish_collected(ExchangeContext& context, const ProxyServices& services,
                                                Exchange& ex, const ExchangeRoute& route,
                                                std::uint16_t status, HeaderList headers,
                                                std::optional<SharedBytes> body,
                                                std::vector<models::ToolName> tools,
                                                HeaderCaseMap answer_case) {
  std::uint16_t client_status = status;
  HeaderList client_headers = headers;
  std::optional<SharedBytes> client_body = std::move(body);
  std::optional<SharedBytes> recorded_body;
  bool modified = false;

  auto paused = co_await pipeline::check_response_breakpoint(context, ex.id, ex.method, ex.out_url, headers,
                                                             client_body, status);
  if (!paused) co_return std::move(paused.error());
  if (*paused) {
    pipeline::ResumedResponse& resumed = **paused;
    client_status = resumed.status;
    client_headers = std::move(resumed.headers);
    client_body = std::move(resumed.body);
    recorded_body = std::move(resumed.recorded_body);
    modified = resumed.modified;
    pipeline::append_response_tools(tools, std::move(resumed.response_tools));
  }

  const base::MonoTime scripts_started = context.clock().monotonic_now();
  pipeline::ResponseScriptApply scripted;
  if (const pipeline::ScriptRuns* runs = services.script_runs.get())
    scripted = co_await pipeline::apply_response_scripts(context, *runs, ex.id, ex.method, ex.out_url,
                                                         client_status, std::move(client_headers),
                                                         std::move(client_body), route.span);
  else
    scripted = co_await pipeline::apply_response_scripts(context, ex.id, ex.method, ex.out_url, client_status,
                                                         std::move(client_headers), std::move(client_body),
                                                         route.span);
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
  pipeline::record_script_ms(context, ex.id, scripts_started);
  pipeline::append_response_tools(tools, std::move(scripted.tools));

  co_await delay_response(ex, route);
  pipeline::emit_http_response(context, ex.id, client_status, client_headers, client_body, std::nullopt,
                               modified, std::move(recorded_body), std::move(tools));
  Response answer = pipeline::build_client_response(client_status, client_headers, std::move(client_body));
  answer.header_case = std::move(answer_case);
  co_return answer;
}
#pragma GCC diagnostic pop

asio::awaitable<Forwarded> forward(ExchangeContext& context, const ProxyServices& services, Exchange& ex,
                                   const ExchangeRoute& route) {
  const base::Clock& clock = context.clock();

  // The target: an edited URL that parses names where the request goes.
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
    route.logger->error(fmt::runtime(route.empty_host_line), base::LogUrl{ex.full_url});
    co_return failure(400, kFlowEmptyTargetHost);
  }
  const pool::PoolScheme scheme = route.always_tls || (parsed_url && parsed_url->scheme() == "https")
                                      ? pool::PoolScheme::Https
                                      : pool::PoolScheme::Http;
  const bool force_http1 = route.always_http1 || ex.upgrade.has_value();
  const std::string dial_host(bare_host(target_host));
  // A destination written as an address is refused before anything connects to it; a name is
  // checked once it has been resolved and connected.
  if (route.local_addr) {
    boost::system::error_code not_literal;
    if (const auto literal = asio::ip::make_address(dial_host, not_literal);
        !not_literal && pipeline::addressed_to_proxy(tcp::endpoint(literal, target_port), *route.local_addr))
      co_return refuse_self_addressed(ex, route);
  }

  std::string path;
  if (parsed_url)
    path = std::string(parsed_url->path_and_query());
  else
    path = ex.target_path.empty() ? std::string("/") : ex.target_path;

  std::string send_method = ex.method;
  if (ex.out_method != ex.method && is_valid_name(ex.out_method)) send_method = ex.out_method;
  // An HTTP/2 extended CONNECT goes to the origin as the HTTP/1.1 upgrade it stands for; the
  // record keeps the client's CONNECT.
  if (route.ext_connect_protocol) {
    auto translated =
        translate_request_h2_ext_connect_to_h1(std::move(ex.out_headers), *route.ext_connect_protocol);
    send_method = std::move(translated.method);
    ex.out_headers = std::move(translated.headers);
  }

  // The connection.
  const base::MonoTime pool_wait_started = clock.monotonic_now();
  auto acquired = co_await upstream::acquire_upstream(*services.upstream, dial_host, target_port, scheme,
                                                      force_http1, route.span);
  pipeline::record_pool_wait_ms(context, ex.id, pool_wait_started);
  if (!acquired) co_return std::unexpected(std::move(acquired.error()));
  if (route.local_addr && pipeline::addressed_to_proxy(acquired->peer_addr, *route.local_addr))
    co_return refuse_self_addressed(ex, route);
  context.capture().set_remote_address(ex.id, endpoint_text(acquired->peer_addr));

  // A message never carries both framings: an edit that set Content-Length wins.
  if (find_header(ex.out_headers, "content-length"))
    std::erase_if(ex.out_headers, [](const HeaderPair& pair) {
      return base::equals_ignore_ascii_case(pair.first, "transfer-encoding");
    });

  // The forwarded request; a streamed body passes through the tee that copies it for the record.
  // A body held whole or already over (most GETs, every upgrade) can be sent again; one still
  // streaming from the client cannot, since what the first attempt read of it is gone.
  const bool body_replayable = ex.buffered || !ex.body_stream || ex.body_stream->is_end_stream();
  auto build = [&](const pool::UpstreamSender& sender) -> upstream::ForwardResult {
    upstream::ForwardTarget target{
        send_method, path,
        scheme,      dial_host,
        target_port, sender.is_http2() ? upstream::UpstreamVersion::Http2 : upstream::UpstreamVersion::Http1};
    upstream::ForwardResult built;
    if (ex.buffered) {
      built = upstream::build_forward_request(target, ex.out_headers, ex.out_body, ex.header_case);
    } else {
      // A body already over has nothing to copy: it skips the tee and its store task.
      ProxyBody body = ex.body_stream ? std::move(ex.body_stream) : http::empty_body();
      if (!body->is_end_stream())
        body = pipeline::spawn_request_body_tee(services.state, ex.id, std::move(body));
      built = upstream::build_forward_request_with_body(target, ex.out_headers, std::move(body), false,
                                                        ex.header_case);
    }
    if (built) built->record_answer_case = route.keeps_answer_case;
    return built;
  };
  auto request = build(acquired->sender);
  if (!request) co_return std::unexpected(std::move(request.error()));

  const base::MonoTime send_started = clock.monotonic_now();
  auto sent = co_await acquired->sender.send_request(std::move(*request));

  // One resend on a fresh connection when the origin refused the request unprocessed or a reused
  // pooled connection turned out stale.
  if (!sent) {
    const TransportError& failed = sent.error();
    if (!(body_replayable &&
          upstream::may_resend(failed, send_method, acquired->reused, acquired->sender.is_http2()))) {
      const std::string chain = upstream::format_error_chain(failed.text());
      route.logger->error("Request failed to {}:{}: {}", target_host, target_port, chain);
      co_return failure(502, fmt::format("Request failed: {}", chain));
    }
    // An exchange the origin never saw (refused, or queued past a GOAWAY) may go again while the
    // origin keeps ending connections: at most a few times, each on the session opened after the
    // refusal. One that failed otherwise goes once more only.
    for (std::size_t resends = 1;; ++resends) {
      const TransportError& last = sent.error();
      if (last.unprocessed)
        base::LogSpan::debug(
            route.span, *route.logger,
            "Request to {}:{} was not processed by the origin ({}), retrying on fresh connection",
            target_host, target_port, last.text());
      else
        base::LogSpan::debug(route.span, *route.logger, fmt::runtime(route.stale_retry_line), target_host,
                             target_port, last.text());
      pool::PoolKey key{scheme, dial_host, target_port, context.network_generation()};
      std::optional<upstream::AcquireResult> fresh;
      if (scheme == pool::PoolScheme::Https) {
        auto opened = co_await upstream::establish_https_shared(
            *services.upstream, key, dial_host, target_port, force_http1, route.span, &acquired->sender);
        fresh.emplace(std::move(opened));
      } else {
        auto opened = co_await upstream::establish_http1_plain_fresh(*services.upstream, key, dial_host,
                                                                     target_port, route.span);
        fresh.emplace(std::move(opened));
      }
      if (!*fresh) co_return std::unexpected(std::move(fresh->error()));
      acquired.emplace(std::move(**fresh));
      context.capture().set_remote_address(ex.id, endpoint_text(acquired->peer_addr));
      auto again = build(acquired->sender);
      if (!again) co_return std::unexpected(std::move(again.error()));
      sent = co_await acquired->sender.send_request(std::move(*again));
      if (sent) break;
      if (!sent.error().unprocessed || resends >= base::kUpstreamLimits.max_unprocessed_resend_count) {
        const std::string chain = upstream::format_error_chain(sent.error().text());
        route.logger->error("Request failed to {}:{} (after retry): {}", target_host, target_port, chain);
        co_return failure(502, fmt::format("Request failed: {}", chain));
      }
    }
  }
  pool::UpstreamResponse& response = *sent;

  {
    models::TimingInfo timing;
    timing.dns_resolution_ms = acquired->dns_resolution_ms;
    timing.tcp_connect_ms = acquired->tcp_connect_ms;
    timing.tls_handshake_ms = acquired->tls_handshake_ms;
    timing.ttfb_ms = pipeline::duration_ms(clock.monotonic_now() - send_started);
    context.capture().merge_timing(ex.id, timing);
  }
  context.capture().set_http_version(ex.id, response_version_text(response.version));
  context.capture().mark_request_answered_by_origin(ex.id);

  // An upgrade both sides asked for goes to the upgrade tunnels. The answer's values go on byte for
  // byte; only its record shows them as text.
  HeaderList response_pairs = grouped_header_pairs(response.headers);
  std::vector<models::ToolName> tools;
  if (ex.throttled) tools.push_back(models::ToolName::NetworkConditioning);
  if (ex.upgrade && response.upgrade && response.status == 101 && find_header(response.headers, "upgrade") &&
      http::header_contains_token(response.headers, "connection", "upgrade")) {
    ex.end = ExchangeEnd::Upgraded;
    auto answer = co_await pipeline::finalize_upgrade_response(
        services.state, ex.id, response.status, std::move(response_pairs), std::move(tools), ex.out_url,
        ex.response_delay_ms, std::move(*ex.upgrade), std::move(*response.upgrade),
        route.ext_connect_protocol);
    answer.header_case = std::move(response.header_case);
    co_return ServiceResult(std::move(answer));
  }
  ex.upgrade.reset();
  response.upgrade.reset();

  // An interim status cannot end an exchange: the client would wait for an answer that never comes.
  if (response.status < 200) {
    route.logger->error("Refusing status {} from {}:{} as a final answer", response.status, target_host,
                        target_port);
    co_return failure(502, fmt::format("Invalid response status {}", response.status));
  }

  // Streamed, unless a response breakpoint or script needs the answer whole.
  const bool keep_alive = upstream::response_is_keep_alive(response.version, response.headers);
  const auto content_length = http::response_content_length(response.headers);
  ex.end = ExchangeEnd::Answered;
  if (!pipeline::response_requires_buffering(context, ex.id, ex.method, ex.out_url, content_length)) {
    co_await delay_response(ex, route);
    std::optional<pipeline::PooledConnectionReturn> pooled;
    if (keep_alive)
      pooled.emplace(pipeline::PooledConnectionReturn{std::move(acquired->key), std::move(acquired->sender),
                                                      acquired->peer_addr});
    // The capture shares the exchange's strand: its frames reach the client's writer without a hop.
    auto here = co_await asio::this_coro::executor;
    Response answer = pipeline::build_streaming_client_response(
        services.state, ex.id, response.status, std::move(response_pairs), std::move(response.body),
        std::move(pooled), std::move(tools), std::move(here), std::move(ex.charge));
    answer.header_case = std::move(response.header_case);
    co_return ServiceResult(std::move(answer));
  }

  const base::MonoTime download_started = clock.monotonic_now();
  auto collected =
      co_await body_limit::collect_bounded(std::move(response.body), base::kBodyLimits.buffered_bytes);
  auto handled =
      http::handle_response_body_collect(std::move(collected), ex.method, ex.out_url, route.response_label);
  if (!handled) co_return std::unexpected(std::move(handled.error()));
  pipeline::record_response_download_ms(context, ex.id, download_started);
  // The body was read whole: the connection may serve the next exchange while the rules run.
  if (keep_alive)
    services.upstream->pool->checkin(std::move(acquired->key), std::move(acquired->sender),
                                     acquired->peer_addr);
  auto finished =
      co_await finish_collected(context, services, ex, route, response.status, std::move(response_pairs),
                                std::move(*handled), std::move(tools), std::move(response.header_case));
  co_return finished;
}

// How a step that ended the exchange ended it.
ExchangeEnd end_of(const StepResult& result, bool recorded) {
  if (result.goes_on()) return ExchangeEnd::InFlight;
  if (!result.answers()) return ExchangeEnd::Closed;
  return recorded ? ExchangeEnd::Local : ExchangeEnd::Refused;
}

}  // namespace

rules::ClientContext client_context_for(const tcp::endpoint& client_addr,
                                        std::optional<std::string> app_name) {
  const asio::ip::address ip = canonical_peer_ip(client_addr);
  const rules::IpAddress rule_ip = ip.is_v4() ? rules::IpAddress::v4_from(ip.to_v4().to_bytes())
                                              : rules::IpAddress::v6_from(ip.to_v6().to_bytes());
  return rules::ClientContext(rule_ip, std::move(app_name));
}

bool asks_for_upgrade(std::string_view method, const BodyStream& body, const HeaderList& headers) {
  return method == "GET" && body.is_end_stream() && find_header(headers, "upgrade") &&
         http::header_contains_token(headers, "connection", "upgrade");
}

asio::awaitable<ServiceResult> run_exchange(ExchangeContext& context, const ProxyServices& services,
                                            Exchange& ex, ProxyBody body, const ExchangeRoute& route) {
  ex.charge = context.traffic().charge_live_exchange(route.always_tls);
  // The request side, in order; the first step that does not go on ends the exchange.
  auto finish = [&ex, &route](StepResult result) {
    ex.end = end_of(result, !ex.record.id.empty());
    base::LogSpan::debug(route.span, *route.logger, "Exchange {} {}", ex.id, end_text(ex.end));
    return std::move(result).into_service_result();
  };
  if (auto r = co_await take_body(context, ex, std::move(body), route); !r.goes_on())
    co_return finish(std::move(r));
  record_request(context, ex);
  if (auto r = co_await check_block_rules(context, ex); !r.goes_on()) co_return finish(std::move(r));
  if (auto r = check_deny_all(context, ex); !r.goes_on()) co_return finish(std::move(r));
  if (auto r = co_await pause_at_request_breakpoint(context, ex); !r.goes_on())
    co_return finish(std::move(r));
  if (auto r = co_await run_request_scripts(context, services, ex, route); !r.goes_on())
    co_return finish(std::move(r));
  if (auto r = co_await answer_from_map_local(context, services, ex); !r.goes_on())
    co_return finish(std::move(r));
  if (auto r = check_deny_unmatched(context, ex); !r.goes_on()) co_return finish(std::move(r));
  if (auto r = co_await delay_request(context, ex, route); !r.goes_on()) co_return finish(std::move(r));

  // Forwarding: the client's answer, or a failure recorded with the proxy's own answer.
  auto forwarded = co_await forward(context, services, ex, route);
  if (!forwarded) co_return co_await answer_failed(context, ex, std::move(forwarded.error()));
  base::LogSpan::debug(route.span, *route.logger, "Exchange {} {}", ex.id, end_text(ex.end));
  co_return std::move(*forwarded);
}

}  // namespace corvane::proxy::pipeline
