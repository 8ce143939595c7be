// The manual clock moves only when told and tells subscribers until they leave, even from their own
// callback; waits with a deadline time out on either clock or end early when done.
#include "base/clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock;
  const WallTime wall = clock.wall_now();
  const MonoTime mono = clock.monotonic_now();
  EXPECT_EQ(clock.wall_now(), wall);

  clock.advance(300s);
  EXPECT_EQ(clock.wall_now(), wall + 300s);
  EXPECT_EQ(clock.monotonic_now(), mono + 300s);

  clock.advance(-5s);  // monotonic time never runs backwards
  EXPECT_EQ(clock.monotonic_now(), mono + 300s);

  clock.set_wall(wall - 1h);  // the wall clock may be set back
  EXPECT_EQ(clock.wall_now(), wall - 1h);
  EXPECT_EQ(clock.monotonic_now(), mono + 300s);
}

TEST(ManualClock, TellsSubscribersUntilTheyLeave) {
  ManualClock clock;
  int calls = 0;
  ClockSubscription subscription = clock.subscribe([&] { ++calls; });
  clock.advance(1s);
  clock.set_wall(WallTime{});
  EXPECT_EQ(calls, 2);

  ClockSubscription moved = std::move(subscription);
  subscription.reset();  // the moved-from handle no longer owns the registration
  clock.advance(1s);
  EXPECT_EQ(calls, 3);

  moved.reset();
  clock.advance(1s);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.subscriber_count(), 0u);
}

TEST(ManualClock, CallbackMayLeaveOrMoveTheClockWhileCalled) {
  ManualClock clock;
  ClockSubscription self;
  int calls = 0;
  self = clock.subscribe([&] {
    ++calls;
    self.reset();
  });
  int nested = 0;
  ClockSubscription mover = clock.subscribe([&] {
    if (++nested == 1) clock.advance(1s);
  });
  const MonoTime start = clock.monotonic_now();
  clock.advance(1s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(nested, 2);
  EXPECT_EQ(clock.monotonic_now(), start + 2s);
  EXPECT_EQ(clock.subscriber_count(), 1u);
}

TEST(RealClock, NeverCallsSubscribers) {
  bool called = false;
  ClockSubscription subscription = real_clock().subscribe([&] { called = true; });
  EXPECT_FALSE(called);
}

// A waiter with a 300 s time-out, run out by moving a manual clock.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<bool> result;
  std::thread thread;

  void start(const Clock& clock, MonoTime deadline) {
    thread = std::thread([this, &clock, deadline] {
      std::unique_lock<std::mutex> lock(mu);
      result = wait_until(cv, lock, clock, deadline, [this] { return done; });
    });
  }
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
  }
};

TEST(WaitUntil, TimesOutWhenTheManualClockReachesTheDeadline) {
  ManualClock clock;
  Waiter waiter;
  waiter.start(clock, clock.monotonic_now() + 300s);
  clock.advance(299s);
  clock.advance(1s);
  waiter.thread.join();
  EXPECT_EQ(waiter.result, false);
  EXPECT_EQ(clock.subscriber_count(), 0u);
}

TEST(WaitUntil, EndsEarlyWhenDoneBeforeTheDeadline) {
  ManualClock clock;
  Waiter waiter;
  waiter.start(clock, clock.monotonic_now() + 300s);
  clock.advance(299s);  // short of the deadline: the waiter can only end by being done
  waiter.finish();
  waiter.thread.join();
  EXPECT_EQ(waiter.result, true);
}

TEST(WaitUntil, RealClockDeadlineAlreadyPassed) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_FALSE(wait_until(cv, lock, real_clock(), real_clock().monotonic_now(), [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(wait_until(cv, lock, real_clock(), real_clock().monotonic_now() + 1h, [] { return true; }));
}

}  // namespace
}  // namespace corvane::base
