#pragma once
// A multi-threaded runtime like the proxy's, for running coroutines to completion from a test body.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvane::testing {

class Runtime {
 public:
  explicit Runtime(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Keeps every thread of the runtime busy until the hold is released or `bound` has passed, so that
  // work posted meanwhile waits: a test can tell whether a caller waited for that work to end.
  class Hold {
   public:
    void release() {
      std::call_once(once_, [this] { released_.set_value(); });
    }

   private:
    friend class Runtime;
    std::once_flag once_;
    std::promise<void> released_;
    std::shared_future<void> gate_ = released_.get_future().share();
  };
  std::shared_ptr<Hold> hold(std::chrono::milliseconds bound) {
    auto held = std::make_shared<Hold>();
    auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads_.size()));
    for (std::size_t i = 0; i < threads_.size(); ++i)
      boost::asio::post(io_, [held, started, bound] {
        started->count_down();
        held->gate_.wait_for(bound);
      });
    started->wait();
    return held;
  }

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // A strand of its own, as each registered task gets: a task whose coroutines share sockets (a
  // tunnel's two directions) must not run on two threads at once.
  boost::asio::any_io_executor strand() { return boost::asio::make_strand(io_); }

  // Runs `awaitable` on a strand of the runtime, as the proxy runs each task, and waits for its
  // result; its exception comes out here. A run that outlasts `limit` fails the test and ends the
  // program, since nothing could stop it. On the bare context, the branches of an `a || b` could
  // complete on two threads at once and race on each other's cancellation slots.
  template <class T>
  T run(boost::asio::awaitable<T> awaitable, std::chrono::seconds limit = std::chrono::seconds(30)) {
    if constexpr (std::is_void_v<T>) {
      auto future = boost::asio::co_spawn(strand(), std::move(awaitable), boost::asio::use_future);
      wait(future, limit);
      future.get();
    } else {
      // co_spawn hands a default-made value to the future on failure: the optional lets T lack one.
      // g++ 12 pairs the inlined coroutine-frame delete of Asio's awaitables with the wrong
      // allocator and warns falsely about this coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
      auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(inner));
      }(std::move(awaitable));
#pragma GCC diagnostic pop
      auto future = boost::asio::co_spawn(strand(), std::move(wrapped), boost::asio::use_future);
      wait(future, limit);
      return std::move(*future.get());
    }
  }

 private:
  template <class F>
  static void wait(F& future, std::chrono::seconds limit) {
    if (future.wait_for(limit) == std::future_status::ready) return;
    ADD_FAILURE() << "operation did not finish";
    std::abort();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::testing
