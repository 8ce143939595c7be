// The key of one upstream origin under one set of network settings.

#include "network/pool_key.h"

#include <functional>

namespace corvane::network {

std::string_view scheme_name(PoolScheme scheme) {
  return scheme == PoolScheme::Https ? "Https" : "Http";
}

std::size_t PoolKeyHash::operator()(const PoolKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.host);
  auto mix = [&](std::uint64_t v) {
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  };
  mix(static_cast<std::uint64_t>(key.scheme));
  mix(key.port);
  mix(key.network_generation);
  return h;
}

}  // namespace corvane::network
