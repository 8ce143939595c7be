#include "proxy/peer_limit.h"

namespace corvane::proxy {

PeerConnectionLimiter::Counter PeerConnectionLimiter::counter_for(const boost::asio::ip::address& peer) {
  return counters_.get_or_insert(peer, [] { return std::make_shared<std::atomic<std::size_t>>(0); });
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
