#pragma once
// The listening socket behind a small interface, so tests can make accepts fail on purpose
// (descriptor exhaustion, aborted handshakes) while real connections still go through.

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::proxy {

struct AcceptedSocket {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;  // as the accept returned it
};

class Acceptor {
 public:
  virtual ~Acceptor() = default;
  virtual boost::asio::awaitable<std::expected<AcceptedSocket, boost::system::error_code>> accept() = 0;
  virtual std::expected<boost::asio::ip::tcp::endpoint, boost::system::error_code> local_endpoint() const = 0;
  virtual void close() = 0;
};

// A listening TCP socket on `address` with SO_REUSEADDR and the system's largest backlog. A failure
// is the socket error, unchanged.
std::expected<std::unique_ptr<Acceptor>, boost::system::error_code> bind_tcp_acceptor(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& address);

// 127.0.0.1:51234, [::1]:5000
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// For a log call's arguments: the endpoint as endpoint_text writes it, formatted only when the line
// is written.
struct LogEndpoint {
  const boost::asio::ip::tcp::endpoint& endpoint;
};

}  // namespace corvane::proxy

template <>
struct fmt::formatter<corvane::proxy::LogEndpoint> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvane::proxy::LogEndpoint& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::proxy::endpoint_text(value.endpoint), ctx);
  }
};
