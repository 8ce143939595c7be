#pragma once
// Awaiting blocking work from a coroutine: only coroutine code includes this, so the pool's own
// header stays free of Asio.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/blocking_pool.h"

namespace corvane::base {

namespace detail {

// A pool thread hands its result back into the caller's context, which may be torn down meanwhile
// (stopped with work outstanding, as at exit or at the end of a test). Every hand-off posts under
// the gate's lock, and the context's shutdown closes the gate under the same lock: the context is
// never destroyed in the middle of a post (whose wake-up signal comes after the queue's unlock),
// and no hand-off starts once it is going.
struct HandoffGate {
  std::mutex mutex;
  bool open = true;
};

class HandoffGateService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit HandoffGateService(boost::asio::execution_context& context)
      : service(context), gate(std::make_shared<HandoffGate>()) {}
  const std::shared_ptr<HandoffGate> gate;

 private:
  void shutdown() override {
    std::lock_guard lock(gate->mutex);
    gate->open = false;
  }
};

}  // namespace detail

// Runs `work` on the pool and resumes the caller on its own executor with the result. `work`
// must not throw. Not cancellable: the blocking call runs to its end in any case.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F work) {
  using R = std::invoke_result_t<F>;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      [&pool](auto handler, F work) {
        auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
        auto gate = boost::asio::use_service<detail::HandoffGateService>(
                        boost::asio::query(ex, boost::asio::execution::context))
                        .gate;
        // The tracked executor travels inside the posted function and ends on the caller's own
        // thread, so the pool thread never drops the context's work count itself.
        pool.post([handler = std::move(handler), work = std::move(work), ex = std::move(ex),
                   gate = std::move(gate)]() mutable {
          auto result = work();
          std::lock_guard lock(gate->mutex);
          if (!gate->open) {
            // The context is gone: the suspended caller and its executor belong to it and cannot
            // even be destroyed safely, so they are left as they are.
            new auto(std::move(handler));
            new auto(std::move(ex));
            return;
          }
          const auto target = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.untracked);
          boost::asio::post(target, [handler = std::move(handler), result = std::move(result),
                                     ex = std::move(ex)]() mutable { handler(std::move(result)); });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace corvane::base
