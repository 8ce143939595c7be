// Telling a request addressed to the proxy's own listener.

#include "proxy/pipeline/self_address.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "proxy/server/server.h"

namespace corvane::proxy::pipeline {

namespace asio = boost::asio;
using asio::ip::tcp;

InterfaceAddresses list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  InterfaceAddresses out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
      out.emplace_back(canonical_peer_ip(tcp::endpoint(asio::ip::address_v6(bytes), 0)));
    }
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

InterfaceAddressCache::InterfaceAddressCache(std::chrono::nanoseconds refresh, const base::Clock& clock,
                                             Lister lister)
    : refresh_(refresh), clock_(clock), lister_(std::move(lister)) {}

std::shared_ptr<const InterfaceAddresses> InterfaceAddressCache::get() const {
  const auto now = clock_.monotonic_now();
  auto current = snapshot_.load();
  if (current->addresses && now - current->taken < refresh_) return current->addresses;
  // Two callers that find it stale at once may both ask; either answer is current.
  auto fresh = std::make_shared<const InterfaceAddresses>(lister_());
  snapshot_.store(Taken{now, fresh});
  return fresh;
}

const InterfaceAddressCache& process_interface_addresses() {
  static const InterfaceAddressCache cache(kInterfaceRefresh, base::real_clock());
  return cache;
}

bool addressed_to_proxy(const tcp::endpoint& destination, const tcp::endpoint& proxy,
                        const InterfaceAddresses& local) {
  if (destination.port() != proxy.port()) return false;
  const asio::ip::address ip = canonical_peer_ip(destination);
  if (ip == canonical_peer_ip(proxy) || ip.is_unspecified() || ip.is_loopback()) return true;
  return std::find(local.begin(), local.end(), ip) != local.end();
}

bool addressed_to_proxy(const tcp::endpoint& destination, const tcp::endpoint& proxy) {
  if (destination.port() != proxy.port()) return false;
  return addressed_to_proxy(destination, proxy, *process_interface_addresses().get());
}

}  // namespace corvane::proxy::pipeline
