// run_on: an awaitable run on another executor, the caller's cancellation forwarded to it. The two
// executors are separate io_contexts polled by hand, so every interleaving below is exact.
#include "base/spawn.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Outcome {
  std::optional<int> value;
  std::string error;
  bool finished = false;
};

class RunOnTest : public ::testing::Test {
 protected:
  asio::io_context caller_ctx;
  asio::io_context callee_ctx;
  asio::strand<asio::io_context::executor_type> callee = asio::make_strand(callee_ctx);
  asio::cancellation_signal cancel;

  void poll_both() {
    for (int i = 0; i < 20; ++i) {
      caller_ctx.restart();
      callee_ctx.restart();
      if (caller_ctx.poll() + callee_ctx.poll() == 0) return;
    }
  }

  // A slot holds one handler, so each caller that runs at the same time needs a signal of its own.
  template <class Body>
  void spawn_caller(Outcome& out, Body body, asio::cancellation_signal* signal = nullptr) {
    if (signal == nullptr) signal = &cancel;
    asio::co_spawn(caller_ctx, std::move(body),
                   asio::bind_cancellation_slot(signal->slot(), [&out](std::exception_ptr e, int v) {
                     out.finished = true;
                     if (!e) {
                       out.value = v;
                       return;
                     }
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       out.error = ex.what();
                     }
                   }));
  }
};

TEST_F(RunOnTest, ResultAndExceptionReachTheCallerOnItsOwnExecutor) {
  Outcome ok;
  Outcome thrown;
  bool callee_side = false;
  bool caller_side = false;
  // Each caller's lambda is named: a coroutine reads its captures through the lambda, which must
  // outlive it.
  auto answers = [&]() -> asio::awaitable<int> {
    int v = co_await run_on(callee, [&]() -> asio::awaitable<int> {
      callee_side = callee.running_in_this_thread();
      co_return 42;
    }());
    caller_side = caller_ctx.get_executor().running_in_this_thread() && !callee.running_in_this_thread();
    co_return v;
  };
  spawn_caller(ok, answers());
  asio::cancellation_signal second;
  auto throws = [&]() -> asio::awaitable<int> {
    co_return co_await run_on(callee, []() -> asio::awaitable<int> {
      throw std::runtime_error("refused");
      co_return 0;
    }());
  };
  spawn_caller(thrown, throws(), &second);
  poll_both();
  ASSERT_TRUE(ok.finished);
  EXPECT_EQ(ok.value, 42);
  EXPECT_TRUE(callee_side);
  EXPECT_TRUE(caller_side);
  ASSERT_TRUE(thrown.finished);
  EXPECT_EQ(thrown.error, "refused");
}

TEST_F(RunOnTest, CancellingTheCallerCancelsTheOperationOnItsExecutor) {
  asio::steady_timer never(callee, 1h);
  Outcome out;
  bool cancelled_on_callee = false;
  auto waits = [&]() -> asio::awaitable<int> {
    co_return co_await run_on(callee, [&]() -> asio::awaitable<int> {
      auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      cancelled_on_callee = ec == asio::error::operation_aborted && callee.running_in_this_thread();
      co_return 7;
    }());
  };
  spawn_caller(out, waits());
  poll_both();
  EXPECT_FALSE(out.finished);
  cancel.emit(asio::cancellation_type::terminal);
  poll_both();
  ASSERT_TRUE(out.finished);
  EXPECT_TRUE(cancelled_on_callee);
  EXPECT_EQ(out.value, 7);  // the operation decides what a cancellation yields
}

// The fault this guards against: the caller is cancelled after the operation has finished but
// before the caller resumed, so the forwarded cancellation is queued on the operation's executor;
// then the caller's next operation takes the same slot with a larger handler, which frees the
// memory the forwarding handler lived in. The queued cancellation must touch none of it (co_spawn's
// own forwarding wrote through a freed pointer here) and must not reach the next operation.
TEST_F(RunOnTest, ACancellationArrivingAfterTheEndReachesNothing) {
  std::optional<int> result;
  bool next_cancelled = false;
  async_run_on(
      callee, []() -> asio::awaitable<int> { co_return 5; }(),
      asio::bind_cancellation_slot(
          cancel.slot(),
          asio::bind_executor(caller_ctx, [&](std::exception_ptr, std::optional<int> v) { result = v; })));
  callee_ctx.poll();  // the operation ends; the caller's completion is queued
  ASSERT_FALSE(result);
  cancel.emit(asio::cancellation_type::terminal);  // forwarded: queued on the callee's side
  caller_ctx.poll();                               // the caller completes
  ASSERT_EQ(result, 5);
  std::array<char, 512> padding{};
  cancel.slot().assign([&next_cancelled, padding](asio::cancellation_type) {
    (void)padding;
    next_cancelled = true;
  });
  callee_ctx.restart();
  callee_ctx.poll();  // the late cancellation runs
  EXPECT_FALSE(next_cancelled);
  cancel.slot().clear();
}

}  // namespace
}  // namespace corvane::base
