#pragma once
// Handing a completion from a thread of ours (the blocking pool, a jq run's thread) back into an
// Asio context. Only coroutine code includes this.
//
// The context may be torn down meanwhile (stopped with work outstanding, as at exit or at the end
// of a test). Every hand-off posts under a gate's lock, and the context's shutdown closes the gate
// under the same lock: the context is never destroyed in the middle of a post (whose wake-up signal
// comes after the queue's unlock), and no hand-off starts once its shutdown has begun.

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace corvane::base {

namespace detail {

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

class Handoff {
 public:
  // Made on the context's side, while it is surely alive (when the work starts).
  template <class Executor>
  explicit Handoff(const Executor& ex)
      : gate_(boost::asio::use_service<detail::HandoffGateService>(
                  boost::asio::query(ex, boost::asio::execution::context))
                  .gate) {}

  // Posts `f` to `target`, an executor of the same context, from any thread. Once the context is
  // going, `f` is neither run nor destroyed: what it holds (a suspended caller, a work guard)
  // belongs to the context and cannot be touched safely any more. The target is taken over and
  // ends under the gate's lock as well: a strand's executor holds the strand's state, which the
  // context owns, and the caller may resume and tear the context down as soon as `f` is posted.
  template <class Executor, class F>
  void post(Executor&& target, F&& f) const {
    static_assert(!std::is_lvalue_reference_v<Executor>, "the hand-off takes its target over");
    std::lock_guard lock(gate_->mutex);
    if (!gate_->open) {
      new std::decay_t<F>(std::forward<F>(f));
      new std::decay_t<Executor>(std::move(target));
      return;
    }
    const std::decay_t<Executor> held(std::move(target));
    boost::asio::post(held, std::forward<F>(f));
  }

 private:
  std::shared_ptr<detail::HandoffGate> gate_;
};

}  // namespace corvane::base
