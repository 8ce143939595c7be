#pragma once
// Awaiting blocking work from a coroutine: only coroutine code includes this, so the pool's own
// header stays free of Asio.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "base/blocking_pool.h"
#include "base/handoff.h"

namespace corvane::base {

// Runs `work` on the pool and resumes the caller on its own executor with the result. `work`
// must not throw. Not cancellable: the blocking call runs to its end in any case.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F work) {
  using R = std::invoke_result_t<F>;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      [&pool](auto handler, F work) {
        auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
        Handoff handoff(ex);
        // The tracked executor travels inside the posted function and ends on the caller's own
        // thread, so the pool thread never drops the context's work count itself.
        pool.post([handler = std::move(handler), work = std::move(work), ex = std::move(ex),
                   handoff = std::move(handoff)]() mutable {
          // What the work holds is released here, before the caller resumes: the caller may
          // drop the last other owner of it at once and expect it gone.
          auto result = [&] {
            F running = std::move(work);
            return running();
          }();
          auto target = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.untracked);
          handoff.post(std::move(target), [handler = std::move(handler), result = std::move(result),
                                           ex = std::move(ex)]() mutable { handler(std::move(result)); });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace corvane::base
