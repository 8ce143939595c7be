#pragma once
// Caps the concurrent client connections from one peer address, so one misbehaving client (or a
// request loop through the proxy itself) cannot take every descriptor.
//
// Every local app shares 127.0.0.1, so one app holding connections open must not lock the others
// out: a connection that waits for a request head says so (`waiting_for_request`), and an address
// at its cap makes room for a new connection by closing the one that has waited longest.

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/limits.h"
#include "base/sharded_map.h"
#include "proxy/server/counted_unit.h"

namespace corvane::proxy {

namespace peer_limit_detail {

struct Waiter {
  std::function<void()> evict;
  bool linked = true;
  std::list<std::shared_ptr<Waiter>>::iterator at;
};

// One address: its count, and its connections waiting for a request head, oldest first.
struct PeerEntry {
  std::atomic<std::size_t> count{0};
  std::mutex mu;
  std::list<std::shared_ptr<Waiter>> waiting;
};

}  // namespace peer_limit_detail

// Marks a connection as waiting for a request head while held; dropping it (the head arrived, or
// the connection ended) takes the mark away.
class PeerWaitTicket {
 public:
  PeerWaitTicket(std::shared_ptr<peer_limit_detail::PeerEntry> entry,
                 std::shared_ptr<peer_limit_detail::Waiter> waiter)
      : entry_(std::move(entry)), waiter_(std::move(waiter)) {}
  PeerWaitTicket(PeerWaitTicket&&) noexcept = default;
  PeerWaitTicket& operator=(PeerWaitTicket&&) = delete;
  PeerWaitTicket(const PeerWaitTicket&) = delete;
  ~PeerWaitTicket();

 private:
  std::shared_ptr<peer_limit_detail::PeerEntry> entry_;
  std::shared_ptr<peer_limit_detail::Waiter> waiter_;
};

// One unit of one address's count, held by a client connection for its whole life; dropping it
// gives the unit back without touching the limiter's map.
class PeerConnectionPermit {
 public:
  explicit PeerConnectionPermit(std::shared_ptr<peer_limit_detail::PeerEntry> entry);
  PeerConnectionPermit(PeerConnectionPermit&&) noexcept = default;
  PeerConnectionPermit& operator=(PeerConnectionPermit&&) noexcept = default;

  // Marks the connection as waiting for a request head until the ticket is dropped. While marked
  // it may be asked to close (`evict`, called on whichever thread admits the newcomer; it must be
  // quick and safe from any thread) to make room for a new connection from the same address.
  PeerWaitTicket waiting_for_request(std::function<void()> evict) const;

 private:
  using Unit = CountedUnit<struct PeerConnectionPermitTag>;
  std::shared_ptr<peer_limit_detail::PeerEntry> entry_;
  Unit unit_;
};

class PeerConnectionLimiter {
 public:
  explicit PeerConnectionLimiter(std::size_t cap = base::kClientLimits.max_per_address_connection_count)
      : cap_(cap) {}

  // None when `peer` already holds the cap and none of its connections waits for a request head.
  // When one does, the one that has waited longest is asked to close and the newcomer is admitted:
  // the count then passes the cap by one until that connection has closed, a moment later.
  // Addresses compare exactly: 127.0.0.1 and ::ffff:127.0.0.1 are counted apart.
  std::optional<PeerConnectionPermit> try_acquire(const boost::asio::ip::address& peer);

  std::size_t cap() const { return cap_; }
  // Connections currently held by `peer`.
  std::size_t held(const boost::asio::ip::address& peer);
  // Addresses with an entry, live or not yet swept.
  std::size_t tracked() const { return entries_.size(); }

  // Once this many addresses have entries, the next new one first sweeps those without a live
  // connection, so a stream of distinct peers (PROXY sources, IPv6 privacy addresses) cannot
  // grow the map for ever.
  static constexpr std::size_t kSweepAt = 1024;

 private:
  using Entry = std::shared_ptr<peer_limit_detail::PeerEntry>;
  Entry entry_for(const boost::asio::ip::address& peer);

  const std::size_t cap_;
  base::ShardedMap<boost::asio::ip::address, Entry> entries_;
  std::atomic<std::size_t> sweep_at_{kSweepAt};
};

}  // namespace corvane::proxy
