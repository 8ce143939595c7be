#pragma once
// A cancellation token with child tokens: cancelling a token cancels every child made from it, and
// never the other way round. One per proxy run; each client connection holds a child of it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvane::proxy {

class CancellationToken {
  struct State;

 public:
  // Keeps one callback registered; dropping it unregisters the callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class CancellationToken;
    Registration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  CancellationToken();

  // Idempotent. Callbacks run on the cancelling thread, outside any lock.
  void cancel() const;
  bool is_cancelled() const;
  // A token cancelled when this one is (at once if it already is); cancelling it leaves this one alone.
  CancellationToken child() const;
  // Calls `on_cancel` once when the token is cancelled; at once, on this thread, if it already is.
  [[nodiscard]] Registration on_cancel(std::function<void()> on_cancel) const;

 private:
  std::shared_ptr<State> state_;
};

// Completes once `token` is cancelled; a cancelled wait (the loser of an `||`) just ends.
boost::asio::awaitable<void> wait_cancelled(CancellationToken token);

// Cancels its token when dropped, however the scope that owns it ends.
class CancelOnDrop {
 public:
  explicit CancelOnDrop(CancellationToken token) : token_(std::move(token)) {}
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() { token_.cancel(); }

 private:
  CancellationToken token_;
};

}  // namespace corvane::proxy

namespace corvane::proxy {

// The receiving end of the proxy's stop signal. It sees only signals sent after it was made.
class ShutdownReceiver {
 public:
  // Completes when a signal arrives or every sender is gone.
  boost::asio::awaitable<void> wait() const { return wait_cancelled(token_); }
  bool signalled() const { return token_.is_cancelled(); }

 private:
  friend class ShutdownSender;
  explicit ShutdownReceiver(CancellationToken token) : token_(std::move(token)) {}
  CancellationToken token_;
};

// The sending end; copies share one channel, which closes (waking every receiver) when the last
// copy is dropped.
class ShutdownSender {
 public:
  ShutdownSender();
  void send() const;
  ShutdownReceiver subscribe() const;

  struct Channel;

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace corvane::proxy
