// The task registry: tasks numbered and forgotten, failures logged once an interval, aborting
// tunnels or everything, and drains that wait, give up at the timeout or force the rest.
#include "proxy/server/tasks.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <future>
#include <stdexcept>

#include "base/io_workers.h"
#include "proxy/server/cancellation.h"
#include "proxy/test_support.h"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::err;
using test::LogCapture;
using test::Runtime;

// A task that runs until its gate opens (or it is aborted) and reports that it stopped.
struct GatedTask {
  CancellationToken gate;
  std::promise<void> stopped;
  std::future<void> stopped_future = stopped.get_future();

  asio::awaitable<void> work() {
    struct OnExit {
      ~OnExit() { stopped.set_value(); }
      std::promise<void>& stopped;
    } on_exit{stopped};
    co_await wait_cancelled(gate);
  }
  bool has_stopped() { return stopped_future.wait_for(10s) == std::future_status::ready; }
};

// Says whether the task runs on an event loop's own executor rather than on a strand.
asio::awaitable<void> report_bare_executor(std::promise<bool>* bare) {
  auto executor = co_await asio::this_coro::executor;
  bare->set_value(executor.target<asio::io_context::executor_type>() != nullptr);
}

class ProxyTaskRegistryTest : public ::testing::Test {
 protected:
  Runtime runtime;
  ProxyTaskRegistry registry{runtime.executor()};
  LogCapture log;

  bool drain(std::chrono::nanoseconds timeout) { return runtime.run(registry.drain_with_timeout(timeout)); }
};

TEST_F(ProxyTaskRegistryTest, NumbersTasksInSpawnOrderAndForgetsThemWhenTheyEnd) {
  GatedTask held;
  EXPECT_EQ(registry.spawn(ProxyTaskKind::Connection, []() -> asio::awaitable<void> { co_return; }()), 0u);
  EXPECT_EQ(registry.spawn(ProxyTaskKind::Mitm, held.work()), 1u);
  held.gate.cancel();
  EXPECT_TRUE(drain(10s));
  EXPECT_TRUE(registry.is_empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProxyTaskRegistryTest, TaskThatThrowsStillLeavesTheRegistry) {
  registry.spawn(ProxyTaskKind::Connection, []() -> asio::awaitable<void> {
    co_await asio::this_coro::executor;
    throw std::runtime_error("handler fault");
  }());
  EXPECT_TRUE(drain(10s));
  EXPECT_EQ(log.find(err, "Proxy task ended with an unhandled error: handler fault").size(), 1u);
}

// Each connection of a burst may fail the same way; one line stands for them.
TEST_F(ProxyTaskRegistryTest, RepeatedTaskFailuresAreLoggedOnceInAnInterval) {
  for (int i = 0; i < 3; ++i)
    registry.spawn(ProxyTaskKind::Connection, []() -> asio::awaitable<void> {
      co_await asio::this_coro::executor;
      throw std::runtime_error("handler fault");
    }());
  EXPECT_TRUE(drain(10s));
  EXPECT_EQ(log.find(err, "Proxy task ended with an unhandled error: handler fault").size(), 1u);
}

TEST_F(ProxyTaskRegistryTest, AThrownValueThatIsNoStdExceptionIsCaughtAndLogged) {
  registry.spawn(ProxyTaskKind::Connection, []() -> asio::awaitable<void> {
    co_await asio::this_coro::executor;
    throw 42;
  }());
  EXPECT_TRUE(drain(10s));
  EXPECT_EQ(log.find(err, "Proxy task ended with an unhandled error: non-standard exception").size(), 1u);
}

TEST_F(ProxyTaskRegistryTest, AbortOpenEndedTakesOnlyTunnels) {
  GatedTask tunnels[3], connection;
  registry.spawn(ProxyTaskKind::BlindTunnel, tunnels[0].work());
  registry.spawn(ProxyTaskKind::BlindTunnel, tunnels[1].work());
  registry.spawn(ProxyTaskKind::Upgrade, tunnels[2].work());
  registry.spawn(ProxyTaskKind::Connection, connection.work());

  EXPECT_EQ(registry.abort_open_ended(), 3u);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.count(ProxyTaskKind::Connection), 1u);
  for (auto& t : tunnels) EXPECT_TRUE(t.has_stopped());
  EXPECT_EQ(log.find(debug, "Aborting 3 open-ended proxy task(s) before drain; they cannot end on their own")
                .size(),
            1u);
  EXPECT_EQ(registry.size(), 1u);  // the aborted tasks removed nothing else when they stopped
  connection.gate.cancel();
  EXPECT_TRUE(drain(10s));
}

