// Handing a connection over after a CONNECT or 101 answer.

#include "proxy/tunnels/upgrade.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

namespace corvane::proxy {

namespace asio = boost::asio;

namespace detail {
struct UpgradeState {
  explicit UpgradeState(const asio::any_io_executor& ex) : ready(ex, 1) {}

  void settle(std::expected<UpgradedConnection, std::string> outcome) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (settled) return;
      settled = true;
      result.emplace(std::move(outcome));
    }
    ready.try_send(boost::system::error_code{});
  }

  std::mutex mu;
  bool settled = false;
  std::optional<std::expected<UpgradedConnection, std::string>> result;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
};
}  // namespace detail

UpgradeSender& UpgradeSender::operator=(UpgradeSender&& other) noexcept {
  if (this != &other) {
    if (state_) state_->settle(std::unexpected(std::string(kUpgradeAbandoned)));
    state_ = std::move(other.state_);
  }
  return *this;
}

UpgradeSender::~UpgradeSender() {
  if (state_) state_->settle(std::unexpected(std::string(kUpgradeAbandoned)));
}

void UpgradeSender::complete(UpgradedConnection connection) {
  if (state_) std::exchange(state_, nullptr)->settle(std::move(connection));
}

void UpgradeSender::fail(std::string reason) {
  if (state_) std::exchange(state_, nullptr)->settle(std::unexpected(std::move(reason)));
}

asio::awaitable<std::expected<UpgradedConnection, std::string>> PendingUpgrade::wait() {
  auto state = std::move(state_);
  if (!state) co_return std::unexpected(std::string("upgrade already taken"));
  co_await state->ready.async_receive(asio::use_awaitable);
  std::lock_guard<std::mutex> lock(state->mu);
  co_return std::move(*state->result);
}

std::pair<UpgradeSender, PendingUpgrade> make_upgrade(const asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::UpgradeState>(executor);
  return {UpgradeSender(state), PendingUpgrade(state)};
}

}  // namespace corvane::proxy
