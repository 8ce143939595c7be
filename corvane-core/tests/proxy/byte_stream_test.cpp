// Byte streams over real TLS on 127.0.0.1: a handshake whose ClientHello began in bytes read before
// the hand-over, and a close_notify that ends our sending while reading goes on.
#include "proxy/byte_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "certs/test_ca_support.h"
#include "proxy/mitm/test_clients.h"
#include "proxy/tls_byte_stream.h"
#include "support/runtime.h"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

asio::awaitable<void> serve_half_close(tcp::acceptor& acceptor, asio::ssl::context& ctx,
                                       std::promise<std::string>& received) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  // The first bytes of the ClientHello, as a connection task reads them past a CONNECT head.
  std::string early(5, '\0');
  co_await asio::async_read(socket, asio::buffer(early), asio::use_awaitable);
  asio::ssl::stream<ByteStream> tls(with_prefix(make_byte_stream(std::move(socket)), std::move(early)), ctx);
  co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  ByteStream stream = make_byte_stream(std::move(tls));
  if (!co_await stream.write(asio::buffer(std::string_view("before")))) co_return;
  if (!co_await stream.shutdown_send()) co_return;
  std::string got;
  std::array<char, 64> buf;
  while (true) {
    auto n = co_await stream.read_some(asio::buffer(buf));
    if (!n) break;
    got.append(buf.data(), *n);
  }
  received.set_value(std::move(got));
}

TEST(ByteStreamTls, PrefixedHandshakeAndHalfClose) {
  corvane::testing::TestCa ca;
  auto leaf = ca.issue({});
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(leaf.cert_pem));
  ctx.use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
  corvane::testing::Runtime runtime;
  tcp::acceptor acceptor(runtime.io(), {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<std::string> received;
  asio::co_spawn(runtime.strand(), serve_half_close(acceptor, ctx, received), asio::detached);

  corvane::testing::TlsClient client(acceptor.local_endpoint().port(), ca.pem(),
                                     corvane::testing::kAlpnHttp11);
  std::string got;
  for (auto piece = client.read_some(); !piece.empty(); piece = client.read_some()) got += piece;
  EXPECT_EQ(got, "before");
  EXPECT_EQ(client.last_error, asio::error::eof);  // close_notify, not a dropped connection
  client.write("after");
  boost::system::error_code ignored;
  client.stream().shutdown(ignored);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "after");
}

}  // namespace
}  // namespace corvane::proxy
