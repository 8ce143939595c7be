#pragma once
// The key of one upstream origin under one set of network settings: the idle pool files
// connections under it and the connect coordinator bounds connects per key. The generation is the
// network-settings generation the key was built under, so a settings change gives every origin
// fresh connections and fresh limits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::network {

enum class PoolScheme { Http, Https };
std::string_view scheme_name(PoolScheme scheme);  // "Http", "Https"

// The host is kept exactly as the caller gave it.
struct PoolKey {
  PoolScheme scheme = PoolScheme::Http;
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t network_generation = 0;
  bool operator==(const PoolKey&) const = default;
};

struct PoolKeyHash {
  std::size_t operator()(const PoolKey& key) const noexcept;
};

}  // namespace corvane::network
