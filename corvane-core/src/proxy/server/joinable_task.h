#pragma once
// A task that can be waited for with a deadline and aborted: what a stop holds of the running accept
// loop. The work runs on a strand of its own; an abort is a terminal cancellation delivered there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace corvane::proxy {

class JoinableTask {
 public:
  static std::shared_ptr<JoinableTask> spawn(const boost::asio::any_io_executor& executor,
                                             boost::asio::awaitable<void> work);
  // Cancels the work at its next wait (or before it starts). Idempotent.
  void abort() const;
  bool finished() const;
  // What the work threw, other than the abort itself; none while running or after a clean end.
  std::optional<std::string> failure() const;
  // True once the task has ended, false when `deadline` passed first.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) const;

  struct State;

 private:
  explicit JoinableTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane::proxy
