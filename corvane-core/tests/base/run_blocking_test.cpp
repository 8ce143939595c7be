// run_blocking runs its work on the pool and resumes the coroutine on the caller's executor with
// the result.
#include "base/run_blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/handoff.h"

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

// Holds posted jobs until the test runs or drops them.
class HeldPool final : public BlockingPool {
 public:
  void post(Job job) override { jobs.push_back(std::move(job)); }
  std::vector<Job> jobs;
};

// Marks, when it ends, that the coroutine holding it was destroyed.
struct EndMark {
  bool* ended;
  ~EndMark() { *ended = true; }
};

boost::asio::awaitable<void> waits_for_blocking_work(BlockingPool& pool, bool* ended, bool* resumed) {
  EndMark mark{ended};
  auto answer = co_await run_blocking(pool, [] { return std::string("late"); });
  *resumed = true;
}

// A caller whose context shuts down while its job is out is destroyed by that shutdown, as Asio
// destroys every operation a context will never complete; the job, run later, finds the context
// gone and hands nothing back. Neither is left allocated.
TEST(RunBlocking, ACallerWhoseContextShutsDownFirstIsDestroyedThenAndItsLateResultDropped) {
  HeldPool pool;
  bool ended = false;
  bool resumed = false;
  {
    boost::asio::io_context runtime;
    boost::asio::co_spawn(runtime, waits_for_blocking_work(pool, &ended, &resumed), boost::asio::detached);
    runtime.poll();
    ASSERT_EQ(pool.jobs.size(), 1u);
    EXPECT_FALSE(ended);
  }
  EXPECT_TRUE(ended);
  for (auto& job : pool.jobs) job();
  pool.jobs.clear();
  EXPECT_FALSE(resumed);
}

// A job its pool drops unrun (the pool ended first) ends its caller's wait: the caller is
// destroyed on its own context, and the context's work count is given back.
TEST(RunBlocking, AJobThePoolDropsUnrunDestroysItsCaller) {
  HeldPool pool;
  bool ended = false;
  bool resumed = false;
  boost::asio::io_context runtime;
  boost::asio::co_spawn(runtime, waits_for_blocking_work(pool, &ended, &resumed), boost::asio::detached);
  runtime.poll();
  ASSERT_EQ(pool.jobs.size(), 1u);
  pool.jobs.clear();
  // Returns once the caller's end has run: nothing keeps the runtime from running out.
  runtime.run();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(resumed);
}

// When a hand-off's target executor ends, and whether its context was gone by then.
struct TargetEnd {
  std::mutex mu;
  std::condition_variable changed;
  bool context_going = false;
  bool context_gone = false;
  std::optional<bool> ended_after_context;
};

// An executor of an io_context whose one marked copy, when it ends, waits for the context to start
// going and records whether the context was gone before this copy: an executor can hold state of
// its context (a strand's), which must not outlive it.
class MarkedExecutor {
 public:
  MarkedExecutor(boost::asio::io_context& io, std::shared_ptr<TargetEnd> end)
      : io_(&io), end_(std::move(end)), marked_(true) {}
  MarkedExecutor(const MarkedExecutor& other) noexcept : io_(other.io_), end_(other.end_) {}
  MarkedExecutor(MarkedExecutor&& other) noexcept
      : io_(other.io_), end_(other.end_), marked_(std::exchange(other.marked_, false)) {}
  MarkedExecutor& operator=(const MarkedExecutor&) = delete;
  ~MarkedExecutor() {
    if (!marked_) return;
    std::unique_lock lock(end_->mu);
    end_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return end_->context_going; });
    // A context that can go while this copy lives goes at once; one held back waits for it.
    end_->changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return end_->context_gone; });
    end_->ended_after_context = end_->context_gone;
  }
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *io_; }
  static constexpr boost::asio::execution::blocking_t::never_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  template <class F>
  void execute(F&& f) const {
    io_->get_executor().execute(std::forward<F>(f));
  }
  bool operator==(const MarkedExecutor& other) const noexcept { return io_ == other.io_; }

 private:
  boost::asio::io_context* io_;
  std::shared_ptr<TargetEnd> end_;
  bool marked_ = false;
};

// The thread that hands a completion back gives up the target executor before the context can go:
// a context torn down right after the completion ran (a runtime stopped at the end of a test)
// never outlives the executor the hand-off posted to.
TEST(Handoff, TheTargetExecutorEndsBeforeTheContextCanGo) {
  auto end = std::make_shared<TargetEnd>();
  std::optional<boost::asio::io_context> io(std::in_place);
  auto work = boost::asio::make_work_guard(*io);
  std::thread runner([&] { io->run(); });
  const Handoff handoff(io->get_executor());
  std::mutex mu;
  std::condition_variable ran_cv;
  bool ran = false;
  std::thread poster([&] {
    MarkedExecutor target(*io, end);
    handoff.post(std::move(target), [&] {
      std::lock_guard lock(mu);
      ran = true;
      ran_cv.notify_all();
    });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(ran_cv.wait_for(lock, std::chrono::seconds(30), [&] { return ran; }));
  }
  {
    std::lock_guard lock(end->mu);
    end->context_going = true;
  }
  end->changed.notify_all();
  work.reset();
  io->stop();
  runner.join();
  io.reset();
  {
    std::lock_guard lock(end->mu);
    end->context_gone = true;
  }
  end->changed.notify_all();
  poster.join();
  ASSERT_TRUE(end->ended_after_context.has_value());
  EXPECT_FALSE(*end->ended_after_context);
}

}  // namespace
}  // namespace corvane::base
