#pragma once
// Opening the TCP connection to an origin: the route the current settings give (parent proxy,
// built-in resolver or operating-system resolver), and on the direct routes a staggered race of
// connection attempts over the interleaved addresses.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "base/log_span.h"
#include "network/dial_result.h"
#include "network/dialer.h"
#include "network/os_lookup.h"

namespace corvane::network::connect {

using os_lookup::Endpoints;
using os_lookup::LateSource;

// The gap between the starts of two attempts.
inline constexpr std::chrono::milliseconds kAttemptStagger{250};

// One plain TCP connect to one address: no time limit and no socket option of its own.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, boost::system::error_code>>
  connect(const boost::asio::ip::tcp::endpoint& endpoint) = 0;
};

// The runtime's non-blocking connect.
Connector& tcp_connector();

struct ConnectTimings {
  std::chrono::steady_clock::duration dns_timeout = base::kUpstreamLimits.dns_timeout;
  std::chrono::steady_clock::duration connect_timeout = base::kUpstreamLimits.connect_timeout;
  std::chrono::steady_clock::duration stagger = kAttemptStagger;
};

// What the direct routes use besides the settings; one for the process.
struct ConnectEnv {
  os_lookup::OsLookup* os_lookup = nullptr;  // required: the process's one lookup front
  Connector* connector = &tcp_connector();
  ConnectTimings timings;
};

// Where a dial takes the current settings snapshot from (the application state).
class DialerSource {
 public:
  virtual ~DialerSource() = default;
  virtual std::shared_ptr<const dialer::Dialer> dialer() const = 0;
};

// The dial of every upstream connection, under the settings current when it starts. Each of these
// runs its debug lines inside `span` (the caller's, null for none), or a span of its own inside it.
boost::asio::awaitable<ConnectResult> resolve_and_connect_via_state(const DialerSource& state,
                                                                    const ConnectEnv& env, std::string host,
                                                                    uint16_t port,
                                                                    const base::LogSpan* span = nullptr);

// Direct connect through the operating-system lookup.
boost::asio::awaitable<ConnectResult> resolve_and_connect(const ConnectEnv& env, std::string host,
                                                          uint16_t port, const base::LogSpan* span = nullptr);

// The race under the connect deadline.
boost::asio::awaitable<ConnectResult> happy_eyeballs_connect(const ConnectEnv& env, Endpoints addrs,
                                                             std::string label,
                                                             std::optional<LateSource> late, double dns_ms,
                                                             const base::LogSpan* span = nullptr);

// The race itself; `deadline` ends it with a time-out when set.
boost::asio::awaitable<ConnectResult> race_addresses(
    const ConnectEnv& env, Endpoints addrs, std::string label, std::optional<LateSource> late, double dns_ms,
    std::optional<std::chrono::steady_clock::time_point> deadline, const base::LogSpan* span = nullptr);

// IPv6 first, then alternating by family, each family in its own order.
Endpoints interleave_addresses(Endpoints addrs);
// first[0], second[0], first[1], second[1], ..., then the rest of the longer list.
Endpoints alternate(Endpoints first, Endpoints second);

// A late source that yields an empty list once `deadline` has passed; `limit` is only for the log.
LateSource until_deadline(LateSource source, std::chrono::steady_clock::time_point deadline,
                          std::chrono::steady_clock::duration limit);

// Nagle off, keep-alive on (60 s idle, 15 s interval, 4 probes). Failures are only logged.
void tune_upstream_socket(boost::asio::ip::tcp::socket& stream, const boost::asio::ip::tcp::endpoint& peer,
                          const base::LogSpan* span = nullptr);

}  // namespace corvane::network::connect
