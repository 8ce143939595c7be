#pragma once
// Running an awaitable on another executor (a strand, usually) and waiting for it, with the
// caller's cancellation forwarded to it.
//
// `co_spawn(ex, op, use_awaitable)` cannot be used for this on Boost 1.81: when the caller is
// cancelled from outside `ex`, co_spawn posts the emit to `ex` holding a raw pointer to a signal
// that lives in the caller's cancellation slot. If the spawned coroutine finishes first, the
// caller resumes, its next operation reuses the slot, the signal is freed, and the posted emit
// writes through the stale pointer (upstream fixed this after 1.81 by sharing the signal).
//
// Here the signal is shared by the forwarding handler and the completion, the emit always runs
// on `ex`, and a flag set on `ex` at completion turns a late emit into nothing, so a cancellation
// never reaches a coroutine that has already ended. `ex` must run one handler at a time (a strand,
// or a single-threaded loop), as the flag is read and written there without a lock.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace corvane::base {

namespace spawn_detail {

struct SpawnState {
  boost::asio::cancellation_signal signal;
  bool done = false;  // touched on the spawn executor only
};

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

template <class Executor, class T>
struct InitiateRunOn {
  template <class Handler>
  void operator()(Handler handler, Executor ex, boost::asio::awaitable<std::optional<T>> op) const {
    auto state = std::make_shared<SpawnState>();
    auto parent = boost::asio::get_associated_cancellation_slot(handler);
    if (parent.is_connected()) {
      parent.assign([ex, weak = std::weak_ptr<SpawnState>(state)](boost::asio::cancellation_type type) {
        boost::asio::dispatch(ex, [weak, type] {
          auto s = weak.lock();
          if (s && !s->done) s->signal.emit(type);
        });
      });
    }
    auto caller = boost::asio::get_associated_executor(handler);
    // The completion has no executor of its own, so co_spawn runs it on `ex`, where `done` lives;
    // the caller is then resumed on its own executor.
    boost::asio::co_spawn(
        ex, std::move(op),
        boost::asio::bind_cancellation_slot(
            state->signal.slot(), [handler = std::move(handler), caller, state](
                                      std::exception_ptr error, std::optional<T> result) mutable {
              state->done = true;
              boost::asio::dispatch(
                  caller, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                  });
            }));
  }
};

}  // namespace spawn_detail

// Runs `op` on `ex` and completes with (what it threw, its result) on the handler's own executor.
// Cancelling through the handler's slot cancels `op`, which still completes the handler.
template <class T, class Executor, class Token>
auto async_run_on(Executor ex, boost::asio::awaitable<T> op, Token&& token) {
  return boost::asio::async_initiate<Token, void(std::exception_ptr, std::optional<T>)>(
      spawn_detail::InitiateRunOn<Executor, T>{}, token, std::move(ex),
      spawn_detail::as_optional(std::move(op)));
}

// Runs `op` on `ex` and resumes the caller on its own executor with the result (or rethrows what
// `op` threw). Cancelling the caller cancels `op`, which the caller then still waits for.
template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor ex, boost::asio::awaitable<T> op) {
  std::optional<T> result = co_await async_run_on(std::move(ex), std::move(op), boost::asio::use_awaitable);
  co_return std::move(*result);
}

// What a task nobody waits for threw, logged at error with the task's name; nothing when it ended
// without throwing. `boost::asio::detached` would drop it unseen.
void log_task_failure(std::string_view task, const std::exception_ptr& error);

// A co_spawn completion for such a task: the task ends, and what it threw is logged.
struct LogTaskFailure {
  std::string_view task;
  void operator()(const std::exception_ptr& error) const { log_task_failure(task, error); }
};

}  // namespace corvane::base
