// Blocking work of asynchronous command bodies: a job that throws comes back as an error text for
// the body to word, and the pool thread goes on.
#include "commands/blocking_job.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/runtime.h"

namespace corvane::commands {
namespace {

TEST(BlockingJob, AThrowingJobBecomesItsText) {
  corvane::testing::Runtime runtime{1};
  base::ThreadBlockingPool pool{1};
  auto failed = runtime.run(run_job(pool, []() -> int { throw std::runtime_error("disk on fire"); }));
  EXPECT_EQ(failed, std::unexpected(std::string("disk on fire")));
  auto unknown = runtime.run(run_job(pool, []() -> int { throw 42; }));
  EXPECT_FALSE(unknown);
  EXPECT_EQ(runtime.run(run_job(pool, [] { return 7; })), 7);
  bool ran = false;
  EXPECT_TRUE(runtime.run(run_job(pool, [&] { ran = true; })));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace corvane::commands
