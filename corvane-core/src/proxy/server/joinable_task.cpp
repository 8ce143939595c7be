#include "proxy/server/joinable_task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "network/deadline.h"
#include "proxy/server/cancellation.h"

namespace corvane::proxy {

namespace asio = boost::asio;

struct JoinableTask::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  // Touched only on the strand.
  asio::cancellation_signal signal;
  bool started = false;
  bool aborted = false;
  // Cancelled when the work has ended; waiters watch it.
  CancellationToken ended;
  mutable std::mutex mu;
  std::optional<std::string> failure;
};

namespace {

asio::awaitable<void> run(std::shared_ptr<JoinableTask::State> state, asio::awaitable<void> work) {
  struct MarkEnded {
    ~MarkEnded() { state->ended.cancel(); }
    JoinableTask::State* state;
  } mark{state.get()};
  if (state->aborted) co_return;
  state->started = true;
  try {
    co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted || !state->aborted) {
      std::lock_guard lock(state->mu);
      state->failure = e.what();
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(state->mu);
    state->failure = e.what();
  }
}

}  // namespace

std::shared_ptr<JoinableTask> JoinableTask::spawn(const asio::any_io_executor& executor,
                                                  asio::awaitable<void> work) {
  auto state = std::make_shared<State>(asio::make_strand(executor));
  asio::co_spawn(state->strand, run(state, std::move(work)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) mutable {
                   // The coroutine may still be unwinding; the signal is let go by a later strand job.
                   auto& strand = state->strand;
                   asio::post(strand, [keep = std::move(state)] {});
                 }));
  return std::shared_ptr<JoinableTask>(new JoinableTask(std::move(state)));
}

void JoinableTask::abort() const {
  asio::post(state_->strand, [state = state_] {
    if (state->ended.is_cancelled()) return;
    state->aborted = true;
    if (state->started) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool JoinableTask::finished() const {
  return state_->ended.is_cancelled();
}

std::optional<std::string> JoinableTask::failure() const {
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

asio::awaitable<bool> JoinableTask::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (finished()) co_return true;
  auto waiting = [](CancellationToken ended) -> asio::awaitable<bool> {
    auto wait = wait_cancelled(std::move(ended));
    co_await std::move(wait);
    co_return true;
  }(state_->ended);
  auto outcome = network::until(std::move(waiting), deadline);
  auto ended = co_await std::move(outcome);
  co_return ended.has_value() || finished();
}

}  // namespace corvane::proxy
