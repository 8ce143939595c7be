// Byte streams over real TLS on 127.0.0.1: a handshake whose ClientHello began in bytes read before
// the hand-over, a close_notify that ends our sending while reading goes on, large writes whose
// records leave together, and the memory of connections whose clients stopped reading.
#include "proxy/byte_stream.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "base/send_budget.h"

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
  TlsLayer tls(with_prefix(make_byte_stream(std::move(socket)), std::move(early)),
               SSL_new(ctx.native_handle()));
  if (co_await tls.handshake(TlsLayer::Side::Server)) co_return;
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

// Counts the sends that reach the TCP connection, and takes at most part of each write, as a
// socket does whose peer's window or whose machine's TCP memory is short: a write that carries on
// with what the one before it left unsent is the same send.
class CountingStream final : public ForwardingStream {
 public:
  static constexpr std::size_t kTakenAtOnce = 5'000;
  CountingStream(ByteStream inner, std::atomic<int>& sends)
      : ForwardingStream(std::move(inner)), sends_(sends) {}
  void write_some(asio::const_buffer buffer, ByteStream::IoHandler handler) override {
    if (buffer.data() != unsent_.data() || buffer.size() != unsent_.size()) ++sends_;
    const auto ex = asio::get_associated_executor(handler, inner_.get_executor());
    inner_.async_write_some(asio::buffer(buffer, kTakenAtOnce),
                            asio::bind_executor(ex, [this, buffer, handler = std::move(handler)](
                                                        boost::system::error_code ec, std::size_t n) mutable {
                              unsent_ = buffer + n;
                              std::move(handler)(ec, n);
                            }));
  }

 private:
  std::atomic<int>& sends_;
  asio::const_buffer unsent_;
};

// Writes `pieces` in turn while a read waits, then reads what the client sends back.
asio::awaitable<void> serve_writes(tcp::acceptor& acceptor, asio::ssl::context& ctx,
                                   std::vector<std::string> pieces, std::atomic<int>& sends,
                                   std::promise<std::string>& received) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  TlsLayer tls(ByteStream(std::make_unique<CountingStream>(make_byte_stream(std::move(socket)), sends)),
               SSL_new(ctx.native_handle()));
  if (co_await tls.handshake(TlsLayer::Side::Server)) co_return;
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
  sends = 0;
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
  std::atomic<int> sends{0};
  std::promise<std::string> received;
  asio::co_spawn(runtime.strand(), serve_writes(acceptor, ctx, pieces, sends, received), asio::detached);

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
  // leave together, however many writes the socket takes them in: about 20 sends, a few more where
  // the key update's records go out between them.
  EXPECT_LE(sends.load(), 40);
}

// The heap in use, as glibc counts what it handed out.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A client that makes TLS over a socket with a small receive buffer and then never reads.
class StalledTlsClient {
 public:
  StalledTlsClient(SSL_CTX* ctx, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~StalledTlsClient() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  StalledTlsClient(const StalledTlsClient&) = delete;
  StalledTlsClient& operator=(const StalledTlsClient&) = delete;
  bool connected() const { return connected_; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

asio::awaitable<void> serve_unread(tcp::acceptor& acceptor, asio::ssl::context& ctx,
                                   const std::string& answer, std::atomic<int>& writing) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  // A send queue that fills soon, as one does whatever its size once the client stops reading.
  socket.set_option(asio::socket_base::send_buffer_size(64 * 1024));
  TlsLayer tls(make_byte_stream(std::move(socket)), SSL_new(ctx.native_handle()));
  if (co_await tls.handshake(TlsLayer::Side::Server)) co_return;
  ByteStream stream = make_byte_stream(std::move(tls));
  ++writing;
  // Never completes while the client stalls; ends when it goes.
  (void)co_await stream.write(asio::buffer(answer));
  --writing;
}

// Decrypted connections whose clients stopped reading while the send budget is spent (as it is with
// thousands of them): each server side holds its TLS object and one small piece of records, no
// buffers of a fixed size and no full write's worth of records.
TEST(ByteStreamTls, StalledReadersHoldOneSmallPieceOfRecordsEach) {
  constexpr int kReaders = 32;
  corvane::testing::TestCa ca;
  asio::ssl::context ctx = server_context(ca);
  // As the interception's configurations are.
  SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_ctx(SSL_CTX_new(TLS_client_method()),
                                                               SSL_CTX_free);
  SSL_CTX_set_mode(client_ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  corvane::testing::Runtime runtime;
  tcp::acceptor acceptor(runtime.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string answer(std::size_t{1} << 20, 'x');
  base::SendHold others;
  others.add(base::client_send_budget().limit());
  std::atomic<int> writing{0};

  const std::size_t before = heap_in_use();
  std::vector<std::unique_ptr<StalledTlsClient>> clients;
  for (int i = 0; i < kReaders; ++i) {
    asio::co_spawn(runtime.strand(), serve_unread(acceptor, ctx, answer, writing), asio::detached);
    clients.push_back(std::make_unique<StalledTlsClient>(client_ctx.get(), acceptor.local_endpoint().port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  // Settled: every write waits on its client and the figure no longer moves.
  std::size_t held = heap_in_use();
  for (int calm = 0, tries = 0; calm < 10 && tries < 1000; ++tries) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = heap_in_use();
    calm = now == held && writing.load() == kReaders ? calm + 1 : 0;
    held = now;
  }
  ASSERT_EQ(writing.load(), kReaders);
  // Both ends of each connection, the client's TLS object, sockets and tasks included: about 42 KiB.
  // A stream with record buffers of its own (two of 17 KiB, and a pair of 17 KiB between it and
  // OpenSSL) and a write's worth of records waiting (64 KiB) holds over 170 KiB.
  const std::size_t each = (held - before) / kReaders;
  EXPECT_LE(each, 64u * 1024) << each;
  EXPECT_LE(base::client_send_budget().in_use() - others.held(),
            kReaders * (base::kBodyLimits.pressed_read_bytes + 512));

  clients.clear();
  for (int i = 0; i < 1000 && writing.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(writing.load(), 0);
}

}  // namespace
}  // namespace corvane::proxy
