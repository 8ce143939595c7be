// The blocking pool runs every job on its own threads, never the caller's, and keeps running after
// one job throws.
#include "base/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace corvane::base {
namespace {

TEST(ThreadBlockingPool, RunsEveryJobOffTheCallerEvenAfterOneThrows) {
  std::atomic<int> ran = 0;
  std::atomic<bool> on_caller = false;
  const auto caller = std::this_thread::get_id();
  {
    ThreadBlockingPool pool(2);
    pool.post([] { throw std::runtime_error("broken job"); });
    for (int i = 0; i < 50; ++i) {
      pool.post([&] {
        if (std::this_thread::get_id() == caller) on_caller = true;
        ++ran;
      });
    }
    pool.join();
  }
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(on_caller.load());
}

}  // namespace
}  // namespace corvane::base
