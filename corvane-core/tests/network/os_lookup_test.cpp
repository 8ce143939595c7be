// Lookups through getaddrinfo: literals need no query, overlapping lookups share one query per
// family, the late family's hand-off and waits, and failures per family.
#include "network/os_lookup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "test_support.h"

namespace corvane::network::os_lookup {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Runtime;
using namespace std::chrono_literals;

tcp::endpoint ep(const char* ip, uint16_t port) {
  return tcp::endpoint(asio::ip::make_address(ip), port);
}

// A stand-in for getaddrinfo: per family, a result, an optional delay, and optionally a gate the
// test opens; every call is counted.
class ScriptedQuery {
 public:
  struct Reply {
    LookupResult result;
    std::chrono::milliseconds delay{0};
    bool gated = false;
  };
  ~ScriptedQuery() { open_all(); }

  void set(Family family, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[family] = std::move(reply);
  }
  void open(Family family) {
    std::lock_guard lock(mutex_);
    open_.insert(family);
    changed_.notify_all();
  }
  void open_all() {
    open(Family::Ipv4);
    open(Family::Ipv6);
  }
  int calls(const std::string& host, Family family) {
    std::lock_guard lock(mutex_);
    return calls_[{host, family}];
  }
  SystemQuery query() {
    return [this](const std::string& host, Family family) {
      Reply reply;
      {
        std::unique_lock lock(mutex_);
        ++calls_[{host, family}];
        reply = replies_[family];
        if (reply.gated) changed_.wait(lock, [&] { return open_.contains(family); });
      }
      std::this_thread::sleep_for(reply.delay);
      return reply.result;
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Family, Reply> replies_;
  std::set<Family> open_;
  std::map<std::pair<std::string, Family>, int> calls_;
};

const Endpoints kV6{ep("2001:db8::1", 0), ep("2001:db8::2", 0)};
const Endpoints kV4{ep("192.0.2.1", 0)};
LookupResult failure(std::string text) {
  return std::unexpected(LookupError{LookupError::Kind::System, -2, text});
}

struct Fixture {
  Runtime runtime{testing::kRuntimeThreads};
  ScriptedQuery script;
  base::ThreadBlockingPool pool{4};

  std::expected<Answer, LookupError> lookup(OsLookup& os, std::string host, uint16_t port = 443) {
    return runtime.run(os.lookup(host, port));
  }
  Endpoints drain(std::optional<LateSource>& late) { return runtime.run(std::move(*late)); }
};

TEST(OsLookupTest, AddressLiteralsNeedNoQuery) {
  Fixture f;
  OsLookup os(f.pool, f.script.query());
  for (const char* host : {"[::1]", "127.0.0.1", "::1"}) {
    auto answer = f.lookup(os, host);
    ASSERT_TRUE(answer) << host;
    ASSERT_EQ(answer->addrs.size(), 1u);
    EXPECT_EQ(answer->addrs[0].port(), 443);
    EXPECT_FALSE(answer->late);
  }
  EXPECT_EQ(f.script.calls("::1", Family::Ipv6), 0);
}

TEST(OsLookupTest, OnlyAWholeBracketPairIsStripped) {
  Fixture f;
  f.script.set(Family::Ipv6, {failure("bad name")});
  f.script.set(Family::Ipv4, {failure("bad name")});
  OsLookup os(f.pool, f.script.query());
  EXPECT_FALSE(f.lookup(os, "["));
  EXPECT_FALSE(f.lookup(os, "[]"));
  EXPECT_EQ(f.script.calls("[", Family::Ipv4), 1);
  EXPECT_EQ(f.script.calls("", Family::Ipv4), 1);
}

TEST(OsLookupTest, OverlappingLookupsShareOneQueryPerFamily) {
  Fixture f;
  f.script.set(Family::Ipv6, {kV6, 0ms, true});
  f.script.set(Family::Ipv4, {kV4, 0ms, true});
  OsLookup os(f.pool, f.script.query());
  auto a = os.lookup_family("shared.test", 80, Family::Ipv6);
  auto b = os.lookup_family("shared.test", 443, Family::Ipv6);
  EXPECT_EQ(os.in_flight(), 1u);
  f.script.open_all();
  auto ra = f.runtime.run(a.wait());
  auto rb = f.runtime.run(b.wait());
  EXPECT_EQ(f.script.calls("shared.test", Family::Ipv6), 1);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ((*ra)[1], ep("2001:db8::2", 80));
  EXPECT_EQ((*rb)[1], ep("2001:db8::2", 443));
  // The finished query has left the table: the next lookup asks again.
  EXPECT_EQ(os.in_flight(), 0u);
  f.runtime.run(os.lookup_family("shared.test", 80, Family::Ipv6).wait());
  EXPECT_EQ(f.script.calls("shared.test", Family::Ipv6), 2);
}

TEST(OsLookupTest, Ipv6FirstHandsIpv4OnAsLateAddresses) {
  Fixture f;
  f.script.set(Family::Ipv6, {kV6});
  f.script.set(Family::Ipv4, {kV4, 0ms, true});
  OsLookup os(f.pool, f.script.query());
  auto answer = f.lookup(os, "dual.test");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->addrs, (Endpoints{ep("2001:db8::1", 443), ep("2001:db8::2", 443)}));
  ASSERT_TRUE(answer->late);
  f.script.open(Family::Ipv4);
  EXPECT_EQ(f.drain(answer->late), (Endpoints{ep("192.0.2.1", 443)}));
}

TEST(OsLookupTest, Ipv4FirstWaitsBrieflyForIpv6) {
  Fixture f;
  // IPv6 answering within the grace leads the list, and nothing is left late.
  f.script.set(Family::Ipv6, {kV6, 300ms});
  f.script.set(Family::Ipv4, {kV4});
  OsLookup patient(f.pool, f.script.query(), 5s);
  auto merged = f.lookup(patient, "dual.test");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->addrs, (Endpoints{ep("2001:db8::1", 443), ep("2001:db8::2", 443), ep("192.0.2.1", 443)}));
  EXPECT_FALSE(merged->late);

