#pragma once
// Caps the concurrent client connections from one peer address, so one misbehaving client (or a
// request loop through the proxy itself) cannot take every descriptor.

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/sharded_map.h"
#include "proxy/counted_unit.h"

namespace corvane::proxy {

// One unit of one address's count, held by a client connection for its whole life; dropping it
// gives the unit back without touching the limiter's map.
using PeerConnectionPermit = CountedUnit<struct PeerConnectionPermitTag>;

class PeerConnectionLimiter {
 public:
  static constexpr std::size_t kDefaultCap = 256;

  explicit PeerConnectionLimiter(std::size_t cap = kDefaultCap) : cap_(cap) {}

  // None when `peer` already holds the cap. Addresses compare exactly: 127.0.0.1 and
  // ::ffff:127.0.0.1 are counted apart.
  std::optional<PeerConnectionPermit> try_acquire(const boost::asio::ip::address& peer);

  std::size_t cap() const { return cap_; }
  // Connections currently held by `peer`.
  std::size_t held(const boost::asio::ip::address& peer);
  // Addresses with an entry, live or not yet swept.
  std::size_t tracked() const { return counters_.size(); }

  // Once this many addresses have entries, the next new one first sweeps those without a live
  // connection, so a stream of distinct peers (PROXY sources, IPv6 privacy addresses) cannot
  // grow the map for ever.
  static constexpr std::size_t kSweepAt = 1024;

 private:
  using Counter = PeerConnectionPermit::Counter;
  Counter counter_for(const boost::asio::ip::address& peer);

  const std::size_t cap_;
  base::ShardedMap<boost::asio::ip::address, Counter> counters_;
  std::atomic<std::size_t> sweep_at_{kSweepAt};
};

}  // namespace corvane::proxy
