#pragma once
// Replay: a captured (possibly edited) request sent again to its origin through the proxy's own
// upstream layer (pool, connect permits, TLS connectors, the forwarded-request builder), recorded
// in the traffic store as a new exchange tagged "repeat". No rule applies to a replay.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "http/headers.h"
#include "http/response.h"
#include "models/exchange.h"
#include "models/repeat_request.h"
#include "proxy/upstream/pool.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::upstream {
struct UpstreamServices;
}

namespace corvane::proxy::repeat {

struct RepeatTarget {
  base::Url url;
  std::string host;  // as the URL parser writes it: lower case, an IPv6 address in brackets
  std::uint16_t port = 0;
  bool https = false;

  // The URL parser's message, "Unsupported URL scheme: {scheme}" or "No host in URL" on failure.
  static std::expected<RepeatTarget, std::string> resolve(std::string_view url);
};

struct RepeatOutcome {
  std::string request_id;
  std::uint16_t status = 0;
  std::string status_text;
  HeaderList headers;
  models::Bytes body;  // decoded
  std::uint64_t duration_ms = 0;
};

struct RepeatFailure {
  std::optional<std::string> request_id;  // none when the URL was refused before anything was recorded
  std::string message;
};

struct UpstreamReply {
  std::uint16_t status = 0;
  std::string status_text;
  HeaderList headers;
  models::Bytes body;
};

// The bounds a replay keeps that the proxied path does not need: from the send to the end of the
// body, and the body held in memory. Tests shorten them.
struct RepeatLimits {
  std::chrono::seconds timeout{120};
  std::uint64_t body_bytes = 52'428'800;
};

// The URL's path, then "?" and the query when the URL has one (an empty one too); never the fragment.
std::string path_and_query(const base::Url& url);

// Plain http always; https when a header is named "upgrade" (ASCII case ignored).
bool should_force_http1(bool https, const HeaderList& headers);

// "{context}: {status} {reason}", "<unknown status code>" for a code without a phrase.
std::string response_to_error(std::uint16_t status, std::string_view context);

// A new connection, never one from the pool.
boost::asio::awaitable<std::expected<pool::AcquiredConnection, http::Response>>
establish_fresh_repeat_connection(const upstream::UpstreamServices& upstream, std::string host,
                                  std::uint16_t port, pool::PoolScheme scheme, bool force_http1);

// Sends the request (at most twice: one retry when the origin refused it unprocessed or a reused
// pooled connection was stale) and reads the whole answer; the stored record `request_id` learns
// the peer, timing and version meanwhile.
boost::asio::awaitable<std::expected<UpstreamReply, std::string>> execute_upstream_request(
    std::shared_ptr<state::AppState> state, const upstream::UpstreamServices& upstream,
    const RepeatTarget& target, const models::RepeatRequest& request, const std::string& request_id,
    RepeatLimits limits = {});

// The whole replay: resolve, record the request, exchange, record the answer (status 0 with
// "X-Corvane-Error" on failure).
boost::asio::awaitable<std::expected<RepeatOutcome, RepeatFailure>> execute_repeat_request(
    std::shared_ptr<state::AppState> state, const upstream::UpstreamServices& upstream,
    models::RepeatRequest request, RepeatLimits limits = {});

}  // namespace corvane::proxy::repeat
