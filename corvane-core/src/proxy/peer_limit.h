#pragma once
// Caps the concurrent client connections from one peer address, so one misbehaving client (or a
// request loop through the proxy itself) cannot take every descriptor.

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "proxy/counted_unit.h"
#include "proxy/sharded_map.h"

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

 private:
  using Counter = PeerConnectionPermit::Counter;
  Counter counter_for(const boost::asio::ip::address& peer);

  const std::size_t cap_;
  // Entries are never removed: a counter simply returns to 0, and the map lives for one proxy run.
  ShardedMap<boost::asio::ip::address, Counter> counters_;
};

}  // namespace corvane::proxy
