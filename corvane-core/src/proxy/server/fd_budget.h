#pragma once
// How many tunnels (raw CONNECT, intercepted, upgraded) may be open at once, sized from the
// open-file limit so tunnels cannot starve the process of descriptors.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log_throttle.h"
#include "proxy/server/counted_unit.h"

namespace corvane::proxy {

namespace fd_limit {
class ResourceLimits;
}

// One held unit of a budget; a tunnel keeps it while it is open. It keeps the budget alive.
using TunnelSlot = CountedUnit<struct TunnelSlotTag>;

class TunnelBudget;

namespace fd_budget_detail {

struct Tracked {
  std::atomic<std::int64_t> last_active_ns{0};  // steady clock
  std::function<void()> close;                  // set once the tunnel's task runs; under the mutex
  bool linked = true;
  std::list<std::shared_ptr<Tracked>>::iterator at;
};

}  // namespace fd_budget_detail

// An open tunnel as its budget sees it: when it last moved a byte, and how to close it to make room
// for a new one. Dropping it (the tunnel ended) takes it off the budget's list.
class TunnelActivity {
 public:
  TunnelActivity(std::shared_ptr<TunnelBudget> budget, std::shared_ptr<fd_budget_detail::Tracked> tracked)
      : budget_(std::move(budget)), tracked_(std::move(tracked)) {}
  TunnelActivity(const TunnelActivity&) = delete;
  TunnelActivity& operator=(const TunnelActivity&) = delete;
  ~TunnelActivity();

  // Bytes moved now. Lock-free; any thread.
  void note() { tracked_->last_active_ns.store(now_ns(), std::memory_order_relaxed); }
  std::chrono::steady_clock::time_point last_active() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(tracked_->last_active_ns.load(std::memory_order_relaxed)));
  }
  // From now on the budget may call `close` (once, from whichever thread admits a newcomer; it must
  // be quick and safe from any thread) to make room when every slot is held.
  void closable_by(std::function<void()> close);

  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  std::shared_ptr<TunnelBudget> budget_;
  std::shared_ptr<fd_budget_detail::Tracked> tracked_;
};

// A slot taken before the tunnel's far end is dialled. When every slot was held it is the one seat
// past the capacity, and `confirm`, once the far end stands, closes the tunnel quiet longest: a
// dial that fails gives the seat back and closes nothing.
class TunnelClaim {
 public:
  TunnelClaim(TunnelSlot slot, TunnelBudget* budget_to_evict)
      : slot_(std::move(slot)), budget_to_evict_(budget_to_evict) {}
  TunnelClaim(TunnelClaim&& other) noexcept
      : slot_(std::move(other.slot_)), budget_to_evict_(std::exchange(other.budget_to_evict_, nullptr)) {}
  TunnelClaim& operator=(TunnelClaim&&) = delete;

  // The slot for the tunnel's life; room is made now if this claim passed the capacity.
  TunnelSlot confirm() &&;

 private:
  TunnelSlot slot_;
  TunnelBudget* budget_to_evict_;  // the slot keeps the budget alive
};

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
  // None when every slot is held, unless `close_quietest` and a tracked tunnel can be closed to
  // make room: the one quiet longest is then asked to close and the newcomer is admitted, the count
  // passing the capacity by one until that tunnel has ended, a moment later (the certificate and
  // MCP servers admit connections so; the proxy's CONNECTs claim, below). Lock-free while a slot is
  // free; never logs: the caller reports a refusal through refusal_throttle().
  std::optional<TunnelSlot> try_acquire(bool close_quietest = false);
  base::LogThrottle& refusal_throttle() { return refusal_throttle_; }

  // What `try_claim` found when it gave no claim.
  enum class NoClaim {
    Full,      // every slot is held and no tracked tunnel can be closed
    SeatBusy,  // the seat past the capacity is taken; it frees in a moment (a dial, an eviction)
  };
  // A free slot, or when every slot is held and a tracked tunnel could make room, the single seat
  // past the capacity: in flight never passes capacity + 1 this way, however many newcomers race.
  // Nothing is closed until the claim is confirmed. Never logs.
  std::expected<TunnelClaim, NoClaim> try_claim();

  // Puts an open tunnel on the list of those that may be closed for a newcomer; quiet from now.
  std::unique_ptr<TunnelActivity> track();
  // Tunnels closed so far to admit others.
  std::uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }

  explicit TunnelBudget(std::size_t capacity) : capacity_(capacity) {}

 private:
  friend class TunnelActivity;
  friend class TunnelClaim;
  bool evict_quietest();
  bool has_closable();

  std::atomic<std::size_t> in_flight_{0};
  const std::size_t capacity_;
  base::LogThrottle refusal_throttle_{kRefusalLogInterval};
  std::mutex mu_;  // guards tracked_ and each entry's link and close
  std::list<std::shared_ptr<fd_budget_detail::Tracked>> tracked_;
  std::atomic<std::uint64_t> evictions_{0};
};

}  // namespace corvane::proxy
