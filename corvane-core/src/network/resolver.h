#pragma once
// Name resolution for the dialers: IP literals answered at once, a bounded cache of successful and
// failed answers with lifetimes from the settings, and on a miss the built-in DNS stub resolver
// (c-ares, driven from the runtime) or the operating system's resolver.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "network/config.h"
#include "network/error.h"

namespace corvane::network::resolver {

using IpAddrs = std::vector<boost::asio::ip::address>;
using ResolveResult = std::expected<IpAddrs, Error>;

// The most hosts the cache holds once an insertion and its pruning are done.
inline constexpr std::size_t kMaxCachedHosts = 4096;

// A blocking operating-system query of "host" with "port" (ports are dropped from the answer).
using OsHostQuery = std::function<ResolveResult(const std::string& host, uint16_t port)>;
// getaddrinfo with any family and stream sockets; fails with "lookup_host(host:port) failed".
ResolveResult getaddrinfo_host_query(const std::string& host, uint16_t port);

struct ResolverDeps {
  boost::asio::any_io_executor executor;  // drives the built-in resolver's sockets and timers
  base::BlockingPool* pool = nullptr;     // runs the operating-system query
  OsHostQuery os_query = getaddrinfo_host_query;
  const base::Clock* clock = &base::real_clock();  // ages the cache entries
  // "ip:port,..." in place of the system's name servers (tests point this at a local responder).
  std::optional<std::string> builtin_servers;
};

class BuiltinResolver;

// A shared handle: copies share the built-in instance, the lifetimes and the cache.
class DnsResolver {
 public:
  static DnsResolver from_config(const config::NetworkConfig& config, ResolverDeps deps);

  // Never an empty list.
  boost::asio::awaitable<ResolveResult> resolve(std::string host, uint16_t port) const;

  // The live entry's list (empty for a negative entry); an expired entry is removed.
  std::optional<IpAddrs> lookup_cache(std::string_view host) const;
  void cache_positive(std::string_view host, const IpAddrs& addrs) const;
  void cache_negative(std::string_view host) const;
  std::size_t cache_size() const;
  bool has_builtin() const;

  struct Inner;

 private:
  explicit DnsResolver(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The built-in stub resolver's answer for `host` (possibly empty).
boost::asio::awaitable<ResolveResult> resolve_via_builtin(std::shared_ptr<BuiltinResolver> builtin,
                                                          std::string host);
// The operating system's answer for host:port (possibly empty).
boost::asio::awaitable<ResolveResult> resolve_via_os(const ResolverDeps& deps, std::string host,
                                                     uint16_t port);

}  // namespace corvane::network::resolver
