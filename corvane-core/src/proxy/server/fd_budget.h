#pragma once
// How many tunnels (raw CONNECT, intercepted, upgraded) may be open at once, sized from the
// open-file limit so tunnels cannot starve the process of descriptors.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/log_throttle.h"
#include "proxy/server/counted_unit.h"

namespace corvane::proxy {

namespace fd_limit {
class ResourceLimits;
}

// One held unit of a budget; a tunnel keeps it while it is open. It keeps the budget alive.
using TunnelSlot = CountedUnit<struct TunnelSlotTag>;

class TunnelBudget : public std::enable_shared_from_this<TunnelBudget> {
 public:
  static constexpr std::chrono::seconds kRefusalLogInterval{10};

  // A quarter of the soft open-file limit, within TunnelLimits' min_open_count and max_open_count.
  static std::shared_ptr<TunnelBudget> from_process_limits();
  static std::shared_ptr<TunnelBudget> from_process_limits(const fd_limit::ResourceLimits& limits);
  static std::shared_ptr<TunnelBudget> with_capacity(std::size_t capacity);
  static std::size_t capacity_for_soft_limit(uint64_t soft_limit);

  std::size_t capacity() const { return capacity_; }
  // A snapshot for log lines.
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  // None when every slot is held. Lock-free; never logs: the caller reports a refusal through
  // refusal_throttle().
  std::optional<TunnelSlot> try_acquire();
  base::LogThrottle& refusal_throttle() { return refusal_throttle_; }

  explicit TunnelBudget(std::size_t capacity) : capacity_(capacity) {}

 private:
  std::atomic<std::size_t> in_flight_{0};
  const std::size_t capacity_;
  base::LogThrottle refusal_throttle_{kRefusalLogInterval};
};

}  // namespace corvane::proxy
