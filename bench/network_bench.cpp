// Costs paid on every outbound connect or accepted connection: the resolver's cache, address
// ordering and the PROXY prelude parse.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "network/connect.h"
#include "network/proxy_protocol.h"
#include "network/resolver.h"

namespace {

namespace asio = boost::asio;
using namespace corvane::network;

resolver::DnsResolver make_resolver(asio::io_context& context) {
  resolver::ResolverDeps deps;
  deps.executor = context.get_executor();
  return resolver::DnsResolver::from_config(config::NetworkConfig{}, deps);
}

void BM_ResolverCacheHit(benchmark::State& state) {
  asio::io_context context;
  auto resolver = make_resolver(context);
  for (int i = 0; i < 1000; ++i)
    resolver.cache_positive("host" + std::to_string(i) + ".test", {asio::ip::make_address("192.0.2.1")});
  for (auto _ : state) benchmark::DoNotOptimize(resolver.lookup_cache("host500.test"));
}
BENCHMARK(BM_ResolverCacheHit);

// Every insertion scans the cache for expired entries; a full cache also evicts one.
void BM_ResolverInsertIntoFullCache(benchmark::State& state) {
  asio::io_context context;
  auto resolver = make_resolver(context);
  const resolver::IpAddrs addrs{asio::ip::make_address("192.0.2.1")};
  for (std::size_t i = 0; i < resolver::kMaxCachedHosts; ++i)
    resolver.cache_positive("host" + std::to_string(i), addrs);
  std::size_t n = 0;
  for (auto _ : state) resolver.cache_positive("new" + std::to_string(n++), addrs);
}
BENCHMARK(BM_ResolverInsertIntoFullCache);

void BM_InterleaveAddresses(benchmark::State& state) {
  os_lookup::Endpoints addrs;
  for (int i = 0; i < 8; ++i) {
    addrs.emplace_back(asio::ip::make_address("192.0.2." + std::to_string(i + 1)), 443);
    addrs.emplace_back(asio::ip::make_address("2001:db8::" + std::to_string(i + 1)), 443);
  }
  for (auto _ : state) benchmark::DoNotOptimize(connect::interleave_addresses(addrs));
}
BENCHMARK(BM_InterleaveAddresses);

void BM_ParseProxyV1Line(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(proxy_protocol::parse_v1("PROXY TCP4 192.168.0.1 192.168.0.11 56324 443"));
  }
}
BENCHMARK(BM_ParseProxyV1Line);

}  // namespace
