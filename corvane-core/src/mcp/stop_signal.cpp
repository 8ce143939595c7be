// The MCP transport's stop signal.

#include "mcp/stop_signal.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <vector>

namespace corvane::mcp {

namespace asio = boost::asio;
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace stop_detail {

struct State {
  mutable std::mutex mu;
  bool value = false;
  uint64_t version = 0;
  bool closed = false;
  uint64_t next_waiter = 0;
  std::map<uint64_t, std::shared_ptr<Wakeup>> waiters;

  // Takes the waiters out under the lock and wakes them outside it.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto taken = std::move(waiters);
    waiters.clear();
    lock.unlock();
    for (auto& [id, wakeup] : taken) wakeup->try_send(boost::system::error_code{});
  }
};

}  // namespace stop_detail

bool StopReceiver::changed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed || state_->version != seen_;
}

asio::awaitable<void> StopReceiver::wait_changed() const {
  const auto state = state_;  // the frame keeps the channel, whatever becomes of this receiver
  const uint64_t seen = seen_;
  auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
  uint64_t id = 0;
  {
    std::lock_guard lock(state->mu);
    if (state->closed || state->version != seen) co_return;
    id = state->next_waiter++;
    state->waiters.emplace(id, wakeup);
  }
  // Deregisters however the wait ends, a cancellation by `||` included.
  struct Leave {
    stop_detail::State& state;
    uint64_t id;
    ~Leave() {
      std::lock_guard lock(state.mu);
      state.waiters.erase(id);
    }
  } leave{*state, id};
  boost::system::error_code ec;
  co_await wakeup->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

StopSender::StopSender() : state_(std::make_shared<stop_detail::State>()) {}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSender::~StopSender() {
  close();
}

void StopSender::close() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->wake_all(lock);
  state_.reset();
}

void StopSender::send(bool value) const {
  std::unique_lock lock(state_->mu);
  state_->value = value;
  ++state_->version;
  state_->wake_all(lock);
}

bool StopSender::value() const {
  std::lock_guard lock(state_->mu);
  return state_->value;
}

StopReceiver StopSender::subscribe() const {
  std::lock_guard lock(state_->mu);
  return StopReceiver(state_, state_->version);
}

long StopSender::receiver_count() const {
  return state_.use_count() - 1;
}

}  // namespace corvane::mcp
