#pragma once
// Rate limit for a log line that can repeat at a high rate: at most one line per interval, and the
// next line let through says how many were held back.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::base {

class Clock;

class LogThrottle {
 public:
  // Measures on the real monotonic clock. Constant-initialised, so a process-wide throttle can be
  // a static: `constinit LogThrottle failed_emit_log{std::chrono::seconds(10)};`
  constexpr explicit LogThrottle(std::chrono::nanoseconds interval) : interval_(interval) {}
  LogThrottle(std::chrono::nanoseconds interval, const Clock& clock) : interval_(interval), clock_(&clock) {}
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // None when the line must be left out; otherwise the number of calls suppressed since the last
  // line let through. The first call is always let through; suppressed calls do not extend the
  // interval, which runs from the last line let through.
  std::optional<uint64_t> allow();

 private:
  const std::chrono::nanoseconds interval_;
  const Clock* clock_ = nullptr;  // null: the real clock
  std::mutex mu_;
  uint64_t suppressed_ = 0;  // saturates
  std::optional<std::chrono::steady_clock::time_point> last_allowed_;
};

// The last placeholder of a throttled line: "" for 0, otherwise " ({} similar suppressed)".
std::string suppressed_note(uint64_t suppressed);

}  // namespace corvane::base
