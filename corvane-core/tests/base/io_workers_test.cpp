#include "base/io_workers.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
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

TEST(IoWorkers, AskingForNoLoopsStillGivesOne) {
  IoWorkers loops(0);
  EXPECT_EQ(loops.size(), 1u);
  std::promise<void> ran;
  asio::post(loops.next(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::base
