#pragma once
// A concurrent hash map split into shards, each behind its own reader-writer lock, so writers on
// different keys rarely meet. Every operation locks exactly one shard for as long as it runs;
// walks visit the shards one after another and never hold two shard locks at once, so a walk sees
// each entry either before or after a concurrent change, never a torn one.
//
// Callbacks run under their shard's lock: they must be short and must not touch the same map.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::base {

// Hash and equality that let a map keyed by std::string be searched with a string_view without
// building a string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <class K, class V,
          class Hash = std::conditional_t<std::is_same_v<K, std::string>, StringHash, std::hash<K>>,
          class Eq = std::conditional_t<std::is_same_v<K, std::string>, std::equal_to<>, std::equal_to<K>>,
          std::size_t kShards = 16>
class ShardedMap {
  static_assert(kShards > 0 && (kShards & (kShards - 1)) == 0, "the shard count is a power of two");

 public:
  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Inserts when the key is absent; returns whether it did.
  bool insert(K key, V value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mu);
    return shard.map.try_emplace(std::move(key), std::move(value)).second;
  }

  // Inserts or replaces; returns the value it replaced.
  std::optional<V> insert_or_assign(K key, V value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mu);
    auto [it, inserted] = shard.map.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> previous(std::move(it->second));
    it->second = std::move(value);
    return previous;
  }

  // The value under `key`, inserting `make()` first when the key is absent (make runs under the
  // shard lock, and only when needed). The flag says whether this call inserted it.
  template <class Q, class Make>
  std::pair<V, bool> get_or_insert_with(const Q& key, Make&& make) {
    Shard& shard = shard_for(key);
    {
      std::shared_lock lock(shard.mu);
      if (auto it = shard.map.find(key); it != shard.map.end()) return {it->second, false};
    }
    std::unique_lock lock(shard.mu);
    if (auto it = shard.map.find(key); it != shard.map.end()) return {it->second, false};
    auto it = shard.map.emplace(K(key), make()).first;
    return {it->second, true};
  }

  // A copy of the value under `key`.
  template <class Q>
  std::optional<V> get(const Q& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  template <class Q>
  bool contains(const Q& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mu);
    return shard.map.find(key) != shard.map.end();
  }

  // Calls `read(const V&)` on the value under `key` with the shard read-locked; returns whether
  // the key was there.
  template <class Q, class Read>
  bool read(const Q& key, Read&& read) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    std::forward<Read>(read)(std::as_const(it->second));
    return true;
  }

  // Calls `change(V&)` on the value under `key` with the shard write-locked; returns whether the
  // key was there.
  template <class Q, class Change>
  bool modify(const Q& key, Change&& change) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    std::forward<Change>(change)(it->second);
    return true;
  }

  // Removes the entry and hands its value to the caller. Removal is the claim on an entry: of
  // several threads removing the same key, exactly one gets the value.
  template <class Q>
  std::optional<V> remove(const Q& key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second));
    shard.map.erase(it);
    return value;
  }

  // Removes the entry only when `pred(const V&)` holds for its value.
  template <class Q, class Pred>
  std::optional<V> remove_if(const Q& key, Pred&& pred) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end() || !std::forward<Pred>(pred)(std::as_const(it->second))) return std::nullopt;
    std::optional<V> value(std::move(it->second));
    shard.map.erase(it);
    return value;
  }

  // Calls `visit(const K&, const V&)` for every entry, shard by shard.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mu);
      for (const auto& [key, value] : shard.map) visit(key, value);
    }
  }

  // Like for_each, but stops as soon as `visit` returns false; returns whether it walked to the end.
  template <class Visit>
  bool for_each_while(Visit&& visit) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mu);
      for (const auto& [key, value] : shard.map)
        if (!visit(key, value)) return false;
    }
    return true;
  }

  // Removes every entry for which `pred(const K&, const V&)` holds, shard by shard; returns how
  // many it removed.
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    std::size_t removed = 0;
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mu);
      removed += std::erase_if(shard.map, [&](const auto& entry) { return pred(entry.first, entry.second); });
    }
    return removed;
  }

  // Copies of every entry, shard by shard.
  std::vector<std::pair<K, V>> entries() const {
    std::vector<std::pair<K, V>> out;
    for_each([&](const K& key, const V& value) { out.emplace_back(key, value); });
    return out;
  }

  // The sum of the shard sizes, each read under its lock; exact only while nobody writes.
  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mu);
      total += shard.map.size();
    }
    return total;
  }

  bool empty() const { return size() == 0; }

  void clear() {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mu);
      shard.map.clear();
    }
  }

 private:
  // Own cache line per shard, so threads on different shards do not fight over one.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash, Eq> map;
  };

  template <class Q>
  static std::size_t shard_index(const Q& key) {
    // std::hash of an integer is the identity; mixing the high bits in spreads sequential keys.
    std::size_t h = Hash{}(key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h & (kShards - 1);
  }
  template <class Q>
  Shard& shard_for(const Q& key) {
    return shards_[shard_index(key)];
  }
  template <class Q>
  const Shard& shard_for(const Q& key) const {
    return shards_[shard_index(key)];
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace corvane::base
