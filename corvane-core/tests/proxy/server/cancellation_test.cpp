// Cancellation tokens reach their children, never their parents, and run callbacks once; the
// shutdown signal reaches its receivers, also when every sender is dropped.
#include "proxy/server/cancellation.h"

#include <gtest/gtest.h>

#include "proxy/test_support.h"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(CancellationToken, CancelsChildrenButNotParents) {
  CancellationToken run;
  CancellationToken first = run.child(), second = run.child();
  CancellationToken grandchild = first.child();
  first.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(run.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  run.cancel();
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_TRUE(run.child().is_cancelled());  // a child of a cancelled token starts cancelled
}

TEST(CancellationToken, CallbacksRunOnceAndNotAfterTheirRegistrationIsDropped) {
  CancellationToken token;
  int kept = 0, dropped = 0;
  auto keep = token.on_cancel([&] { ++kept; });
  {
    auto dropped_at_once = token.on_cancel([&] { ++dropped; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ShutdownSignal, ReachesReceiversMadeBeforeItAndWakesWaiters) {
  test::Runtime runtime;
  ShutdownSender sender;
  ShutdownReceiver early = sender.subscribe();
  auto waited = asio::co_spawn(runtime.io(), early.wait(), asio::use_future);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  sender.send();
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sender.subscribe().signalled());  // made after the signal
}

TEST(ShutdownSignal, DroppingEverySenderCountsAsTheSignal) {
  std::optional<ShutdownSender> sender(std::in_place);
  ShutdownSender copy = *sender;
  ShutdownReceiver receiver = sender->subscribe();
  sender.reset();
  EXPECT_FALSE(receiver.signalled());
  { ShutdownSender last = std::move(copy); }
  EXPECT_TRUE(receiver.signalled());
}

}  // namespace
}  // namespace corvane::proxy
