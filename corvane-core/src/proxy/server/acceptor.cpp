// The real listening socket behind the acceptor interface.

#include "proxy/server/acceptor.h"

#include <fmt/format.h>

#include <charconv>

#include "network/close_on_exec.h"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class TcpAcceptor final : public Acceptor {
 public:
  explicit TcpAcceptor(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  asio::awaitable<std::expected<AcceptedSocket, boost::system::error_code>> accept() override {
    tcp::endpoint peer;
    auto [ec, socket] =
        co_await network::async_accept_close_on_exec(acceptor_, acceptor_.get_executor(), &peer);
    if (ec) co_return std::unexpected(ec);
    co_return AcceptedSocket{std::move(socket), peer};
  }

  std::expected<tcp::endpoint, boost::system::error_code> local_endpoint() const override {
    boost::system::error_code ec;
    tcp::endpoint endpoint = acceptor_.local_endpoint(ec);
    if (ec) return std::unexpected(ec);
    return endpoint;
  }

  void close() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  tcp::acceptor acceptor_;
};

}  // namespace

std::expected<std::unique_ptr<Acceptor>, boost::system::error_code> bind_tcp_acceptor(
    const asio::any_io_executor& executor, const tcp::endpoint& address) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (ec = network::open_close_on_exec(acceptor, address.protocol()); ec) return std::unexpected(ec);
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return std::unexpected(ec);
  if (acceptor.bind(address, ec); ec) return std::unexpected(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(ec);
  return std::make_unique<TcpAcceptor>(std::move(acceptor));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  // Dotted decimal as inet_ntop writes it, written digit by digit: every exchange's record and log
  // line carry an address, and a formatted one cost more than the rest of the record's fields.
  const auto b = address.to_v4().to_bytes();
  char text[sizeof "255.255.255.255:65535"];
  char* at = text;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const unsigned part = b[i];
    if (part >= 100) *at++ = static_cast<char>('0' + part / 100);
    if (part >= 10) *at++ = static_cast<char>('0' + part / 10 % 10);
    *at++ = static_cast<char>('0' + part % 10);
    *at++ = i + 1 < b.size() ? '.' : ':';
  }
  at = std::to_chars(at, text + sizeof text, endpoint.port()).ptr;
  return std::string(text, at);
}

}  // namespace corvane::proxy
