// Wall and monotonic time behind one small interface.

#include "base/clock.h"

#include <algorithm>

namespace corvane::base {

namespace {

class RealClock final : public Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
  ClockSubscription subscribe(std::function<void()>) const override { return {}; }
};

// 2024-01-01T00:00:00Z.
constexpr WallTime kDefaultWallStart{std::chrono::seconds(1704067200)};

}  // namespace

ClockSubscription& ClockSubscription::operator=(ClockSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    clock_ = std::exchange(other.clock_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void ClockSubscription::reset() {
  if (clock_ != nullptr) std::exchange(clock_, nullptr)->unsubscribe(id_);
}

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

ManualClock::ManualClock() : ManualClock(kDefaultWallStart) {}

ManualClock::ManualClock(WallTime wall, MonoTime monotonic) : wall_(wall), monotonic_(monotonic) {}

WallTime ManualClock::wall_now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

MonoTime ManualClock::monotonic_now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return monotonic_;
}

ClockSubscription ManualClock::subscribe(std::function<void()> on_moved) const {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = next_id_++;
  subscribers_.emplace_back(id, std::make_shared<const std::function<void()>>(std::move(on_moved)));
  return make_subscription(id);
}

void ManualClock::unsubscribe(uint64_t id) const {
  std::lock_guard<std::recursive_mutex> calls(notify_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(subscribers_, [id](const auto& entry) { return entry.first == id; });
}

std::size_t ManualClock::subscriber_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscribers_.size();
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  step = std::max(step, std::chrono::nanoseconds::zero());
  {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ += step;
    monotonic_ += step;
  }
  notify();
}

void ManualClock::set_wall(WallTime wall) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ = wall;
  }
  notify();
}

void ManualClock::notify() const {
  std::lock_guard<std::recursive_mutex> calls(notify_mu_);
  std::vector<std::pair<uint64_t, Callback>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot = subscribers_;
  }
  for (const auto& [id, callback] : snapshot) {
    // A callback may have dropped a later one (on this thread) since the snapshot was taken.
    bool still_subscribed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      still_subscribed = std::any_of(subscribers_.begin(), subscribers_.end(),
                                     [id = id](const auto& entry) { return entry.first == id; });
    }
    if (still_subscribed) (*callback)();
  }
}

}  // namespace corvane::base
