// The stop signal: a change is seen by receivers made before it, a close by every receiver, and a
// waiting receiver wakes for either.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>

#include "mcp/stop_signal.h"
#include "support/runtime.h"

namespace corvane::mcp {
namespace {

TEST(McpStopSignalTest, ReceiversSeeChangesAfterThemAndTheClose) {
  std::optional<StopSender> sender(std::in_place);
  const StopReceiver early = sender->subscribe();
  const StopReceiver copy = early;
  EXPECT_FALSE(early.changed());
  sender->send(true);
  EXPECT_TRUE(early.changed());
  EXPECT_TRUE(copy.changed());  // a copy shares what its original had seen
  const StopReceiver late = sender->subscribe();
  EXPECT_FALSE(late.changed());  // the value was set before it looked
  EXPECT_EQ(sender->receiver_count(), 3);
  sender.reset();
  EXPECT_TRUE(late.changed());  // closed: stop, whatever the value
}

TEST(McpStopSignalTest, AWaitingReceiverWakesOnSendAndOnClose) {
  ::corvane::testing::Runtime runtime;
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "send");
    std::optional<StopSender> sender(std::in_place);
    const StopReceiver receiver = sender->subscribe();
    auto woke = boost::asio::co_spawn(runtime.executor(), receiver.wait_changed(), boost::asio::use_future);
    EXPECT_EQ(woke.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    if (close)
      sender.reset();
    else
      sender->send(false);  // any change means stop, the value false included
    EXPECT_EQ(woke.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace corvane::mcp
