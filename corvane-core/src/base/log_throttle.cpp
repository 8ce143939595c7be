// Rate limit for a log line that can repeat at a high rate.

#include "base/log_throttle.h"

#include <fmt/format.h>

#include <limits>

#include "base/clock.h"

namespace corvane::base {

std::optional<uint64_t> LogThrottle::allow() {
  const auto now = clock_ != nullptr ? clock_->monotonic_now() : std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  // A clock reading earlier than the last line counts as no time passed.
  const auto elapsed =
      last_allowed_ && now > *last_allowed_ ? now - *last_allowed_ : std::chrono::nanoseconds::zero();
  if (!last_allowed_ || elapsed >= interval_) {
    const uint64_t suppressed = suppressed_;
    suppressed_ = 0;
    last_allowed_ = now;
    return suppressed;
  }
  if (suppressed_ != std::numeric_limits<uint64_t>::max()) ++suppressed_;
  return std::nullopt;
}

std::string suppressed_note(uint64_t suppressed) {
  if (suppressed == 0) return {};
  return fmt::format(" ({} similar suppressed)", suppressed);
}

}  // namespace corvane::base
