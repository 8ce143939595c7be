// Joinable tasks: spawning, aborting and waiting with a deadline.

#include "proxy/server/joinable_task.h"

#include <boost/asio/strand.hpp>
#include <mutex>

#include "network/deadline.h"
#include "proxy/server/abort_control.h"
#include "proxy/server/cancellation.h"

namespace corvane::proxy {

namespace asio = boost::asio;

struct JoinableTask::State {
  explicit State(asio::any_io_executor strand) : control(std::make_shared<AbortControl>(std::move(strand))) {}
  std::shared_ptr<AbortControl> control;
  // Cancelled when the work has ended; waiters watch it.
  CancellationToken ended;
  mutable std::mutex mu;
  std::optional<std::string> failure;
};

namespace {

asio::awaitable<void> run(std::shared_ptr<JoinableTask::State> state, asio::awaitable<void> work) {
  AbortControl& control = *state->control;
  struct MarkEnded {
    ~MarkEnded() {
      state->control->done = true;
      state->ended.cancel();
    }
    JoinableTask::State* state;
  } mark{state.get()};
  if (control.aborted) co_return;
  control.started = true;
  try {
    co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted || !control.aborted) {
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
  spawn_abortable(state->control, run(state, std::move(work)));
  return std::shared_ptr<JoinableTask>(new JoinableTask(std::move(state)));
}

void JoinableTask::abort() const {
  abort_on_strand(state_->control);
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
