#pragma once
// A multi-threaded runtime like the proxy's, for running coroutines to completion from a test body.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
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

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // A strand of its own, as each registered task gets: a task whose coroutines share sockets (a
  // tunnel's two directions) must not run on two threads at once.
  boost::asio::any_io_executor strand() { return boost::asio::make_strand(io_); }

  // Runs `awaitable` on the runtime and waits for its result; its exception comes out here. A run
  // that outlasts `limit` fails the test and ends the program, since nothing could stop it.
  template <class T>
  T run(boost::asio::awaitable<T> awaitable, std::chrono::seconds limit = std::chrono::seconds(30)) {
    if constexpr (std::is_void_v<T>) {
      auto future = boost::asio::co_spawn(io_, std::move(awaitable), boost::asio::use_future);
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
      auto future = boost::asio::co_spawn(io_, std::move(wrapped), boost::asio::use_future);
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
