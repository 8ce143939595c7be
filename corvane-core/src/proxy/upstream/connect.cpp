// Getting a sender to an origin: a pooled one, else a fresh connection.

#include "proxy/upstream/connect.h"
#include "base/log_url.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "http/answers.h"
#include "network/deadline.h"
#include "proxy/tls_byte_stream.h"
#include "proxy/upstream/clients.h"
#include "proxy/upstream/log.h"

namespace corvane::proxy::upstream {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A DNS name as a TLS server name: labels of letters, digits, '-' and '_', 1 to 63 bytes, not
// starting or ending with '-', 253 bytes at most, one trailing dot allowed.
std::optional<std::string> server_name_fault(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return "invalid dns name";
  std::size_t start = 0;
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return "invalid dns name";
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return "invalid dns name";
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::nullopt;
}

Response dial_failure(const DialFailure& failure) {
  return http::error_response(failure.status, failure.message);
}

pool::AcquiredConnection fresh_result(pool::PoolKey key, const DialOutcome& dial,
                                      pool::UpstreamSender sender) {
  return pool::AcquiredConnection{dial.dns_ms,    dial.connect_ms,   std::nullopt, std::move(key),
                                  dial.peer_addr, std::move(sender), false};
}

// A connection taken from the pool: no dial of its own to time.
pool::AcquiredConnection reused_result(pool::PoolKey key, pool::PooledConnection pooled) {
  return pool::AcquiredConnection{
      std::nullopt, std::nullopt, std::nullopt, std::move(key), pooled.peer_addr, std::move(pooled.sender),
      true};
}

// Dial, TLS handshake and the sender for its protocol; the caller holds the connect permit.
asio::awaitable<AcquireResult> connect_https(const UpstreamServices& services, pool::PoolKey key,
                                             std::string host, std::uint16_t port, bool force_http1,
                                             const base::LogSpan* parent);

}  // namespace

asio::awaitable<std::shared_ptr<void>> UpstreamDialer::acquire_permit(const pool::PoolKey&) {
  co_return nullptr;
}

asio::awaitable<std::expected<DialOutcome, DialFailure>> DirectDialer::dial(std::string host,
                                                                            std::uint16_t port,
                                                                            const base::LogSpan*) {
  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  tcp::resolver resolver(executor);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec)
    co_return std::unexpected(
        DialFailure{502, fmt::format("DNS resolution failed: {}", rec.message()), std::nullopt});
  const double dns_ms = elapsed_ms(started);
  const auto connecting = std::chrono::steady_clock::now();
  tcp::socket socket(executor);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec)
    co_return std::unexpected(
        DialFailure{502, fmt::format("Connect failed: {}", cec.message()), std::nullopt});
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return DialOutcome{std::move(socket), endpoint, dns_ms, elapsed_ms(connecting)};
}

std::string origin_label(std::string_view host, std::uint16_t port) {
  return fmt::format("{}:{}", host, port);
}

asio::awaitable<AcquireResult> acquire_upstream(const UpstreamServices& services, std::string_view host,
                                                std::uint16_t port, pool::PoolScheme scheme, bool force_http1,
                                                const base::LogSpan* parent) {
  const base::LogSpan span(*logger(), parent, "proxy.upstream.acquire", base::LogField{"host", host},
                           base::LogField{"port", port}, base::LogField{"scheme", pool::scheme_name(scheme)},
                           base::LogField{"force_http1", force_http1});
  pool::PoolKey key{scheme, std::string(host), port, services.network_generation()};
  if (auto pooled = services.pool->checkout(key)) {
    if (pooled->sender.is_http2() && force_http1) {
      base::LogSpan::debug(&span, *logger(), "skipping pooled h2 session: caller requires h1 key={}",
                           pool::LogKey{key});
    } else {
      base::LogSpan::debug(&span, *logger(), "reusing pooled connection key={}", pool::LogKey{key});
      co_return reused_result(std::move(key), std::move(*pooled));
    }
  }
  if (scheme == pool::PoolScheme::Https) {
    auto result = co_await establish_https_shared(services, std::move(key), std::string(host), port,
                                                  force_http1, &span);
    co_return result;
  }
  auto result =
      co_await establish_http1_plain_fresh(services, std::move(key), std::string(host), port, &span);
  co_return result;
}

asio::awaitable<AcquireResult> establish_http1_plain_fresh(const UpstreamServices& services,
                                                           pool::PoolKey key, std::string host,
                                                           std::uint16_t port, const base::LogSpan* parent) {
  const base::LogSpan span(*logger(), parent, "proxy.upstream.connect_h1_plain", base::LogField{"host", host},
                           base::LogField{"port", port});
  auto label = origin_label(host, port);
  auto permit = co_await services.dialer->acquire_permit(key);
  auto dialed = co_await services.dialer->dial(host, port, &span);
  if (!dialed) co_return std::unexpected(dial_failure(dialed.error()));
  auto channel = make_http1_channel(std::move(dialed->stream), label, services.response_head_timeout);
  co_return fresh_result(std::move(key), *dialed, pool::UpstreamSender::http1(std::move(channel)));
}

asio::awaitable<AcquireResult> establish_https_fresh(const UpstreamServices& services, pool::PoolKey key,
                                                     std::string host, std::uint16_t port, bool force_http1,
                                                     const base::LogSpan* parent) {
  auto permit = co_await services.dialer->acquire_permit(key);
  auto result = co_await connect_https(services, std::move(key), std::move(host), port, force_http1, parent);
  co_return result;
}