  // IPv6 still silent when the grace ends: IPv4 alone, IPv6 later.
  f.script.set(Family::Ipv6, {kV6, 0ms, true});
  OsLookup hasty(f.pool, f.script.query(), 20ms);
  auto split = f.lookup(hasty, "slow6.test");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->addrs, (Endpoints{ep("192.0.2.1", 443)}));
  ASSERT_TRUE(split->late);
  f.script.open(Family::Ipv6);
  EXPECT_EQ(f.drain(split->late).size(), 2u);
}

TEST(OsLookupTest, FailedFamiliesAreDroppedAndIpv4FailureIsReported) {
  Fixture f;
  // IPv6 failing shortly after IPv4 answered: IPv4 alone, no late part.
  f.script.set(Family::Ipv6, {failure("v6 down"), 10ms});
  f.script.set(Family::Ipv4, {kV4});
  OsLookup os(f.pool, f.script.query(), 5s);
  auto only4 = f.lookup(os, "v4only.test");
  ASSERT_TRUE(only4);
  EXPECT_EQ(only4->addrs, (Endpoints{ep("192.0.2.1", 443)}));
  EXPECT_FALSE(only4->late);

  f.script.set(Family::Ipv6, {failure("v6 down")});
  f.script.set(Family::Ipv4, {failure("v4 down"), 10ms});
  auto both = f.lookup(os, "nowhere.test");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "v4 down");

  f.script.set(Family::Ipv4, {Endpoints{}});
  auto empty = f.lookup(os, "empty.test");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, LookupError::Kind::NotFound);
  EXPECT_EQ(empty.error().message, "no addresses");
}

TEST(OsLookupTest, LateFamilyThatFailsYieldsAnEmptyList) {
  Fixture f;
  f.script.set(Family::Ipv6, {kV6});
  f.script.set(Family::Ipv4, {failure("v4 down"), 0ms, true});
  OsLookup os(f.pool, f.script.query());
  auto answer = f.lookup(os, "dual.test");
  ASSERT_TRUE(answer && answer->late);
  f.script.open(Family::Ipv4);
  EXPECT_TRUE(f.drain(answer->late).empty());
}

TEST(OsLookupTest, RealResolverFindsLocalhost) {
  Fixture f;
  OsLookup os(f.pool);
  auto answer = f.lookup(os, "localhost", 8080);
  ASSERT_TRUE(answer) << answer.error().message;
  for (const auto& e : answer->addrs) EXPECT_TRUE(e.address().is_loopback());
}

}  // namespace
}  // namespace corvane::network::os_lookup
