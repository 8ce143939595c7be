#pragma once
// Wall and monotonic time behind one small interface. Everything that waits, throttles or stamps
// takes a Clock, so tests drive time with a ManualClock instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::base {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock;

// Keeps one callback registered with a clock; dropping it (or reset()) unregisters the callback.
// It must not outlive its clock.
class ClockSubscription {
 public:
  ClockSubscription() = default;
  ClockSubscription(ClockSubscription&& other) noexcept
      : clock_(std::exchange(other.clock_, nullptr)), id_(other.id_) {}
  ClockSubscription& operator=(ClockSubscription&& other) noexcept;
  ClockSubscription(const ClockSubscription&) = delete;
  ClockSubscription& operator=(const ClockSubscription&) = delete;
  ~ClockSubscription() { reset(); }

  void reset();

 private:
  friend class Clock;
  ClockSubscription(const Clock* clock, uint64_t id) : clock_(clock), id_(id) {}
  const Clock* clock_ = nullptr;
  uint64_t id_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual WallTime wall_now() const = 0;
  virtual MonoTime monotonic_now() const = 0;

  // Calls `on_moved` on the moving thread each time this clock jumps, until the subscription is
  // dropped. The real clock runs by itself and never calls it: its waiters sleep until their
  // deadline (an Asio timer, a condition variable's wait_until). A waiter on a manual clock
  // re-checks its deadline when called. The callback must be short and must not block: wake a
  // condition variable or post to an executor.
  [[nodiscard]] virtual ClockSubscription subscribe(std::function<void()> on_moved) const = 0;

 protected:
  ClockSubscription make_subscription(uint64_t id) const { return ClockSubscription(this, id); }

 private:
  friend class ClockSubscription;
  virtual void unsubscribe(uint64_t id) const {}
};

// The process's clock: std::chrono::system_clock and std::chrono::steady_clock.
const Clock& real_clock();

// A clock that moves only when told to. Starts at 2024-01-01T00:00:00Z and a fixed monotonic
// instant unless given others.
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(WallTime wall, MonoTime monotonic = kDefaultMonotonicStart);

  WallTime wall_now() const override;
  MonoTime monotonic_now() const override;
  ClockSubscription subscribe(std::function<void()> on_moved) const override;

  // Moves both clocks forward by `step`, then calls the subscribers. A negative step counts as
  // zero: monotonic time never runs backwards.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall clock alone, backwards too (as an adjusted system clock can jump), then calls
  // the subscribers.
  void set_wall(WallTime wall);

  std::size_t subscriber_count() const;

  // Far from the zero time point, so code that treats a zero instant as "never" is not fooled.
  static constexpr MonoTime kDefaultMonotonicStart{std::chrono::hours(1000)};

 private:
  using Callback = std::shared_ptr<const std::function<void()>>;
  void unsubscribe(uint64_t id) const override;
  void notify() const;

  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime monotonic_;
  mutable uint64_t next_id_ = 1;
  mutable std::vector<std::pair<uint64_t, Callback>> subscribers_;
  // Held while subscribers are called. Unsubscribing takes it too, so a callback never runs after
  // its subscription was dropped on another thread; recursive, so a callback may drop its own
  // subscription or move the clock again.
  mutable std::recursive_mutex notify_mu_;
};

// Waits on `cv` (with `lock` held on entry and on return) until `done()` holds or `clock` reaches
// `deadline`; returns done(). Works for the real clock (a plain timed wait) and for a manual clock,
// whose moves wake the wait, so a test can run out a 300 s time-out without sleeping. The caller
// must not hold `lock`'s mutex while moving a manual clock.
template <class Done>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const Clock& clock,
                MonoTime deadline, Done done) {
  std::mutex* mu = lock.mutex();
  // Taking the waiter's mutex before notifying closes the gap between its deadline check and its
  // wait, so no move of the clock is missed.
  ClockSubscription moved = clock.subscribe([&cv, mu] {
    { std::lock_guard<std::mutex> sync(*mu); }
    cv.notify_all();
  });
  while (!done()) {
    const MonoTime now = clock.monotonic_now();
    if (now >= deadline) break;
    cv.wait_for(lock, deadline - now);
  }
  // Unsubscribing waits for a running callback, which may be waiting for this mutex.
  lock.unlock();
  moved.reset();
  lock.lock();
  return done();
}

}  // namespace corvane::base
