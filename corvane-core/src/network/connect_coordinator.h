#pragma once
// Bounds the outbound connection set-ups in progress, in all and towards one origin (the process's
// limits are UpstreamLimits' max_connecting counts). A caller takes a permit before it resolves and
// connects and drops it once the connection is ready or has failed; permits are never kept for the
// life of a connection.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "network/fair_semaphore.h"
#include "network/pool_key.h"

namespace corvane::network {

// Both permits of one connect; dropping it gives both back.
struct ConnectPermit {
  SemaphorePermit global;
  SemaphorePermit origin;
};

class ConnectCoordinator {
 public:
  ConnectCoordinator(std::size_t global_limit, std::size_t per_origin_limit);
  ~ConnectCoordinator();
  ConnectCoordinator(const ConnectCoordinator&) = delete;
  ConnectCoordinator& operator=(const ConnectCoordinator&) = delete;

  // Waits for a global permit, then for one of the origin's, in arrival order. A cancelled wait
  // gives back what it already holds.
  boost::asio::awaitable<ConnectPermit> acquire(const PoolKey& key);
  // Both permits when both are free at once; never waits. A busy global limit creates no entry.
  std::optional<ConnectPermit> try_acquire(const PoolKey& key);
  // The origin's semaphore, created with the per-origin limit on first use and kept for good.
  std::shared_ptr<FairSemaphore> per_origin_semaphore(const PoolKey& key);

  std::size_t available_global() const;
  std::size_t origin_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::network
