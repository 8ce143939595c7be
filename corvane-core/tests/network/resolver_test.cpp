// The DNS cache: literals bypass it, answers and failures live for their lifetimes, a full cache
// evicts the soonest to expire, and the built-in resolver falls back to the system's.
#include "network/resolver.h"

#include <gtest/gtest.h>

#include <atomic>

#include "test_support.h"

namespace corvane::network::resolver {
namespace {

namespace asio = boost::asio;
using testing::FakeDns;
using testing::Runtime;
using namespace std::chrono_literals;

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

// A resolver on the operating-system route with a scripted query and a clock the test moves.
struct Fixture {
  Runtime runtime{testing::kRuntimeThreads};
  base::ThreadBlockingPool pool{2};
  std::atomic<int> queries{0};
  std::map<std::string, ResolveResult> answers;
  std::mutex mutex;
  base::ManualClock clock;

  ResolverDeps deps() {
    ResolverDeps d;
    d.executor = runtime.executor();
    d.pool = &pool;
    d.os_query = [this](const std::string& host, uint16_t port) -> ResolveResult {
      ++queries;
      std::lock_guard lock(mutex);
      if (auto it = answers.find(host); it != answers.end()) return it->second;
      return std::unexpected(
          Error{"lookup_host(" + host + ":" + std::to_string(port) + ") failed", "not known"});
    };
    d.clock = &clock;
    return d;
  }
  void answer(const std::string& host, ResolveResult result) {
    std::lock_guard lock(mutex);
    answers[host] = std::move(result);
  }
  DnsResolver make(config::NetworkConfig config = {}) { return DnsResolver::from_config(config, deps()); }
  ResolveResult resolve(const DnsResolver& r, std::string host, uint16_t port = 443) {
    return runtime.run(r.resolve(std::move(host), port));
  }
};

TEST(DnsResolverTest, IpLiteralsBypassTheCache) {
  Fixture f;
  auto resolver = f.make();
  for (const char* host : {"10.0.0.1", "2001:db8::1"}) {
    auto result = f.resolve(resolver, host);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, IpAddrs{ip(host)});
  }
  EXPECT_EQ(resolver.cache_size(), 0u);
  // A bracketed literal is a name here; its host:port text is a socket address, so no query.
  auto bracketed = f.resolve(resolver, "[::1]");
  ASSERT_TRUE(bracketed);
  EXPECT_EQ(*bracketed, IpAddrs{ip("::1")});
  EXPECT_TRUE(resolver.lookup_cache("[::1]"));
  EXPECT_EQ(f.queries, 0);
}

TEST(DnsResolverTest, PositiveAnswersLiveForTheConfiguredLifetime) {
  Fixture f;
  f.answer("api.test", IpAddrs{ip("192.0.2.1"), ip("192.0.2.1"), ip("2001:db8::1")});
  auto resolver = f.make();
  auto first = f.resolve(resolver, "api.test", 80);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 3u);  // duplicates kept
  EXPECT_EQ(f.resolve(resolver, "api.test", 8443), first);
  EXPECT_EQ(f.queries, 1);
  // Case and a trailing dot make other names.
  f.answer("API.test", IpAddrs{ip("192.0.2.9")});
  f.answer("api.test.", IpAddrs{ip("192.0.2.9")});
  f.resolve(resolver, "API.test");
  f.resolve(resolver, "api.test.");
  EXPECT_EQ(f.queries, 3);
  // Live until just before the expiry instant, gone at it.
  f.clock.advance(std::chrono::milliseconds(300'000 - 1));
  EXPECT_TRUE(resolver.lookup_cache("api.test"));
  f.clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(resolver.lookup_cache("api.test"));
  f.resolve(resolver, "api.test");
  EXPECT_EQ(f.queries, 4);
}

TEST(DnsResolverTest, FailuresAreRememberedForTheNegativeLifetime) {
  Fixture f;
  auto resolver = f.make();
  auto failed = f.resolve(resolver, "down.test", 8080);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "lookup_host(down.test:8080) failed");
  EXPECT_EQ(failed.error().cause, "not known");
  // Resolvable now, but the negative entry answers for 15 s.
  f.answer("down.test", IpAddrs{ip("192.0.2.1")});
  auto cached = f.resolve(resolver, "down.test");
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error().message, "dns: cached negative response for down.test");
  EXPECT_EQ(f.queries, 1);
  f.clock.advance(std::chrono::milliseconds(15'000));
  EXPECT_TRUE(f.resolve(resolver, "down.test"));
  EXPECT_EQ(f.queries, 2);

  f.answer("empty.test", IpAddrs{});
  auto empty = f.resolve(resolver, "empty.test");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "dns: no records for empty.test");
  EXPECT_EQ(f.resolve(resolver, "empty.test").error().message,
            "dns: cached negative response for empty.test");
}

TEST(DnsResolverTest, FullCacheEvictsTheSoonestExpiringEntry) {
  Fixture f;
  auto resolver = f.make();
  const IpAddrs addrs{ip("192.0.2.1")};
  resolver.cache_negative("negative.test");  // expires in 15 s, sooner than any positive entry
  f.clock.advance(std::chrono::milliseconds(1));
  for (std::size_t i = 1; i < kMaxCachedHosts; ++i)
    resolver.cache_positive("host" + std::to_string(i), addrs);
  EXPECT_EQ(resolver.cache_size(), kMaxCachedHosts);
  resolver.cache_positive("one-more.test", addrs);
  EXPECT_EQ(resolver.cache_size(), kMaxCachedHosts);
  EXPECT_FALSE(resolver.lookup_cache("negative.test"));
  EXPECT_TRUE(resolver.lookup_cache("one-more.test"));
  // With expired entries about, they go first and nothing live is evicted.
  f.clock.advance(std::chrono::milliseconds(300'000));
  resolver.cache_positive("fresh.test", addrs);
  EXPECT_EQ(resolver.cache_size(), 1u);
}

TEST(DnsResolverTest, HugeLifetimesSaturateInsteadOfExpiring) {
  Fixture f;
  config::NetworkConfig config;
  config.dns_positive_ttl_max = config::Seconds(std::numeric_limits<uint64_t>::max());
  auto resolver = f.make(config);
  resolver.cache_positive("forever.test", IpAddrs{ip("192.0.2.1")});
  EXPECT_TRUE(resolver.lookup_cache("forever.test"));
}

TEST(DnsResolverTest, BuiltinResolverAsksTheConfiguredServers) {
  Fixture f;
  FakeDns dns;
  dns.set("fake.test", {{"192.0.2.7"}, {"2001:db8::7"}});
  config::NetworkConfig config;
  config.use_builtin_resolver = true;
  auto deps = f.deps();
  deps.builtin_servers = dns.servers();
  auto resolver = DnsResolver::from_config(config, deps);
  ASSERT_TRUE(resolver.has_builtin());
  auto result = f.resolve(resolver, "fake.test");
  ASSERT_TRUE(result) << result.error().full_text();
  std::set<std::string> got;
  for (const auto& a : *result) got.insert(a.to_string());
  EXPECT_EQ(got, (std::set<std::string>{"192.0.2.7", "2001:db8::7"}));
  const int asked = dns.queries();
  EXPECT_TRUE(f.resolve(resolver, "fake.test"));
  EXPECT_EQ(dns.queries(), asked);
  EXPECT_EQ(f.queries, 0);  // the operating system was never asked

  auto missing = f.resolve(resolver, "missing.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "built-in DNS lookup for missing.test failed");
  EXPECT_FALSE(missing.error().cause.empty());
  EXPECT_EQ(f.resolve(resolver, "missing.test").error().message,
            "dns: cached negative response for missing.test");
}

TEST(DnsResolverTest, BuiltinResolverThatCannotStartFallsBackToTheSystem) {
  Fixture f;
  config::NetworkConfig config;
  config.use_builtin_resolver = true;
  auto deps = f.deps();
  deps.builtin_servers = "not a server list";
  auto resolver = DnsResolver::from_config(config, deps);
  EXPECT_FALSE(resolver.has_builtin());
  f.answer("api.test", IpAddrs{ip("192.0.2.1")});
  EXPECT_TRUE(f.resolve(resolver, "api.test"));
  EXPECT_EQ(f.queries, 1);
}

}  // namespace
}  // namespace corvane::network::resolver
