#pragma once
// The hand-over of a connection after a CONNECT or 101 answer (or an HTTP/2 stream after a 2xx to
// an extended CONNECT): the connection task writes the answer, then passes the byte stream (with any
// bytes it had already read past the request head) to the tunnel task that was started before the
// answer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "proxy/byte_stream.h"

namespace corvane::proxy {

struct UpgradedConnection {
  ByteStream stream;
  // Bytes the peer sent right behind the request head; they go on before anything read later.
  std::string early_bytes;
};

namespace detail {
struct UpgradeState;
}

class PendingUpgrade;

// The connection task's end. Dropping it without completing fails the wait with
// kUpgradeAbandoned, so a tunnel task never waits for a connection that went away.
class UpgradeSender {
 public:
  static constexpr const char* kUpgradeAbandoned = "connection closed before upgrade";

  UpgradeSender(UpgradeSender&&) noexcept = default;
  UpgradeSender& operator=(UpgradeSender&&) noexcept;
  ~UpgradeSender();

  void complete(UpgradedConnection connection);
  void fail(std::string reason);

 private:
  friend std::pair<UpgradeSender, PendingUpgrade> make_upgrade(const boost::asio::any_io_executor&);
  explicit UpgradeSender(std::shared_ptr<detail::UpgradeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::UpgradeState> state_;
};

// The tunnel task's end.
class PendingUpgrade {
 public:
  PendingUpgrade(PendingUpgrade&&) noexcept = default;
  PendingUpgrade& operator=(PendingUpgrade&&) noexcept = default;

  // Waits, without a time limit, for the connection or the reason it cannot be handed over.
  boost::asio::awaitable<std::expected<UpgradedConnection, std::string>> wait();

 private:
  friend std::pair<UpgradeSender, PendingUpgrade> make_upgrade(const boost::asio::any_io_executor&);
  explicit PendingUpgrade(std::shared_ptr<detail::UpgradeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::UpgradeState> state_;
};

std::pair<UpgradeSender, PendingUpgrade> make_upgrade(const boost::asio::any_io_executor& executor);

}  // namespace corvane::proxy
