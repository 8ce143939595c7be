#pragma once
// The abort of one spawned coroutine, for the task registry and joinable tasks: a terminal
// cancellation delivered on the coroutine's strand, or, before it started, a flag that keeps it from
// starting. Only those two sources include it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace corvane::proxy {

// Only touched on `strand`, so the signal never races the coroutine that installs handlers in its
// slot. The coroutine sets `started` when it begins and `done` when it ends, both on the strand.
struct AbortControl {
  explicit AbortControl(boost::asio::any_io_executor s) : strand(std::move(s)) {}
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;
  bool started = false;
  bool aborted = false;
  bool done = false;
};

// Cancels the coroutine at its next wait, or keeps it from starting; nothing once it has ended.
inline void abort_on_strand(const std::shared_ptr<AbortControl>& control) {
  boost::asio::post(control->strand, [control] {
    if (control->done) return;
    control->aborted = true;
    // Before the work started there is no handler in the slot yet; `aborted` stops it instead.
    if (control->started) control->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

// Runs `coroutine` on the control's strand with the signal's slot bound. The coroutine's
// cancellation state lives in that slot, and the completion handler may run inline while the
// coroutine is still unwinding, so it hands the signal to a later strand job.
inline void spawn_abortable(const std::shared_ptr<AbortControl>& control,
                            boost::asio::awaitable<void> coroutine) {
  boost::asio::co_spawn(
      control->strand, std::move(coroutine),
      boost::asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) mutable {
        auto& strand = control->strand;
        boost::asio::post(strand, [keep = std::move(control)] {});
      }));
}

}  // namespace corvane::proxy
