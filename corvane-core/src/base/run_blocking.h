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
#include <optional>
#include <type_traits>
#include <utility>

#include "base/blocking_pool.h"

namespace corvane::base {

namespace detail {

// One caller waiting for its blocking job: what resumes it. Linked into its context's list until
// the job hands it back or the context's shutdown destroys it.
struct BlockingWait {
  virtual ~BlockingWait() = default;
  BlockingWait* prev = nullptr;
  BlockingWait* next = nullptr;
};

// The callers a context has waiting on blocking jobs. The context's shutdown destroys those still
// waiting, as it destroys every other operation it will never complete; a job that ends later, or
// that its pool drops unrun, finds the context closed and touches nothing of it. Every hand-off
// and every removal runs under the lock, and the shutdown closes the list under it: the context
// is never destroyed in the middle of a post (whose wake-up comes after the queue's unlock), and
// nothing is handed to it once its shutdown has begun.
struct BlockingWaitList {
  std::mutex mutex;
  bool open = true;
  BlockingWait* first = nullptr;

  // Under the lock, while open.
  void link(BlockingWait* wait) {
    wait->next = first;
    if (first != nullptr) first->prev = wait;
    first = wait;
  }
  std::unique_ptr<BlockingWait> unlink(BlockingWait* wait) {
    if (wait->prev != nullptr)
      wait->prev->next = wait->next;
    else
      first = wait->next;
    if (wait->next != nullptr) wait->next->prev = wait->prev;
    wait->prev = wait->next = nullptr;
    return std::unique_ptr<BlockingWait>(wait);
  }
};

class BlockingWaitService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit BlockingWaitService(boost::asio::execution_context& context)
      : service(context), waits(std::make_shared<BlockingWaitList>()) {}
  const std::shared_ptr<BlockingWaitList> waits;

 private:
  void shutdown() override {
    BlockingWait* left = nullptr;
    {
      std::lock_guard lock(waits->mutex);
      waits->open = false;
      left = std::exchange(waits->first, nullptr);
    }
    // Outside the lock: a caller's end may post its unwinding to this context, which still runs
    // its own shutdown after this one.
    while (left != nullptr) delete std::exchange(left, left->next);
  }
};

template <class Handler, class Executor>
struct BlockingWaitFor final : BlockingWait {
  BlockingWaitFor(Handler h, Executor e) : handler(std::move(h)), ex(std::move(e)) {}
  Handler handler;
  Executor ex;  // tracked: the context does not run out while the job is out
};

// The pool's side of one wait: hands the result back, or, dropped unrun, ends the wait.
template <class R>
class BlockingWaitRef {
 public:
  BlockingWaitRef(std::shared_ptr<BlockingWaitList> waits, BlockingWait* wait)
      : waits_(std::move(waits)), wait_(wait) {}
  BlockingWaitRef(BlockingWaitRef&& other) noexcept
      : waits_(std::move(other.waits_)), wait_(std::exchange(other.wait_, nullptr)) {}
  BlockingWaitRef& operator=(BlockingWaitRef&&) = delete;
  // A job destroyed without being run (its pool ended first) takes its caller's wait with it: the
  // caller is destroyed where it waits, as a context's shutdown destroys it.
  ~BlockingWaitRef() {
    if (wait_ == nullptr) return;
    std::lock_guard lock(waits_->mutex);
    if (waits_->open) waits_->unlink(wait_).reset();
  }

  template <class Handler, class Executor>
  void complete(R result) {
    std::lock_guard lock(waits_->mutex);
    BlockingWait* wait = std::exchange(wait_, nullptr);
    if (!waits_->open) return;  // destroyed by the context's shutdown
    auto owned = waits_->unlink(wait);
    auto& typed = static_cast<BlockingWaitFor<Handler, Executor>&>(*owned);
    // The untracked target ends here, under the lock too: a strand's executor holds the strand's
    // state, which the context owns, and the caller may resume and tear the context down as soon
    // as the function is posted.
    const auto target = boost::asio::prefer(typed.ex, boost::asio::execution::outstanding_work.untracked);
    // The tracked executor travels inside the posted function and ends on the caller's own
    // thread, after the caller ran, so the pool thread never drops the context's work count.
    boost::asio::post(target, [owned = std::move(owned), result = std::move(result)]() mutable {
      std::move(static_cast<BlockingWaitFor<Handler, Executor>&>(*owned).handler)(std::move(result));
    });
  }

 private:
  std::shared_ptr<BlockingWaitList> waits_;
  BlockingWait* wait_;
};

}  // namespace detail

// Runs `work` on the pool and resumes the caller on its own executor with the result. `work`
// must not throw. Not cancellable: the blocking call runs to its end in any case. A caller whose
// context shuts down first, or whose job the pool drops unrun, is destroyed where it waits.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F work) {
  using R = std::invoke_result_t<F>;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      [&pool](auto handler, F work) {
        using Handler = decltype(handler);
        auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
        using Executor = decltype(ex);
        // Made on the context's side, while it surely runs (when the work starts).
        auto waits = boost::asio::use_service<detail::BlockingWaitService>(
                         boost::asio::query(ex, boost::asio::execution::context))
                         .waits;
        auto* wait = new detail::BlockingWaitFor<Handler, Executor>(std::move(handler), std::move(ex));
        {
          std::lock_guard lock(waits->mutex);
          // Only a context that runs starts work, so its list is open; were it not, the caller
          // would be destroyed as its shutdown destroys the others.
          if (!waits->open) {
            delete wait;
            return;
          }
          waits->link(wait);
        }
        pool.post(
            [ref = detail::BlockingWaitRef<R>(std::move(waits), wait), work = std::move(work)]() mutable {
              // What the work holds is released here, before the caller resumes: the caller may
              // drop the last other owner of it at once and expect it gone.
              auto result = [&] {
                F running = std::move(work);
                return running();
              }();
              ref.template complete<Handler, Executor>(std::move(result));
            });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace corvane::base
