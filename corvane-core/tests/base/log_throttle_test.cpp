// The log throttle lets one line through per interval and counts the rest, also as a constant-
// initialised process-wide static.
#include "base/log_throttle.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, LetsOneLineThroughPerIntervalAndCountsTheRest) {
  ManualClock clock;
  LogThrottle throttle(10s, clock);
  EXPECT_EQ(throttle.allow(), 0u);
  for (int i = 0; i < 3; ++i) {
    clock.advance(3s);  // suppressed calls at 3, 6 and 9 s do not push the interval on
    EXPECT_EQ(throttle.allow(), std::nullopt);
  }
  clock.advance(1s);  // exactly one interval after the last line let through
  EXPECT_EQ(throttle.allow(), 3u);
  clock.advance(9999ms);
  EXPECT_EQ(throttle.allow(), std::nullopt);
  clock.advance(1ms);
  EXPECT_EQ(throttle.allow(), 1u);
  clock.advance(1h);
  EXPECT_EQ(throttle.allow(), 0u);
}

TEST(LogThrottle, ZeroIntervalLetsEverythingThrough) {
  ManualClock clock;
  LogThrottle throttle(0s, clock);
  EXPECT_EQ(throttle.allow(), 0u);
  EXPECT_EQ(throttle.allow(), 0u);
}

// constinit fails to compile unless the throttle is constant-initialised.
constinit LogThrottle process_wide_throttle{std::chrono::seconds(10)};

TEST(LogThrottle, WorksAsAProcessWideStatic) {
  process_wide_throttle.allow();  // 0 on the first run; a repeated run may come within the interval
  EXPECT_EQ(process_wide_throttle.allow(), std::nullopt);
}

TEST(LogThrottle, SuppressedNote) {
  EXPECT_EQ(suppressed_note(0), "");
  EXPECT_EQ(suppressed_note(3), " (3 similar suppressed)");
  EXPECT_EQ(suppressed_note(UINT64_MAX), " (18446744073709551615 similar suppressed)");
}

}  // namespace
}  // namespace corvane::base
