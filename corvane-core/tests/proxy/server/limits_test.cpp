// Connection limits: the raised descriptor limit, the tunnel budget and the per-peer cap, each also
// under contention, and the blocked-rule error naming its rule.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/server/fd_budget.h"
#include "proxy/server/fd_limit.h"
#include "proxy/server/peer_limit.h"
#include "proxy/server/service_error.h"
#include "proxy/test_support.h"

namespace corvane::proxy {
namespace {

using fd_limit::kUnlimited;
using fd_limit::OpenFileLimits;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using test::LogCapture;

// Refuses every soft limit above `kernel_max`, as macOS does above its per-process maximum.
class FakeLimits final : public fd_limit::ResourceLimits {
 public:
  explicit FakeLimits(std::optional<OpenFileLimits> limits, uint64_t kernel_max = kUnlimited)
      : limits_(limits), kernel_max_(kernel_max) {}

  std::expected<OpenFileLimits, std::error_code> open_files() const override {
    if (!limits_) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    return *limits_;
  }
  std::error_code set_open_files(OpenFileLimits limits) override {
    attempts.push_back(limits);
    if (limits.soft > kernel_max_) return std::make_error_code(std::errc::invalid_argument);
    limits_ = limits;
    return {};
  }

  std::vector<OpenFileLimits> attempts;

