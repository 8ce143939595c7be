#include "proxy/peer_limit.h"

namespace corvane::proxy {

PeerConnectionLimiter::Counter PeerConnectionLimiter::counter_for(const boost::asio::ip::address& peer) {
  auto [counter, inserted] =
      counters_.get_or_insert_with(peer, [] { return std::make_shared<std::atomic<std::size_t>>(0); });
  if (inserted && counters_.size() >= sweep_at_.load(std::memory_order_relaxed)) {
    // An entry that only the map holds has no permit and no caller about to take one (a caller
    // holds its own copy from the lookup on), so dropping it loses no count.
    counters_.erase_if([](const auto&, const Counter& c) { return c.use_count() == 1; });
    // Sweeping again only once the live entries have doubled keeps the cost per new address flat.
    sweep_at_.store(std::max(kSweepAt, 2 * counters_.size()), std::memory_order_relaxed);
  }
  return counter;
}

std::optional<PeerConnectionPermit> PeerConnectionLimiter::try_acquire(const boost::asio::ip::address& peer) {
  Counter counter = counter_for(peer);
  // Two racing callers may both add; the one that saw the cap takes its unit back, so no more than
  // the cap of permits exist at any moment.
  if (counter->fetch_add(1, std::memory_order_acq_rel) >= cap_) {
    counter->fetch_sub(1, std::memory_order_release);
    return std::nullopt;
  }
  return PeerConnectionPermit::adopt(std::move(counter));
}

std::size_t PeerConnectionLimiter::held(const boost::asio::ip::address& peer) {
  return counter_for(peer)->load(std::memory_order_acquire);
}

}  // namespace corvane::proxy
