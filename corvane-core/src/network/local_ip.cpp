// The IPv4 address other devices on the local network should use to reach this machine.

#include "network/local_ip.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <vector>

namespace corvane::network::local_ip {

std::optional<std::string> choose_local_ip(std::span<const InterfaceAddress> entries) {
  std::optional<uint32_t> best;
  int best_rank = 4;
  for (const auto& entry : entries) {
    if (!entry.ipv4) continue;
    if ((entry.flags & (kFlagUp | kFlagLoopback | kFlagPointToPoint)) != kFlagUp) continue;
    const uint32_t ip = *entry.ipv4;
    const uint32_t first = ip >> 24;
    if (ip == 0 || first == 127 || (first >= 224 && first <= 239)) continue;
    const bool link_local = first == 169 && ((ip >> 16) & 0xFF) == 254;
    const bool en = entry.name.size() >= 2 && entry.name.starts_with("en");
    const int rank = (link_local ? 2 : 0) + (en ? 0 : 1);
    if (rank < best_rank) {
      best_rank = rank;
      best = ip;
    }
  }
  if (!best) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", *best >> 24, (*best >> 16) & 0xFF, (*best >> 8) & 0xFF, *best & 0xFF);
}

std::optional<std::string> local_ip() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> entries;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress entry;
    entry.name = it->ifa_name ? it->ifa_name : "";
    entry.flags = it->ifa_flags;
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      entry.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    }
    entries.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return choose_local_ip(entries);
}

}  // namespace corvane::network::local_ip