 private:
  std::optional<OpenFileLimits> limits_;
  uint64_t kernel_max_;
};

std::vector<uint64_t> softs(const std::vector<OpenFileLimits>& attempts) {
  std::vector<uint64_t> out;
  for (const auto& a : attempts) out.push_back(a.soft);
  return out;
}

TEST(RaiseSoftLimit, TriesCandidatesHighestFirstWithinTheHardLimit) {
  struct Case {
    OpenFileLimits start;
    uint64_t kernel_max;
    std::vector<uint64_t> tried;
    uint64_t soft_after;
  };
  const Case cases[] = {
      {{256, kUnlimited}, kUnlimited, {16384}, 16384},
      {{256, kUnlimited}, 12000, {16384, 10240}, 10240},
      {{256, 10000}, 0, {10000, 8192, 4096, 2560}, 256},         // the hard limit joins the candidates
      {{256, 16384}, 0, {16384, 10240, 8192, 4096, 2560}, 256},  // and is not tried twice
      {{10240, 10240}, kUnlimited, {}, 10240},
      {{20000, kUnlimited}, kUnlimited, {}, 20000},
      {{1024, 1048576}, kUnlimited, {16384}, 16384},  // a usual Linux start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.start.soft) + "/" + ::testing::PrintToString(c.start.hard));
    FakeLimits limits(c.start, c.kernel_max);
    fd_limit::raise_soft_limit(limits);
    EXPECT_EQ(softs(limits.attempts), c.tried);
    for (const auto& a : limits.attempts) EXPECT_EQ(a.hard, c.start.hard);  // never changed
    EXPECT_EQ(limits.open_files()->soft, c.soft_after);
  }
}

TEST(RaiseSoftLimit, LogsEachOutcome) {
  {
    LogCapture log;
    FakeLimits limits(OpenFileLimits{256, kUnlimited}, 12000);
    fd_limit::raise_soft_limit(limits);
    EXPECT_EQ(log.find(debug, "Kernel refused an open-file soft limit of 16384; trying a lower one").size(),
              1u);
    EXPECT_EQ(log.find(info, "Raised open-file limit from 256 to 10240").size(), 1u);
  }
  {
    LogCapture log;
    FakeLimits limits(OpenFileLimits{10240, 10240});
    fd_limit::raise_soft_limit(limits);
    EXPECT_EQ(log.find(debug, "Keeping the inherited open-file limit of 10240 (hard limit 10240)").size(),
              1u);
  }
  {
    LogCapture log;
    FakeLimits limits(std::nullopt);
    fd_limit::raise_soft_limit(limits);
    EXPECT_EQ(log.find(warn, "Could not read RLIMIT_NOFILE; assuming a low open-file limit").size(), 1u);
    EXPECT_TRUE(limits.attempts.empty());
  }
}

TEST(RaiseSoftLimit, RealProcessLimitStaysWithinTheHardLimit) {
  const auto before = fd_limit::process_limits().open_files();
  ASSERT_TRUE(before);
  fd_limit::raise_soft_limit();
  const auto after = fd_limit::process_limits().open_files();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->hard, before->hard);
  EXPECT_GE(after->soft, before->soft);
  EXPECT_LE(after->soft, after->hard);
}

TEST(TunnelBudget, CapacityIsAQuarterOfTheSoftLimitWithinBounds) {
  const std::pair<std::optional<uint64_t>, std::size_t> cases[] = {
      {std::nullopt, 64}, {256, 64},     {1000, 250},   {2560, 640},
      {10240, 2560},      {16384, 4096}, {65536, 8192}, {kUnlimited, 8192},  // the multiplication saturates
  };
  for (const auto& [soft, capacity] : cases) {
    FakeLimits limits(soft ? std::optional(OpenFileLimits{*soft, kUnlimited}) : std::nullopt);
    EXPECT_EQ(TunnelBudget::from_process_limits(limits)->capacity(), capacity) << soft.value_or(0);
  }
}

TEST(TunnelBudget, RefusesPastCapacityAndTakesSlotsBack) {
  auto budget = TunnelBudget::with_capacity(3);
  std::vector<TunnelSlot> held;
  for (int i = 0; i < 3; ++i) held.push_back(*budget->try_acquire());
  EXPECT_EQ(budget->in_flight(), 3u);
  EXPECT_FALSE(budget->try_acquire());
  held.pop_back();
  EXPECT_EQ(budget->in_flight(), 2u);
  auto again = budget->try_acquire();
  ASSERT_TRUE(again);
  // A moved-from slot gives nothing back; the moved-to one gives back exactly once.
  TunnelSlot moved = std::move(*again);
  again.reset();
  EXPECT_EQ(budget->in_flight(), 3u);
  moved = std::move(held[0]);
  EXPECT_EQ(budget->in_flight(), 2u);
  held.clear();
  { TunnelSlot last = std::move(moved); }
  EXPECT_EQ(budget->in_flight(), 0u);
}

TEST(TunnelBudget, NeverExceedsCapacityUnderContention) {
  auto budget = TunnelBudget::with_capacity(8);
  std::atomic<std::size_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto slot = budget->try_acquire();
        std::size_t seen = budget->in_flight();
        std::size_t prev = peak.load();
        while (seen > prev && !peak.compare_exchange_weak(prev, seen)) {
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 8u);
  EXPECT_EQ(budget->in_flight(), 0u);
}

// With every slot held a claim takes the one seat past the capacity and closes nothing until it is
// confirmed; a second newcomer waits for the seat, and without a closable tunnel there is no seat.
TEST(TunnelBudget, AClaimPastTheCapacityClosesTheQuietestOnlyWhenConfirmed) {
  auto budget = TunnelBudget::with_capacity(2);
  std::vector<std::string> closed;
  std::vector<TunnelSlot> held;
  std::vector<std::unique_ptr<TunnelActivity>> open;
  for (const char* name : {"older", "newer"}) {
    held.push_back(std::move(*budget->try_claim()).confirm());
    open.push_back(budget->track());
    open.back()->closable_by([&closed, name] { closed.push_back(name); });
  }
  EXPECT_EQ(budget->in_flight(), 2u);

  auto dialling = budget->try_claim();
  ASSERT_TRUE(dialling);
  EXPECT_EQ(budget->in_flight(), 3u);
  auto racing = budget->try_claim();
  ASSERT_FALSE(racing);
  EXPECT_EQ(racing.error(), TunnelBudget::NoClaim::SeatBusy);
  dialling = std::unexpected(TunnelBudget::NoClaim::Full);  // the dial failed
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(budget->in_flight(), 2u);

  auto dialled = budget->try_claim();
  ASSERT_TRUE(dialled);
  TunnelSlot admitted = std::move(*dialled).confirm();
  EXPECT_EQ(closed, std::vector<std::string>{"older"});
  EXPECT_EQ(budget->evictions(), 1u);
  // The closed tunnel's task ends and gives its slot back.
  open.erase(open.begin());
  held.erase(held.begin());
  EXPECT_EQ(budget->in_flight(), 2u);

  // Only tunnels that can be closed make a seat.
  open.clear();
  auto none = budget->try_claim();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), TunnelBudget::NoClaim::Full);
}

