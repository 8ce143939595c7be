// Trust verdicts on origins: their keys, lifetimes and generations, accepted certificates, eviction
// of the oldest origin, racing creators, and the probe gate.
#include "state/hosts/upstream_trust.h"

#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <thread>

namespace corvane::state {
namespace {

using namespace std::chrono_literals;

CertFingerprint fingerprint(uint8_t fill) {
  CertFingerprint out;
  out.fill(fill);
  return out;
}

struct UpstreamTrustTest : ::testing::Test {
  base::ManualClock clock;
  UpstreamTrustStore store{clock};
};

TEST_F(UpstreamTrustTest, OriginKeys) {
  auto entry = store.entry("Example.COM", 443);
  EXPECT_EQ(store.entry("example.com", 443), entry);
  EXPECT_NE(store.entry("example.com", 8443), entry);
  EXPECT_NE(store.entry("example.com.", 443), entry);
  EXPECT_EQ(store.size(), 3u);
}

TEST_F(UpstreamTrustTest, VerdictsLastUnder300SecondsAndOneGeneration) {
  auto entry = store.entry("a.com", 443);
  EXPECT_FALSE(entry->fresh_verdict(0));
  auto problem = std::make_shared<const OriginCertProblem>(OriginCertProblem{"expired", {}, fingerprint(1)});
  entry->record(3, TrustVerdict::untrusted(problem));
  clock.advance(299900ms);
  auto fresh = entry->fresh_verdict(3);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->kind, TrustVerdict::Kind::Untrusted);
  EXPECT_EQ(fresh->problem, problem);
  EXPECT_FALSE(entry->fresh_verdict(4));  // the network settings moved on
  clock.advance(100ms);
  EXPECT_FALSE(entry->fresh_verdict(3));
}

TEST_F(UpstreamTrustTest, TrustedClearsTheAcceptedCertificateUntrustedKeepsIt) {
  store.note_client_accepted("new.com", 443, fingerprint(7));  // creates the entry
  auto entry = store.entry("NEW.com", 443);
  EXPECT_EQ(entry->policy(), fingerprint(7));
  entry->record(0, TrustVerdict::untrusted(std::make_shared<const OriginCertProblem>()));
  EXPECT_EQ(entry->policy(), fingerprint(7));
  entry->record(0, TrustVerdict::trusted());
  EXPECT_EQ(entry->policy(), std::nullopt);
}

TEST_F(UpstreamTrustTest, TheOldestCreatedOriginIsEvictedEvenIfUsedRecently) {
  auto first = store.entry("o0", 1);
  first->record(0, TrustVerdict::trusted());
  for (int i = 1; i < 512; ++i) store.entry("o" + std::to_string(i), 1);
  EXPECT_EQ(store.entry("o0", 1), first);  // a lookup does not move it
  store.entry("o512", 1);
  EXPECT_EQ(store.size(), 512u);
  auto again = store.entry("o0", 1);
  EXPECT_NE(again, first);
  EXPECT_FALSE(again->fresh_verdict(0));
  EXPECT_TRUE(first->fresh_verdict(0));  // a holder of the old entry keeps using it
  EXPECT_EQ(store.size(), 512u);         // recreating o0 evicted o1
}

TEST_F(UpstreamTrustTest, RacingCreatorsShareOneEntryQueuedOnce) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<OriginEntry>> got(kThreads);
  {
    std::barrier start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = store.entry("race.com", 443);
      });
  }
  for (const auto& e : got) EXPECT_EQ(e, got[0]);
  // Queued once: 511 more creations fill the bound without evicting it; one more does.
  for (int i = 0; i < 511; ++i) store.entry("f" + std::to_string(i), 1);
  EXPECT_EQ(store.entry("race.com", 443), got[0]);
  store.entry("one-more", 1);
  EXPECT_NE(store.entry("race.com", 443), got[0]);
}

TEST(ProbeGate, OneHolderAndWaitersInTurn) {
  ProbeGate gate;
  auto held = gate.try_hold();
  ASSERT_TRUE(held);
  EXPECT_FALSE(gate.try_hold());

  std::vector<int> order;
  ProbeGate::Guard second_guard;
  auto withdrawn =
      std::make_unique<ProbeGate::Waiter>(gate.hold_async([&](ProbeGate::Guard) { order.push_back(1); }));
  auto waiter = gate.hold_async([&](ProbeGate::Guard g) {
    order.push_back(2);
    second_guard = std::move(g);
  });
  withdrawn.reset();  // its task was cancelled while waiting
  held->release();
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_FALSE(gate.try_hold());

  auto blocked = std::async(std::launch::async, [&] { return gate.hold().holds(); });
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  second_guard.release();
  EXPECT_TRUE(blocked.get());
  EXPECT_TRUE(gate.try_hold());
}

}  // namespace
}  // namespace corvane::state
