// Cancellation tokens and their children.

#include "proxy/server/cancellation.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::proxy {

namespace asio = boost::asio;

struct CancellationToken::State {
  std::mutex mu;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  Registration parent;  // a child's link to its parent, dropped with the child
};

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

void CancellationToken::Registration::reset() {
  if (auto state = state_.lock()) {
    std::lock_guard<std::mutex> lock(state->mu);
    std::erase_if(state->callbacks, [&](const auto& entry) { return entry.first == id_; });
  }
  state_.reset();
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, callback] : callbacks) callback();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled;
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> on_cancel) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->cancelled) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(on_cancel));
      return Registration(state_, id);
    }
  }
  on_cancel();
  return {};
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  std::weak_ptr<State> weak_child = child.state_;
  child.state_->parent = on_cancel([weak_child] {
    if (auto state = weak_child.lock()) {
      CancellationToken token;
      token.state_ = std::move(state);
      token.cancel();
    }
  });
  return child;
}

asio::awaitable<void> wait_cancelled(CancellationToken token) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ready = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  const auto registration = token.on_cancel([ready] { ready->try_send(boost::system::error_code{}); });
  boost::system::error_code ec;
  co_await ready->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace corvane::proxy

namespace corvane::proxy {

struct ShutdownSender::Channel {
  ~Channel() { signal(); }

  void signal() {
    std::vector<CancellationToken> taken;
    {
      std::lock_guard<std::mutex> lock(mu);
      taken.swap(receivers);
    }
    for (const auto& token : taken) token.cancel();
  }

  std::mutex mu;
  std::vector<CancellationToken> receivers;
};

ShutdownSender::ShutdownSender() : channel_(std::make_shared<Channel>()) {}

void ShutdownSender::send() const {
  channel_->signal();
}

ShutdownReceiver ShutdownSender::subscribe() const {
  CancellationToken token;
  std::lock_guard<std::mutex> lock(channel_->mu);
  std::erase_if(channel_->receivers, [](const CancellationToken& t) { return t.is_cancelled(); });
  channel_->receivers.push_back(token);
  return ShutdownReceiver(std::move(token));
}

}  // namespace corvane::proxy