asio::awaitable<AcquireResult> establish_https_shared(const UpstreamServices& services, pool::PoolKey key,
                                                      std::string host, std::uint16_t port, bool force_http1,
                                                      const base::LogSpan* parent,
                                                      const pool::UpstreamSender* failed) {
  auto permit = co_await services.dialer->acquire_permit(key);
  if (auto pooled = services.pool->checkout(key)) {
    // A resend takes only a session: an idle HTTP/1.1 connection may be as stale as the one that
    // failed.
    const bool h2 = pooled->sender.is_http2();
    const bool usable = h2 ? !force_http1 && !(failed != nullptr && pooled->sender.same_connection(*failed))
                           : failed == nullptr;
    if (usable) {
      base::LogSpan::debug(parent, *logger(), "reusing a connection pooled while waiting to connect key={}",
                           pool::LogKey{key});
      co_return reused_result(std::move(key), std::move(*pooled));
    }
    // A session handle is a clone (the session stays pooled); an HTTP/1.1 connection goes back.
    if (!h2) services.pool->checkin(key, std::move(pooled->sender), pooled->peer_addr);
  }
  auto result = co_await connect_https(services, key, std::move(host), port, force_http1, parent);
  if (result && result->sender.is_http2())
    services.pool->checkin(key, result->sender.clone(), result->peer_addr);
  co_return result;
}

namespace {

asio::awaitable<AcquireResult> connect_https(const UpstreamServices& services, pool::PoolKey key,
                                             std::string host, std::uint16_t port, bool force_http1,
                                             const base::LogSpan* parent) {
  // No span of its own: its lines and the dial's belong to the caller's.
  auto label = origin_label(host, port);
  auto dialed = co_await services.dialer->dial(host, port, parent);
  if (!dialed) co_return std::unexpected(dial_failure(dialed.error()));

  const bool ip = is_ip_literal(host);
  if (!ip) {
    if (auto fault = server_name_fault(host)) {
      logger()->error("Invalid server name '{}': {}", base::LogText{host}, *fault);
      co_return std::unexpected(http::error_response(400, fmt::format("Invalid hostname: {}", host)));
    }
  }

  const auto tls_started = std::chrono::steady_clock::now();
  const auto& connector = force_http1 ? services.connector_http1_only : services.connector;
  auto entry = services.trust->entry(host, port);
  const std::uint64_t generation = key.network_generation;
  auto observer = certs::UpstreamTlsObserver::create(entry->policy());

  SSL* ssl = SSL_new(connector->native());
  if (ssl == nullptr)
    co_return std::unexpected(http::error_response(502, "TLS connect failed: no TLS object"));
  TlsLayer tls(make_byte_stream(std::move(dialed->stream)), ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // Names are checked whole; a wildcard stands for one leading label.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  certs::attach_observer(ssl, observer);
  auto shaken =
      co_await network::within(tls.handshake(TlsLayer::Side::Client), services.tls_handshake_timeout);
  certs::attach_observer(ssl, nullptr);
  if (!shaken || *shaken) {
    const std::string error = shaken ? shaken->message()
                                     : fmt::format("the origin did not finish the TLS handshake within {}",
                                                   network::limit_text(services.tls_handshake_timeout));
    co_return std::unexpected(
        record_tls_failure(*entry, generation, host, error, observer->take_rejection()));
  }
  const double tls_ms = elapsed_ms(tls_started);
  record_completed_handshake(*entry, generation, host, observer->take_rejection());

  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  const bool h2 = !force_http1 && alpn_len == 2 && alpn[0] == 'h' && alpn[1] == '2';

  auto result = fresh_result(std::move(key), *dialed, pool::UpstreamSender::http1(nullptr));
  result.tls_handshake_ms = tls_ms;
  if (h2) {
    std::optional<asio::any_io_executor> session_loop;
    if (services.session_loop) session_loop = services.session_loop();
    auto channel = make_http2_channel(make_byte_stream(std::move(tls)), label, services.response_head_timeout,
                                      std::move(session_loop));
    if (!channel) {
      logger()->error("h2 handshake failed with {}: {}", base::LogText{label}, channel.error());
      co_return std::unexpected(
          http::error_response(502, fmt::format("Handshake failed: {}", channel.error())));
    }
    result.sender = pool::UpstreamSender::http2(std::move(*channel));
  } else {
    result.sender = pool::UpstreamSender::http1(
        make_http1_channel(make_byte_stream(std::move(tls)), label, services.response_head_timeout));
  }
  co_return result;
}

}  // namespace

std::shared_ptr<const certs::OriginCertProblem> record_rejection(state::OriginEntry& entry,
                                                                 std::uint64_t generation,
                                                                 std::string_view host,
                                                                 const certs::RejectedChain& chain) {
  auto problem = std::make_shared<const certs::OriginCertProblem>(certs::classify(host, chain));
  entry.record(generation, state::TrustVerdict::untrusted(problem));
  return problem;
}

Response record_tls_failure(state::OriginEntry& entry, std::uint64_t generation, std::string_view host,
                            std::string_view io_error, std::optional<certs::RejectedChain> chain) {
  if (!chain) {
    logger()->error("TLS connect failed to {}: {}", base::LogText{host}, io_error);
    return http::error_response(502, fmt::format("TLS connect failed: {}", io_error));
  }
  auto summary = record_rejection(entry, generation, host, *chain)->summary();
  logger()->warn("TLS connect to {} rejected: {}", base::LogText{host}, summary);
  return http::error_response(502,
                              fmt::format("The certificate for {} could not be verified: {}", host, summary));
}

void record_completed_handshake(state::OriginEntry& entry, std::uint64_t generation, std::string_view host,
                                std::optional<certs::RejectedChain> chain) {
  if (!chain) {
    entry.record(generation, state::TrustVerdict::trusted());
    return;
  }
  (void)record_rejection(entry, generation, host, *chain);
}

}  // namespace corvane::proxy::upstream
