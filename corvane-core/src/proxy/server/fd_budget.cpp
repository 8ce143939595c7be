// The tunnel budget sized from the open-file limit.

#include "proxy/server/fd_budget.h"

#include <algorithm>
#include <limits>

#include "base/limits.h"
#include "proxy/server/fd_limit.h"
#include "proxy/server/log.h"

namespace corvane::proxy {

std::size_t TunnelBudget::capacity_for_soft_limit(uint64_t soft_limit) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t scaled = soft_limit > kMax / 50 ? kMax : soft_limit * 50;
  return static_cast<std::size_t>(std::clamp<uint64_t>(scaled / 200, base::kTunnelLimits.min_open_count,
                                                       base::kTunnelLimits.max_open_count));
}

std::shared_ptr<TunnelBudget> TunnelBudget::from_process_limits() {
  return from_process_limits(fd_limit::process_limits());
}

std::shared_ptr<TunnelBudget> TunnelBudget::from_process_limits(const fd_limit::ResourceLimits& limits) {
  const auto read = limits.open_files();
  const std::size_t capacity =
      capacity_for_soft_limit(read ? read->soft : base::kTunnelLimits.assumed_open_file_count);
  fd_budget_logger()->debug("Tunnel budget sized to {} concurrent tunnels", capacity);
  return with_capacity(capacity);
}

std::shared_ptr<TunnelBudget> TunnelBudget::with_capacity(std::size_t capacity) {
  return std::make_shared<TunnelBudget>(capacity);
}

std::optional<TunnelSlot> TunnelBudget::try_acquire(bool close_quietest) {
  std::size_t seen = in_flight_.load(std::memory_order_relaxed);
  do {
    if (seen >= capacity_) {
      if (!close_quietest || !evict_quietest()) return std::nullopt;
      in_flight_.fetch_add(1, std::memory_order_acquire);
      break;
    }
  } while (!in_flight_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed));
  // The slot's counter shares ownership of the whole budget.
  return TunnelSlot::adopt(TunnelSlot::Counter(shared_from_this(), &in_flight_));
}

std::expected<TunnelClaim, TunnelBudget::NoClaim> TunnelBudget::try_claim() {
  std::size_t seen = in_flight_.load(std::memory_order_relaxed);
  while (true) {
    if (seen < capacity_) {
      if (in_flight_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed))
        return TunnelClaim(TunnelSlot::adopt(TunnelSlot::Counter(shared_from_this(), &in_flight_)), nullptr);
      continue;
    }
    if (!has_closable()) return std::unexpected(NoClaim::Full);
    if (seen > capacity_) return std::unexpected(NoClaim::SeatBusy);
    if (in_flight_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed))
      return TunnelClaim(TunnelSlot::adopt(TunnelSlot::Counter(shared_from_this(), &in_flight_)), this);
  }
}

TunnelSlot TunnelClaim::confirm() && {
  // The tunnels may all have ended meanwhile; the count then comes back under the capacity alone.
  if (auto* budget = std::exchange(budget_to_evict_, nullptr)) budget->evict_quietest();
  return std::move(slot_);
}

bool TunnelBudget::has_closable() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(tracked_.begin(), tracked_.end(), [](const auto& entry) { return bool(entry->close); });
}

bool TunnelBudget::evict_quietest() {
  std::shared_ptr<fd_budget_detail::Tracked> quietest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::int64_t oldest = 0;
    for (const auto& entry : tracked_) {
      if (!entry->close) continue;
      const std::int64_t at = entry->last_active_ns.load(std::memory_order_relaxed);
      if (!quietest || at < oldest) {
        quietest = entry;
        oldest = at;
      }
    }
    if (!quietest) return false;
    tracked_.erase(quietest->at);
    quietest->linked = false;
  }
  evictions_.fetch_add(1, std::memory_order_relaxed);
  quietest->close();
  return true;
}

std::unique_ptr<TunnelActivity> TunnelBudget::track() {
  auto entry = std::make_shared<fd_budget_detail::Tracked>();
  entry->last_active_ns.store(TunnelActivity::now_ns(), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry->at = tracked_.insert(tracked_.end(), entry);
  }
  return std::make_unique<TunnelActivity>(shared_from_this(), std::move(entry));
}

TunnelActivity::~TunnelActivity() {
  std::lock_guard<std::mutex> lock(budget_->mu_);
  if (tracked_->linked) budget_->tracked_.erase(tracked_->at);
  tracked_->linked = false;
}

void TunnelActivity::closable_by(std::function<void()> close) {
  std::lock_guard<std::mutex> lock(budget_->mu_);
  if (tracked_->linked) tracked_->close = std::move(close);
}

}  // namespace corvane::proxy
