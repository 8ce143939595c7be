#pragma once
// Reading a whole body into memory under a byte limit.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "http/body.h"

namespace corvane::http {

struct BodyCollectError {
  enum class Kind {
    LimitExceeded,  // `observed` bytes would have been held with the chunk that crossed the limit
    ReadFailed,     // the body stream failed with `error`
  };
  Kind kind;
  std::uint64_t observed = 0;  // saturating
  TransportError error;
};

}  // namespace corvane::http

namespace corvane::http::body_limit {

// Reads `body` to its end into one buffer, never holding more than `limit` bytes (exactly `limit`
// is accepted); trailers are dropped. On either failure the rest of the body is left unread.
boost::asio::awaitable<std::expected<SharedBytes, BodyCollectError>> collect_bounded(ProxyBody body,
                                                                                     std::uint64_t limit);

}  // namespace corvane::http::body_limit
