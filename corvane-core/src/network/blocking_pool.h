#pragma once
// The pool that runs blocking system calls (name lookups) off the runtime's threads.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

namespace corvane::network {

class BlockingPool {
 public:
  virtual ~BlockingPool() = default;
  // Runs `work` on a pool thread. Work still queued when the pool stops is destroyed unrun.
  virtual void submit(std::move_only_function<void()> work) = 0;
};

// A fixed set of threads.
class ThreadBlockingPool final : public BlockingPool {
 public:
  explicit ThreadBlockingPool(std::size_t threads);
  ~ThreadBlockingPool() override;
  void submit(std::move_only_function<void()> work) override;
  // Stops taking work and waits for the running calls to return.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `work` on the pool and resumes the caller on its own executor with the result. `work`
// must not throw. Not cancellable: the blocking call runs to its end in any case.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F work) {
  using R = std::invoke_result_t<F>;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      [&pool](auto handler, F work) {
        auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
        pool.submit([handler = std::move(handler), work = std::move(work), ex]() mutable {
          boost::asio::post(
              ex, [handler = std::move(handler), result = work()]() mutable { handler(std::move(result)); });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace corvane::network
