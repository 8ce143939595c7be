// Byte streams over real TLS on 127.0.0.1: a handshake whose ClientHello began in bytes read before
// the hand-over, a close_notify that ends our sending while reading goes on, and large writes whose
// records leave together.
#include "proxy/byte_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <vector>

#include "certs/test_ca_support.h"
#include "proxy/mitm/test_clients.h"
#include "proxy/tls_byte_stream.h"
#include "support/runtime.h"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A TLS server context with a leaf issued by `ca`.
asio::ssl::context server_context(corvane::testing::TestCa& ca) {
  auto leaf = ca.issue({});
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(leaf.cert_pem));
  ctx.use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
  return ctx;
}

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
  asio::ssl::context ctx = server_context(ca);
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

// Counts the writes that reach the TCP connection.
class CountingStream final : public ForwardingStream {
 public:
  CountingStream(ByteStream inner, std::atomic<int>& writes)
      : ForwardingStream(std::move(inner)), writes_(writes) {}
  void write_some(asio::const_buffer buffer, ByteStream::IoHandler handler) override {
    ++writes_;
    inner_.async_write_some(buffer, std::move(handler));
  }

 private:
  std::atomic<int>& writes_;
};

// Writes `pieces` in turn while a read waits, then reads what the client sends back.
asio::awaitable<void> serve_writes(tcp::acceptor& acceptor, asio::ssl::context& ctx,
                                   std::vector<std::string> pieces, std::atomic<int>& writes,
                                   std::promise<std::string>& received) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  asio::ssl::stream<ByteStream> tls(
      ByteStream(std::make_unique<CountingStream>(make_byte_stream(std::move(socket)), writes)), ctx);
  co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  ByteStream stream = make_byte_stream(std::move(tls));
  std::array<char, 64> buf;
  std::string got;
  bool reading = true;
  // A read in flight through every write, as a decrypted connection has one.
  auto reader = [&]() -> asio::awaitable<void> {
    while (true) {
      auto n = co_await stream.read_some(asio::buffer(buf));
      if (!n) break;
      got.append(buf.data(), *n);
    }
    reading = false;
  };
  asio::co_spawn(co_await asio::this_coro::executor, reader(), asio::detached);
  writes = 0;
  for (const auto& piece : pieces)
    if (!co_await stream.write(asio::buffer(piece))) co_return;
  if (!co_await stream.shutdown_send()) co_return;
  asio::steady_timer wait(co_await asio::this_coro::executor);
  while (reading) {
    wait.expires_after(5ms);
    co_await wait.async_wait(asio::use_awaitable);
  }
  received.set_value(std::move(got));
}

TEST(ByteStreamTls, LargeWritesLeaveInFewSendsWithEveryByteInOrder) {
  corvane::testing::TestCa ca;
  asio::ssl::context ctx = server_context(ca);
  corvane::testing::Runtime runtime;
  tcp::acceptor acceptor(runtime.io(), {asio::ip::make_address("127.0.0.1"), 0});

  // A small write, one of exactly one record, one just past it, and 1 MiB: 68 records in all.
  std::vector<std::string> pieces;
  for (std::size_t size : {std::size_t{13}, std::size_t{16'384}, std::size_t{16'385}, std::size_t{1} << 20}) {
    std::string piece(size, '\0');
    for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    pieces.push_back(std::move(piece));
  }
  std::string expected;
  for (const auto& piece : pieces) expected += piece;
  std::atomic<int> writes{0};
  std::promise<std::string> received;
  asio::co_spawn(runtime.strand(), serve_writes(acceptor, ctx, pieces, writes, received), asio::detached);

  corvane::testing::TlsClient client(acceptor.local_endpoint().port(), ca.pem(),
                                     corvane::testing::kAlpnHttp11);
  // The key update asks the server for one of its own, which it sends amid its writes.
  ASSERT_EQ(SSL_key_update(client.stream().native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
  client.write("sent while the answer is written");
  std::string got;
  for (auto piece = client.read_some(); !piece.empty(); piece = client.read_some()) got += piece;
  EXPECT_EQ(client.last_error, asio::error::eof);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  boost::system::error_code ignored;
  client.stream().shutdown(ignored);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "sent while the answer is written");
  // One send per record is 69 with the close_notify; the records of each 64 KiB the stream is handed
  // leave together: 20 sends, or a few more where the socket takes part of one.
  EXPECT_LE(writes.load(), 40);
}

}  // namespace
}  // namespace corvane::proxy
