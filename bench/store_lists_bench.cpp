// Host lists read for every connection: the passthrough allow list, the SSL-interception list walk
// and the policy snapshot read from several threads.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "state/events.h"
#include "state/hosts/passthrough.h"
#include "state/hosts/ssl_hosts.h"

namespace {

using namespace corvane::state;

// A full allow list: 63 exact names and a wildcard at the end, the worst case for a miss.
PassthroughPolicy full_policy() {
  std::vector<std::string> hosts;
  for (int i = 0; i < 63; ++i) hosts.push_back("service" + std::to_string(i) + ".internal.example");
  hosts.push_back("*.allowed.example.com");
  return {PassthroughMode::DenyAll, PassthroughSource::Manual, *normalize_allow_hosts(hosts)};
}

void BM_AllowsHostMiss(benchmark::State& state) {
  const PassthroughPolicy policy = full_policy();
  const std::string host = "tracker.elsewhere.net";
  for (auto _ : state) benchmark::DoNotOptimize(policy.allows_host(host));
}
BENCHMARK(BM_AllowsHostMiss);

void BM_AllowsHostWildcardHit(benchmark::State& state) {
  const PassthroughPolicy policy = full_policy();
  const std::string host = "Deep.API.Allowed.Example.COM.";
  for (auto _ : state) benchmark::DoNotOptimize(policy.allows_host(host));
}
BENCHMARK(BM_AllowsHostWildcardHit);

// The walk a CONNECT makes over the SSL-interception list (range: number of entries).
void BM_SslHostMatch(benchmark::State& state) {
  Events events;  // no sink: loading announces nothing anyway
  SslHostList list(events, {});
  std::vector<SslHost> hosts;
  for (int64_t i = 0; i < state.range(0); ++i) {
    hosts.push_back(
        {"id" + std::to_string(i),
         i % 4 == 0 ? "*.site" + std::to_string(i) + ".com" : "host" + std::to_string(i) + ".example.org",
         SslTargetType::Host,
         true,
         {},
         {}});
  }
  list.load(std::move(hosts));
  const std::string connect_host = "Nowhere.Example.NET.";
  for (auto _ : state) {
    const std::string normalized = normalize_host_name(connect_host);
    benchmark::DoNotOptimize(list.match(normalized, std::nullopt));
  }
}
BENCHMARK(BM_SslHostMatch)->Arg(10)->Arg(100)->Arg(1000);

// What every request in a deny mode pays to read the policy, with readers on several threads.
void BM_PolicySnapshotLoad(benchmark::State& state) {
  static PassthroughControl control;
  for (auto _ : state) benchmark::DoNotOptimize(control.current());
}
BENCHMARK(BM_PolicySnapshotLoad)->Threads(1)->Threads(4);

}  // namespace
