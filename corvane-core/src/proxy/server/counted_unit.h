#pragma once
// One held unit of a shared atomic count (a tunnel slot, a per-peer permit). Dropping it takes the
// unit back exactly once, from any thread; a moved-from unit holds nothing.

#include <atomic>
#include <cstddef>
#include <memory>

namespace corvane::proxy {

template <class Tag>
class CountedUnit {
 public:
  using Counter = std::shared_ptr<std::atomic<std::size_t>>;

  // Takes over one unit the caller has already added to `counter`.
  static CountedUnit adopt(Counter counter) { return CountedUnit(std::move(counter)); }

  CountedUnit(CountedUnit&&) noexcept = default;
  CountedUnit& operator=(CountedUnit&& other) noexcept {
    if (this != &other) {
      release();
      counter_ = std::move(other.counter_);
    }
    return *this;
  }
  CountedUnit(const CountedUnit&) = delete;
  CountedUnit& operator=(const CountedUnit&) = delete;
  ~CountedUnit() { release(); }

 private:
  explicit CountedUnit(Counter counter) : counter_(std::move(counter)) {}
  void release() {
    if (counter_) {
      counter_->fetch_sub(1, std::memory_order_release);
      counter_.reset();
    }
  }
  Counter counter_;
};

}  // namespace corvane::proxy
