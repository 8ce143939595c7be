#pragma once
// A small concurrent map split into shards, each behind its own mutex, so lookups for different
// keys rarely contend. Only what the per-peer counters need: find-or-insert and visit.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace corvane::proxy {

template <class Key, class Value, class Hash = std::hash<Key>, std::size_t kShards = 16>
class ShardedMap {
 public:
  // The value stored for `key`, inserting `make()` first when there is none. The shard's lock is
  // held only for this lookup, so `make` must be cheap and must not touch the map.
  template <class Make>
  Value get_or_insert(const Key& key, Make&& make) {
    const std::size_t hash = Hash{}(key);
    Shard& shard = shards_[hash % kShards];
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) it = shard.map.emplace(key, make()).first;
    return it->second;
  }

  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::lock_guard<std::mutex> lock(shard.mu);
      total += shard.map.size();
    }
    return total;
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<Key, Value, Hash> map;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace corvane::proxy
