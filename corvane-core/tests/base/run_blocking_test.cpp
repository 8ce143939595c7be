// run_blocking runs its work on the pool and resumes the coroutine on the caller's executor with
// the result.
#include "base/run_blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

namespace corvane::base {
namespace {

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  ThreadBlockingPool pool(1);
  boost::asio::io_context runtime;
  std::thread::id work_thread;
  std::thread::id resumed_on;
  std::string result;
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto work = [&] {
      work_thread = std::this_thread::get_id();
      return std::string("answer");
    };
    result = co_await run_blocking(pool, std::move(work));
    resumed_on = std::this_thread::get_id();
  };
  boost::asio::co_spawn(runtime, task(), boost::asio::detached);
  // Returns only once the result is back: the pending work keeps the runtime from running out.
  runtime.run();
  EXPECT_EQ(result, "answer");
  EXPECT_NE(work_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace corvane::base
