// The event loops: work stays on its loop's one thread, and stopping drops every loop's work while
// all loops still exist, after a wind-down that names a loop left busy.
#include "base/io_workers.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace corvane::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A coroutine on one loop resumes after each wait on that loop's one thread.
asio::awaitable<std::set<std::thread::id>> threads_seen_over_waits() {
  std::set<std::thread::id> seen{std::this_thread::get_id()};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 5; ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
    seen.insert(std::this_thread::get_id());
  }
  co_return seen;
}

TEST(IoWorkers, EachLoopKeepsItsWorkOnOneThreadAndTheLoopsAreDistinct) {
  IoWorkers loops(3);
  ASSERT_EQ(loops.size(), 3u);
  std::set<std::thread::id> all;
  for (int i = 0; i < 6; ++i) {
    auto seen = asio::co_spawn(loops.next(), threads_seen_over_waits(), asio::use_future).get();
    ASSERT_EQ(seen.size(), 1u) << "a loop's coroutine moved between threads";
    EXPECT_NE(*seen.begin(), std::this_thread::get_id());
    all.insert(*seen.begin());
  }
  EXPECT_EQ(all.size(), 3u);  // six turns over three loops visit each loop
  loops.stop();
  loops.stop();  // a second stop has nothing left to do
}

// A loop set apart runs on a thread of its own that next() never hands out; with none set apart,
// next_set_apart() falls back to the shared loops.
TEST(IoWorkers, LoopsSetApartAreNeverHandedOutByNext) {
  IoWorkers loops(2, 1);
  EXPECT_EQ(loops.size(), 2u);
  std::set<std::thread::id> shared;
  for (int i = 0; i < 6; ++i)
    shared.merge(asio::co_spawn(loops.next(), threads_seen_over_waits(), asio::use_future).get());
  EXPECT_EQ(shared.size(), 2u);
  auto apart = asio::co_spawn(loops.next_set_apart(), threads_seen_over_waits(), asio::use_future).get();
  ASSERT_EQ(apart.size(), 1u);
  EXPECT_FALSE(shared.contains(*apart.begin()));
  EXPECT_EQ(asio::co_spawn(loops.next_set_apart(), threads_seen_over_waits(), asio::use_future).get(), apart);

  IoWorkers none(1);
  auto only = asio::co_spawn(none.next(), threads_seen_over_waits(), asio::use_future).get();
  EXPECT_EQ(asio::co_spawn(none.next_set_apart(), threads_seen_over_waits(), asio::use_future).get(), only);
}

TEST(IoWorkers, AskingForNoLoopsStillGivesOne) {
  IoWorkers loops(0);
  EXPECT_EQ(loops.size(), 1u);
  std::promise<void> ran;
  asio::post(loops.next(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

// At the stop, a connection's pending work may hold a socket of another loop (a pooled origin
// connection, say): every loop's work is dropped while all loops still exist, whatever order the
// loops were made in, so the socket closes against a loop that is still there.
TEST(IoWorkers, WorkHoldingAnotherLoopsSocketIsDroppedWhileEveryLoopStillExists) {
  auto loops = std::make_unique<IoWorkers>(2);
  auto socket = std::make_shared<asio::ip::tcp::socket>(loops->at(0));
  socket->open(asio::ip::tcp::v4());
  auto timer = std::make_shared<asio::steady_timer>(loops->at(1), std::chrono::hours(1));
  std::promise<void> armed;
  asio::post(loops->at(1), [&] {
    timer->async_wait([socket, timer](const boost::system::error_code&) {});
    armed.set_value();
  });
  armed.get_future().wait();
  std::weak_ptr<asio::ip::tcp::socket> watch = socket;
  socket.reset();
  timer.reset();
  loops->stop();
  EXPECT_TRUE(watch.expired());
  loops.reset();
}

// The wind-down lets work that ends on its own finish before the stop, and reports a loop that
// still had work when the grace ran out.
TEST(IoWorkers, WindingDownRunsTheLoopsDryOrSaysWhichWasNot) {
  IoWorkers quick(2);
  std::atomic<int> finished{0};
  for (std::size_t i = 0; i < 2; ++i) {
    auto timer = std::make_shared<asio::steady_timer>(quick.at(i), 20ms);
    timer->async_wait([timer, &finished](const boost::system::error_code&) { ++finished; });
  }
  EXPECT_TRUE(quick.wind_down(10s));
  EXPECT_EQ(finished.load(), 2);

  IoWorkers stuck(1);
  auto forever = std::make_shared<asio::steady_timer>(stuck.at(0), std::chrono::hours(1));
  forever->async_wait([forever](const boost::system::error_code&) {});
  forever.reset();
  EXPECT_FALSE(stuck.wind_down(50ms));
  stuck.stop();
}

// Only the loops' own executors are run by one thread: a strand on a loop or an io_context of
// another kind is not known to be.
TEST(IoWorkers, OnlyTheLoopsExecutorsRunOnOneThread) {
  IoWorkers loops(2, 1);
  asio::io_context other;
  EXPECT_TRUE(runs_on_one_thread(loops.next()));
  EXPECT_TRUE(runs_on_one_thread(loops.next_set_apart()));
  EXPECT_FALSE(runs_on_one_thread(asio::make_strand(loops.next())));
  EXPECT_FALSE(runs_on_one_thread(other.get_executor()));
  EXPECT_FALSE(runs_on_one_thread(asio::any_io_executor()));
}

#if defined(__linux__)
// A process pinned to fewer cores than the machine has counts those it may run on.
TEST(IoWorkers, UsableCoresFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&saved)));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned pinned = usable_cores();
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(pinned, 1u);
}
#endif

}  // namespace
}  // namespace corvane::base
