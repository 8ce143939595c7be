// Reading a whole body into memory under a byte limit.

#include "http/body_limit.h"

#include <algorithm>
#include <limits>

namespace corvane::http::body_limit {

namespace {
constexpr std::uint64_t kMaxReserve = 1 << 20;
}

boost::asio::awaitable<std::expected<SharedBytes, BodyCollectError>> collect_bounded(ProxyBody body,
                                                                                     std::uint64_t limit) {
  std::string held;
  if (!body) co_return SharedBytes(std::move(held));
  // The announced length only sizes the first allocation: a body that announces more than the
  // limit is still read until its data actually crosses it.
  auto reserve = std::min({body->exact_size().value_or(0), limit, kMaxReserve});
  if (reserve > 0) held.reserve(static_cast<std::size_t>(reserve));
  while (true) {
    auto frame = co_await body->next_frame();
    if (!frame) {
      co_return std::unexpected(
          BodyCollectError{BodyCollectError::Kind::ReadFailed, 0, std::move(frame.error())});
    }
    if (!*frame) break;
    if (!(*frame)->is_data()) continue;
    auto piece = (*frame)->data();
    std::uint64_t total = held.size();
    total = piece.size() > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + piece.size();
    if (total > limit)
      co_return std::unexpected(BodyCollectError{BodyCollectError::Kind::LimitExceeded, total, {}});
    if (held.empty()) {
      held = (*frame)->take_data();
    } else {
      held.append(piece);
    }
  }
  co_return SharedBytes(std::move(held));
}

}  // namespace corvane::http::body_limit