TEST_F(ProxyTaskRegistryTest, AbortAllEmptiesAtOnceAndCountsByKind) {
  GatedTask tasks[4];
  registry.spawn(ProxyTaskKind::Connection, tasks[0].work());
  registry.spawn(ProxyTaskKind::Connection, tasks[1].work());
  registry.spawn(ProxyTaskKind::Mitm, tasks[2].work());
  registry.spawn(ProxyTaskKind::Prewarm, tasks[3].work());

  registry.abort_all();
  EXPECT_TRUE(registry.is_empty());
  EXPECT_EQ(log.find(debug,
                     "Aborting 4 live proxy task(s) on shutdown (2 connection, 0 blind-tunnel, 1 mitm, 0 "
                     "upgrade, 1 prewarm)")
                .size(),
            1u);
  for (auto& t : tasks) EXPECT_TRUE(t.has_stopped());

  // A task started after the abort is recorded as usual and leaves when it ends.
  GatedTask later;
  registry.spawn(ProxyTaskKind::Connection, later.work());
  EXPECT_EQ(registry.size(), 1u);
  later.gate.cancel();
  EXPECT_TRUE(drain(10s));
}

// On a loop that one thread runs, a task needs no strand, which would cost each completion of its
// I/O a turn of the loop's queue; on an executor that threads share it gets one. An abort from
// another thread still stops a task on a loop.
TEST_F(ProxyTaskRegistryTest, ATaskOnALoopOfOneThreadRunsWithoutAStrand) {
  base::IoWorkers loops(1);
  std::promise<bool> on_loop, shared;
  registry.spawn_on(loops.next(), ProxyTaskKind::Connection, report_bare_executor(&on_loop));
  boost::asio::io_context threads(2);
  registry.spawn_on(threads.get_executor(), ProxyTaskKind::Connection, report_bare_executor(&shared));
  threads.run();
  EXPECT_TRUE(on_loop.get_future().get());
  EXPECT_FALSE(shared.get_future().get());

  GatedTask task;
  registry.spawn_on(loops.next(), ProxyTaskKind::Connection, task.work());
  registry.abort_all();
  EXPECT_TRUE(task.has_stopped());
  loops.stop();
}

TEST_F(ProxyTaskRegistryTest, NothingToAbortLogsNothing) {
  EXPECT_EQ(registry.abort_open_ended(), 0u);
  registry.abort_all();
  EXPECT_TRUE(drain(0s));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProxyTaskRegistryTest, ZeroTimeoutDrainStillAbortsTunnels) {
  GatedTask tunnel, upgrade;
  registry.spawn(ProxyTaskKind::BlindTunnel, tunnel.work());
  registry.spawn(ProxyTaskKind::Upgrade, upgrade.work());
  EXPECT_TRUE(drain(0s));
  EXPECT_TRUE(tunnel.has_stopped());
  EXPECT_TRUE(upgrade.has_stopped());
}

TEST_F(ProxyTaskRegistryTest, DrainWaitsForConnectionsToFinish) {
  GatedTask tunnel, connection;
  registry.spawn(ProxyTaskKind::BlindTunnel, tunnel.work());
  registry.spawn(ProxyTaskKind::Connection, connection.work());
  auto drained = asio::co_spawn(runtime.io(), registry.drain_with_timeout(30s), asio::use_future);
  ASSERT_TRUE(tunnel.has_stopped());  // the first pass aborts the tunnel
  EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout);
  connection.gate.cancel();  // the connection finishes its exchange
  ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(drained.get());
}

TEST_F(ProxyTaskRegistryTest, DrainGivesUpAfterTheTimeoutAndKeepsTheRest) {
  GatedTask streaming;
  registry.spawn(ProxyTaskKind::Connection, streaming.work());
  EXPECT_FALSE(drain(60ms));
  EXPECT_EQ(log.find(debug, "drain timed out after 60ms; 1 task(s) still in flight").size(), 1u);
  EXPECT_EQ(registry.size(), 1u);
  registry.abort_all();
  EXPECT_TRUE(streaming.has_stopped());
}

TEST_F(ProxyTaskRegistryTest, DrainThenAbortForcesWhatDidNotFinish) {
  GatedTask stuck;
  registry.spawn(ProxyTaskKind::Connection, stuck.work());
  EXPECT_FALSE(runtime.run(drain_then_abort(registry, 30ms)));
  EXPECT_EQ(
      log.find(spdlog::level::warn, "Proxy drain timed out after 30ms; aborting remaining tasks").size(), 1u);
  EXPECT_TRUE(registry.is_empty());
  EXPECT_TRUE(stuck.has_stopped());
}

TEST(FormatDuration, PrintsTheLargestFittingUnit) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {4500ms, "4.5s"}, {5s, "5s"},       {1s + 1ns, "1.000000001s"},
      {750ms, "750ms"}, {100ms, "100ms"}, {1500us, "1.5ms"},
      {12us, "12µs"},   {80ns, "80ns"},   {0ns, "0ns"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(format_duration(duration), text);
}

}  // namespace
}  // namespace corvane::proxy
