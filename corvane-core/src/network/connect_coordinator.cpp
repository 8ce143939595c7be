// Bounds the outbound connection set-ups in progress, in all and towards one origin (the process's limits are
// UpstreamLimits' max_connecting counts).

#include "network/connect_coordinator.h"

#include <array>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace corvane::network {

namespace {
constexpr std::size_t kShards = 16;
}

struct ConnectCoordinator::Impl {
  struct Shard {
    std::mutex mutex;
    std::unordered_map<PoolKey, std::shared_ptr<FairSemaphore>, PoolKeyHash> origins;
  };
  std::shared_ptr<FairSemaphore> global;
  std::size_t per_origin_limit;
  std::array<Shard, kShards> shards;
};

ConnectCoordinator::ConnectCoordinator(std::size_t global_limit, std::size_t per_origin_limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->global = FairSemaphore::make(global_limit);
  impl_->per_origin_limit = per_origin_limit;
}

ConnectCoordinator::~ConnectCoordinator() = default;

std::shared_ptr<FairSemaphore> ConnectCoordinator::per_origin_semaphore(const PoolKey& key) {
  auto& shard = impl_->shards[PoolKeyHash{}(key) % kShards];
  std::lock_guard lock(shard.mutex);
  auto [it, inserted] = shard.origins.try_emplace(key);
  if (inserted) it->second = FairSemaphore::make(impl_->per_origin_limit);
  return it->second;
}

boost::asio::awaitable<ConnectPermit> ConnectCoordinator::acquire(const PoolKey& key) {
  ConnectPermit permit;
  permit.global = co_await impl_->global->acquire();
  // The global permit is held while waiting for a busy origin; a cancellation here drops it.
  auto origin = per_origin_semaphore(key);
  permit.origin = co_await origin->acquire();
  co_return permit;
}

std::optional<ConnectPermit> ConnectCoordinator::try_acquire(const PoolKey& key) {
  auto global = impl_->global->try_acquire();
  if (!global) return std::nullopt;
  auto origin = per_origin_semaphore(key)->try_acquire();
  if (!origin) return std::nullopt;
  return ConnectPermit{std::move(*global), std::move(*origin)};
}

std::size_t ConnectCoordinator::available_global() const {
  return impl_->global->available();
}

std::size_t ConnectCoordinator::origin_count() const {
  std::size_t count = 0;
  for (auto& shard : impl_->shards) {
    std::lock_guard lock(shard.mutex);
    count += shard.origins.size();
  }
  return count;
}

}  // namespace corvane::network