TEST(PeerConnectionLimiter, CapsEachAddressApart) {
  PeerConnectionLimiter limiter;
  const auto local = boost::asio::ip::make_address("127.0.0.1");
  const auto mapped = boost::asio::ip::make_address("::ffff:127.0.0.1");
  std::vector<PeerConnectionPermit> permits;
  for (std::size_t i = 0; i < 256; ++i) {
    auto permit = limiter.try_acquire(local);
    ASSERT_TRUE(permit) << i;
    permits.push_back(std::move(*permit));
  }
  EXPECT_FALSE(limiter.try_acquire(local));
  EXPECT_EQ(limiter.held(local), 256u);      // the refused call took its unit back
  EXPECT_TRUE(limiter.try_acquire(mapped));  // a different key
  EXPECT_TRUE(limiter.try_acquire(boost::asio::ip::make_address("10.0.0.2")));
  permits.pop_back();
  EXPECT_TRUE(limiter.try_acquire(local));
  permits.clear();
  EXPECT_EQ(limiter.held(local), 0u);
}

TEST(PeerConnectionLimiter, AddressesWithoutAConnectionAreForgottenAndLiveOnesKeepTheirCount) {
  PeerConnectionLimiter limiter(2);
  const auto held = boost::asio::ip::make_address("192.168.1.20");
  auto first = limiter.try_acquire(held);
  auto second = limiter.try_acquire(held);
  ASSERT_TRUE(first && second);
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    auto permit = limiter.try_acquire(boost::asio::ip::address_v4(0x0B000000u + i));
    ASSERT_TRUE(permit) << i;
  }
  EXPECT_LE(limiter.tracked(), 2 * PeerConnectionLimiter::kSweepAt);
  EXPECT_FALSE(limiter.try_acquire(held));  // its two connections survived every sweep
  EXPECT_EQ(limiter.held(held), 2u);
}

TEST(PeerConnectionLimiter, AtItsCapAnAddressClosesItsLongestWaitingConnectionForANewOne) {
  PeerConnectionLimiter limiter(3);
  const auto peer = boost::asio::ip::make_address("127.0.0.1");
  std::vector<std::string> evicted;
  std::vector<PeerConnectionPermit> permits;
  for (int i = 0; i < 3; ++i) permits.push_back(std::move(*limiter.try_acquire(peer)));
  // Nobody waits: the newcomer is refused.
  EXPECT_FALSE(limiter.try_acquire(peer));
  {
    // A head that arrived is no longer waiting and is never closed for a newcomer.
    auto served = permits[0].waiting_for_request([&] { evicted.push_back("served"); });
  }
  std::vector<PeerWaitTicket> waiting;
  waiting.push_back(permits[1].waiting_for_request([&] { evicted.push_back("older"); }));
  waiting.push_back(permits[2].waiting_for_request([&] { evicted.push_back("newer"); }));
  auto first = limiter.try_acquire(peer);
  ASSERT_TRUE(first);
  EXPECT_EQ(evicted, std::vector<std::string>{"older"});
  EXPECT_EQ(limiter.held(peer), 4u);  // until the closed one lets go of its permit
  permits.erase(permits.begin() + 1);
  EXPECT_EQ(limiter.held(peer), 3u);
  EXPECT_TRUE(limiter.try_acquire(peer));
  EXPECT_EQ(evicted, (std::vector<std::string>{"older", "newer"}));
  EXPECT_FALSE(limiter.try_acquire(peer));  // the tickets left are spent
  EXPECT_TRUE(limiter.try_acquire(boost::asio::ip::make_address("127.0.0.2")));
}

TEST(PeerConnectionLimiter, NeverExceedsTheCapUnderContention) {
  PeerConnectionLimiter limiter(4);
  const auto peer = boost::asio::ip::make_address("192.168.1.20");
  std::atomic<std::size_t> granted_at_once{0};
  std::atomic<std::size_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto permit = limiter.try_acquire(peer);
        if (!permit) continue;
        const std::size_t now = ++granted_at_once;
        std::size_t prev = peak.load();
        while (now > prev && !peak.compare_exchange_weak(prev, now)) {
        }
        --granted_at_once;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 4u);
  EXPECT_EQ(limiter.held(peer), 0u);
}

TEST(ProxyServiceError, BlockedNamesTheRule) {
  EXPECT_EQ(ProxyServiceError::blocked("r1").reason(), "Connection closed by block list rule r1");
}

}  // namespace
}  // namespace corvane::proxy
