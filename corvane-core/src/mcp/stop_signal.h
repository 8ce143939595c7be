#pragma once
// The MCP transport's stop signal: a latest-value boolean channel. The running transport owns the
// sender, made with the value false; the accept task and every session hold receivers. A receiver
// reports a change once the value was set after the receiver (or the one it was copied from) last
// looked, or once the sender is gone, which closes the channel; either means stop.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace corvane::mcp {

namespace stop_detail {
struct State;
}

class StopReceiver {
 public:
  // True once a change or the close is there to be seen.
  bool changed() const;
  // Completes when changed() becomes true (at once if it already is). Cancellable, so it can race
  // another operation with `||`.
  boost::asio::awaitable<void> wait_changed() const;

 private:
  friend class StopSender;
  StopReceiver(std::shared_ptr<stop_detail::State> state, uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<stop_detail::State> state_;
  uint64_t seen_;
};

class StopSender {
 public:
  StopSender();
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  // Closes the channel.
  ~StopSender();

  void send(bool value) const;
  bool value() const;
  StopReceiver subscribe() const;
  // Receivers still alive, copies included.
  long receiver_count() const;

 private:
  void close();
  std::shared_ptr<stop_detail::State> state_;
};

}  // namespace corvane::mcp
