#pragma once
// Reading a whole body into memory under a byte limit.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "proxy/body.h"

namespace corvane::proxy {

// The most a request or response body may hold when a step needs it whole (50 MiB).
inline constexpr std::uint64_t kBufferedBodyLimit = 52'428'800;

struct BodyCollectError {
  enum class Kind {
    LimitExceeded,  // `observed` bytes would have been held with the chunk that crossed the limit
    ReadFailed,     // the body stream failed with `error`
  };
  Kind kind;
  std::uint64_t observed = 0;  // saturating
  TransportError error;
};

}  // namespace corvane::proxy

namespace corvane::proxy::body_limit {

// Reads `body` to its end into one buffer, never holding more than `limit` bytes (exactly `limit`
// is accepted); trailers are dropped. On either failure the rest of the body is left unread.
boost::asio::awaitable<std::expected<SharedBytes, BodyCollectError>> collect_bounded(ProxyBody body,
                                                                                     std::uint64_t limit);

}  // namespace corvane::proxy::body_limit
