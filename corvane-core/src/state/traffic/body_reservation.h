#pragma once
// A claim on the traffic store's memory budget, held by what takes memory the budget covers and
// given back when dropped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace corvane::state {

// Memory a streamed capture holds for a body it has not handed to the store yet, or an exchange
// under way holds for its own state. It counts against the store's body budget while held, so the
// bodies kept and what is in flight stay within it together. Released when dropped.
class BodyReservation {
 public:
  BodyReservation() = default;
  explicit BodyReservation(std::shared_ptr<std::atomic<uint64_t>> counter) : counter_(std::move(counter)) {}
  BodyReservation(BodyReservation&& other) noexcept
      : counter_(std::move(other.counter_)), held_(std::exchange(other.held_, 0)) {}
  BodyReservation& operator=(BodyReservation&& other) noexcept {
    if (this != &other) {
      set(0);
      counter_ = std::move(other.counter_);
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  ~BodyReservation() { set(0); }
  // Takes over `bytes` already added to the counter.
  static BodyReservation adopt(std::shared_ptr<std::atomic<uint64_t>> counter, uint64_t bytes) {
    BodyReservation r(std::move(counter));
    r.held_ = bytes;
    return r;
  }

  // Grows what is held to `bytes` when that keeps `others` plus every reservation on the counter
  // within `limit`; false, holding what it held, when it would not.
  bool try_grow(uint64_t bytes, uint64_t others, uint64_t limit) {
    if (!counter_) return false;
    if (bytes <= held_) {
      set(bytes);
      return true;
    }
    const uint64_t more = bytes - held_;
    uint64_t now = counter_->load(std::memory_order_relaxed);
    do {
      if (others > limit || now > limit - others || more > limit - others - now) return false;
    } while (!counter_->compare_exchange_weak(now, now + more, std::memory_order_relaxed));
    held_ = bytes;
    return true;
  }

  // The bytes held now.
  void set(uint64_t bytes) {
    if (!counter_ || bytes == held_) return;
    if (bytes > held_)
      counter_->fetch_add(bytes - held_, std::memory_order_relaxed);
    else
      counter_->fetch_sub(held_ - bytes, std::memory_order_relaxed);
    held_ = bytes;
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_;
  uint64_t held_ = 0;
};

}  // namespace corvane::state
