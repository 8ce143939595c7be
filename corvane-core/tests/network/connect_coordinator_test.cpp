// The connect coordinator's permits: a fifth connect to one origin waits holding a global permit,
// waiters are served in order, and cancelled waits give their permits back.
#include "network/connect_coordinator.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>

#include "base/limits.h"
#include "network/deadline.h"
#include "support/eventually.h"
#include "test_support.h"

namespace corvane::network {
namespace {

namespace asio = boost::asio;
using testing::Runtime;

PoolKey key(std::string host, uint16_t port = 443, PoolScheme scheme = PoolScheme::Https,
            uint64_t generation = 1) {
  return PoolKey{scheme, std::move(host), port, generation};
}

// Holds permits taken by background acquisitions and reports the order in which they arrived.
struct Waiters {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<ConnectPermit> held;
  std::condition_variable changed;

  void start(Runtime& runtime, ConnectCoordinator& coordinator, PoolKey k, int id) {
    asio::co_spawn(
        runtime.executor(),
        [](Waiters& self, ConnectCoordinator& c, PoolKey k, int id) -> asio::awaitable<void> {
          auto permit = co_await c.acquire(k);
          std::lock_guard lock(self.mutex);
          self.order.push_back(id);
          self.held.push_back(std::move(permit));
          self.changed.notify_all();
        }(*this, coordinator, std::move(k), id),
        asio::detached);
  }
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() >= count; }));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return order.size();
  }
};

// Waits until `semaphore` has `n` queued waiters; the queue is the only observable sign of a wait.
void wait_for_queue(const FairSemaphore& semaphore, std::size_t n) {
  (void)corvane::testing::eventually([&] { return semaphore.waiting() >= n; });
  ASSERT_EQ(semaphore.waiting(), n);
}

TEST(ConnectCoordinatorTest, FifthConnectToOneOriginWaitsHoldingAGlobalPermit) {
  Runtime runtime{testing::kRuntimeThreads};
  ConnectCoordinator coordinator(base::kUpstreamLimits.max_connecting_count,
                                 base::kUpstreamLimits.max_connecting_per_origin_count);
  std::vector<ConnectPermit> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(runtime.run(coordinator.acquire(key("a.test"))));
  Waiters waiters;
  waiters.start(runtime, coordinator, key("a.test"), 5);
  wait_for_queue(*coordinator.per_origin_semaphore(key("a.test")), 1);
  EXPECT_EQ(coordinator.available_global(), base::kUpstreamLimits.max_connecting_count - 5);
  // Another origin is not held up.
  auto other = runtime.run(coordinator.acquire(key("b.test")));
  EXPECT_EQ(waiters.count(), 0u);
  busy.pop_back();
  waiters.wait_for(1);
}

TEST(ConnectCoordinatorTest, ReleasedPermitGoesToTheLongestWaiter) {
  Runtime runtime{testing::kRuntimeThreads};
  ConnectCoordinator coordinator(base::kUpstreamLimits.max_connecting_count, 1);
  auto first = runtime.run(coordinator.acquire(key("a.test")));
  Waiters waiters;
  auto origin = coordinator.per_origin_semaphore(key("a.test"));
  for (int id = 1; id <= 3; ++id) {
    waiters.start(runtime, coordinator, key("a.test"), id);
    wait_for_queue(*origin, static_cast<std::size_t>(id));
  }
  first = {};
  waiters.wait_for(1);
  // A newcomer cannot overtake the queue while the permit passes along.
  EXPECT_FALSE(coordinator.try_acquire(key("a.test")));
  {
    std::lock_guard lock(waiters.mutex);
    waiters.held.clear();
  }
  waiters.wait_for(2);
  {
    std::lock_guard lock(waiters.mutex);
    waiters.held.clear();
  }
  waiters.wait_for(3);
  EXPECT_EQ(waiters.order, (std::vector<int>{1, 2, 3}));
}

TEST(ConnectCoordinatorTest, TryAcquireNeverWaitsAndLeavesCountsAlone) {
  Runtime runtime{testing::kRuntimeThreads};
  ConnectCoordinator coordinator(2, 1);
  auto a = coordinator.try_acquire(key("a.test"));
  ASSERT_TRUE(a);
  // Busy origin: nothing, and the global permit taken on the way is given back.
  EXPECT_FALSE(coordinator.try_acquire(key("a.test")));
  EXPECT_EQ(coordinator.available_global(), 1u);
  auto b = coordinator.try_acquire(key("b.test"));
  ASSERT_TRUE(b);
  // Global limit reached: nothing, and no entry for a new origin.
  EXPECT_FALSE(coordinator.try_acquire(key("c.test")));
  EXPECT_EQ(coordinator.origin_count(), 2u);
  a.reset();
  EXPECT_TRUE(coordinator.try_acquire(key("c.test")));
}

TEST(ConnectCoordinatorTest, EveryFieldOfTheKeySeparatesOrigins) {
  ConnectCoordinator coordinator(base::kUpstreamLimits.max_connecting_count, 1);
  const PoolKey base = key("a.test", 443, PoolScheme::Https, 1);
  auto held = coordinator.try_acquire(base);
  ASSERT_TRUE(held);
  for (const PoolKey& other :
       {key("a.test", 443, PoolScheme::Http, 1), key("a.test", 80, PoolScheme::Https, 1),
        key("a.test", 443, PoolScheme::Https, 2), key("A.test", 443, PoolScheme::Https, 1)}) {
    EXPECT_TRUE(coordinator.try_acquire(other)) << other.host << ":" << other.port;
  }
  EXPECT_FALSE(coordinator.try_acquire(base));
}

TEST(ConnectCoordinatorTest, CancelledWaitGivesItsGlobalPermitBack) {
  Runtime runtime{testing::kRuntimeThreads};
  ConnectCoordinator coordinator(base::kUpstreamLimits.max_connecting_count, 1);
  auto held = runtime.run(coordinator.acquire(key("a.test")));
  auto waited = runtime.run(within(coordinator.acquire(key("a.test")), std::chrono::milliseconds(20)));
  EXPECT_FALSE(waited);
  EXPECT_EQ(coordinator.available_global(), base::kUpstreamLimits.max_connecting_count - 1);
  EXPECT_EQ(coordinator.per_origin_semaphore(key("a.test"))->waiting(), 0u);
  // The next release is not lost to the cancelled waiter.
  held = {};
  EXPECT_TRUE(coordinator.try_acquire(key("a.test")));
}

TEST(ConnectCoordinatorTest, OriginEntriesStayAfterTheirPermitsAreDropped) {
  ConnectCoordinator coordinator(base::kUpstreamLimits.max_connecting_count,
                                 base::kUpstreamLimits.max_connecting_per_origin_count);
  for (int i = 0; i < 1000; ++i)
    EXPECT_TRUE(coordinator.try_acquire(key("host" + std::to_string(i) + ".test")));
  EXPECT_EQ(coordinator.origin_count(), 1000u);
  EXPECT_EQ(coordinator.available_global(), base::kUpstreamLimits.max_connecting_count);
}

}  // namespace
}  // namespace corvane::network
