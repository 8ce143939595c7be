// The per-peer cap on concurrent client connections.

#include "proxy/server/peer_limit.h"

#include <algorithm>

namespace corvane::proxy {

using peer_limit_detail::PeerEntry;
using peer_limit_detail::Waiter;

PeerWaitTicket::~PeerWaitTicket() {
  if (!entry_) return;
  std::lock_guard<std::mutex> lock(entry_->mu);
  if (waiter_->linked) entry_->waiting.erase(waiter_->at);
  waiter_->linked = false;
}

namespace {

// The unit counts on the entry's own counter, so the entry lives while any unit does.
std::shared_ptr<std::atomic<std::size_t>> count_of(const std::shared_ptr<PeerEntry>& entry) {
  return std::shared_ptr<std::atomic<std::size_t>>(entry, &entry->count);
}

}  // namespace

PeerConnectionPermit::PeerConnectionPermit(std::shared_ptr<PeerEntry> entry)
    : entry_(entry), unit_(Unit::adopt(count_of(entry))) {}

PeerWaitTicket PeerConnectionPermit::waiting_for_request(std::function<void()> evict) const {
  auto waiter = std::make_shared<Waiter>();
  waiter->evict = std::move(evict);
  {
    std::lock_guard<std::mutex> lock(entry_->mu);
    waiter->at = entry_->waiting.insert(entry_->waiting.end(), waiter);
  }
  return PeerWaitTicket(entry_, std::move(waiter));
}

PeerConnectionLimiter::Entry PeerConnectionLimiter::entry_for(const boost::asio::ip::address& peer) {
  auto [entry, inserted] = entries_.get_or_insert_with(peer, [] { return std::make_shared<PeerEntry>(); });
  if (inserted && entries_.size() >= sweep_at_.load(std::memory_order_relaxed)) {
    // An entry that only the map holds has no permit and no caller about to take one (a caller
    // holds its own copy from the lookup on), so dropping it loses no count.
    entries_.erase_if([](const auto&, const Entry& e) { return e.use_count() == 1; });
    // Sweeping again only once the live entries have doubled keeps the cost per new address flat.
    sweep_at_.store(std::max(kSweepAt, 2 * entries_.size()), std::memory_order_relaxed);
  }
  return entry;
}

std::optional<PeerConnectionPermit> PeerConnectionLimiter::try_acquire(const boost::asio::ip::address& peer) {
  Entry entry = entry_for(peer);
  // Two racing callers may both add; the one that saw the cap takes its unit back, so no more than
  // the cap of permits exist at any moment, but for the newcomers admitted in place of a waiter.
  if (entry->count.fetch_add(1, std::memory_order_acq_rel) < cap_)
    return PeerConnectionPermit(std::move(entry));
  std::shared_ptr<Waiter> oldest;
  {
    std::lock_guard<std::mutex> lock(entry->mu);
    if (!entry->waiting.empty()) {
      oldest = std::move(entry->waiting.front());
      entry->waiting.pop_front();
      oldest->linked = false;
    }
  }
  if (!oldest) {
    entry->count.fetch_sub(1, std::memory_order_release);
    return std::nullopt;
  }
  oldest->evict();
  return PeerConnectionPermit(std::move(entry));
}

std::size_t PeerConnectionLimiter::held(const boost::asio::ip::address& peer) {
  return entry_for(peer)->count.load(std::memory_order_acquire);
}

}  // namespace corvane::proxy
