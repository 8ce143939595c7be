#pragma once
// Getting a sender to an origin: a live pooled one, else a fresh connection (HTTP/1.1 in clear;
// HTTP/2 or HTTP/1.1 over TLS as ALPN decides) whose TLS outcome is recorded as the origin's trust
// verdict. Failures come back as the finished plain-text answer the client receives.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/limits.h"
#include "base/log_span.h"
#include "certs/tls_client.h"
#include "http/response.h"
#include "network/dial_result.h"
#include "proxy/upstream/pool.h"
#include "state/hosts/upstream_trust.h"

namespace corvane::proxy::upstream {

// A connected TCP stream to the origin (or to the parent proxy that tunnels to it), or the answer
// the client gets when the dial fails: 502, or 504 when a stage timed out.
using DialOutcome = network::DialOutcome;
using DialFailure = network::ConnectFailure;

// How upstream connections reach the network. `acquire_permit` bounds connection set-ups in
// progress; what it returns is held from before the dial until the sender is ready.
class UpstreamDialer {
 public:
  virtual ~UpstreamDialer() = default;
  virtual boost::asio::awaitable<std::shared_ptr<void>> acquire_permit(const pool::PoolKey& key);
  // Whether a connect towards the key could start without waiting for a permit.
  virtual bool can_connect_now(const pool::PoolKey& key) { return true; }
  // `span`: the caller's debug span, which the dial's own lines join (null: none).
  virtual boost::asio::awaitable<std::expected<DialOutcome, DialFailure>> dial(std::string host,
                                                                               std::uint16_t port,
                                                                               const base::LogSpan* span) = 0;
};

// Resolves with the operating system and connects to the first address that answers, with no
// permits: for tests and tools that run without the network settings.
class DirectDialer final : public UpstreamDialer {
 public:
  boost::asio::awaitable<std::expected<DialOutcome, DialFailure>> dial(std::string host, std::uint16_t port,
                                                                       const base::LogSpan* span) override;
};

// What the upstream layer uses of the application.
struct UpstreamServices {
  std::shared_ptr<pool::ConnectionPool> pool;
  std::shared_ptr<UpstreamDialer> dialer;
  // The application state's store (make_proxy_services), where a client's acceptance of a refused
  // certificate meets the verdicts of the handshakes made here.
  std::shared_ptr<state::UpstreamTrustStore> trust;
  // The network-settings generation, advanced on every change of the settings; `generation_source`
  // reads it from its owner (the application state) when set.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::function<std::uint64_t()> generation_source{};
  std::shared_ptr<const certs::TlsConnector> connector = certs::tls_connector();
  std::shared_ptr<const certs::TlsConnector> connector_http1_only = certs::tls_connector_http1_only();
  // How long a fresh connection's TLS handshake may take; past it the connect fails as a TLS one.
  std::chrono::steady_clock::duration tls_handshake_timeout = base::kUpstreamLimits.tls_handshake_timeout;
  // How long after a request was written its answer head may take, over either protocol.
  std::chrono::steady_clock::duration response_head_timeout = base::kUpstreamLimits.head_timeout;
  // Where each new HTTP/2 session does its work; empty: on the loop that dialled it. Every exchange
  // to the origin rides that one session, so on a loop of its own it does not wait behind the
  // client connections that loop also serves.
  std::function<boost::asio::any_io_executor()> session_loop{};

  std::uint64_t network_generation() const {
    return generation_source ? generation_source() : generation->load(std::memory_order_relaxed);
  }
};

using AcquireResult = std::expected<pool::AcquiredConnection, Response>;

// Runs inside the caller's debug span `parent` when one is given.
boost::asio::awaitable<AcquireResult> acquire_upstream(const UpstreamServices& services,
                                                       std::string_view host, std::uint16_t port,
                                                       pool::PoolScheme scheme, bool force_http1,
                                                       const base::LogSpan* parent = nullptr);

// The fresh builders run inside the caller's debug span `parent` when one is given.
boost::asio::awaitable<AcquireResult> establish_http1_plain_fresh(const UpstreamServices& services,
                                                                  pool::PoolKey key, std::string host,
                                                                  std::uint16_t port,
                                                                  const base::LogSpan* parent = nullptr);

boost::asio::awaitable<AcquireResult> establish_https_fresh(const UpstreamServices& services,
                                                            pool::PoolKey key, std::string host,
                                                            std::uint16_t port, bool force_http1,
                                                            const base::LogSpan* parent = nullptr);

// A fresh TLS connection for an exchange that found no usable pooled sender, shared with the
// others that found none at the same time: once the connect permit is granted, a sender pooled
// meanwhile (other than `failed`, the one an exchange gives up) is taken instead, and a new HTTP/2
// session goes into the pool at once. So a burst, or every stream queued on a session its origin
// ended with a GOAWAY, rides the first new session instead of opening one each, a few at a time.
boost::asio::awaitable<AcquireResult> establish_https_shared(const UpstreamServices& services,
                                                             pool::PoolKey key, std::string host,
                                                             std::uint16_t port, bool force_http1,
                                                             const base::LogSpan* parent = nullptr,
                                                             const pool::UpstreamSender* failed = nullptr);

// "host:port"; an IPv6 literal without brackets.
std::string origin_label(std::string_view host, std::uint16_t port);

// Recording of finished upstream TLS handshakes as the origin's trust verdict.
std::shared_ptr<const certs::OriginCertProblem> record_rejection(state::OriginEntry& entry,
                                                                 std::uint64_t generation,
                                                                 std::string_view host,
                                                                 const certs::RejectedChain& chain);
Response record_tls_failure(state::OriginEntry& entry, std::uint64_t generation, std::string_view host,
                            std::string_view io_error, std::optional<certs::RejectedChain> chain);
void record_completed_handshake(state::OriginEntry& entry, std::uint64_t generation, std::string_view host,
                                std::optional<certs::RejectedChain> chain);

}  // namespace corvane::proxy::upstream
