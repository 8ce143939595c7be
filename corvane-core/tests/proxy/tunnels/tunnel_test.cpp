// Raw tunnels over real sockets: large transfers byte-exact both ways, early bytes, half-closes,
// resets, aborts that free the slot, and the hand-off to interception.
#include "proxy/tunnels/tunnel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <random>

#include "proxy/running_proxy.h"
#include "proxy/server/machinery.h"
#include "proxy/server/tasks.h"
#include "proxy/test_support.h"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::err;
using test::LogCapture;
using test::read_to_end;
using test::Runtime;

class RecordingEvents final : public TunnelEvents {
 public:
  void tunnel_closed(const TunnelClosed& closed) override { closed_.set_value(closed); }
  TunnelClosed wait() {
    auto future = closed_.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

 private:
  std::promise<TunnelClosed> closed_;
};

std::string random_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937 gen(seed);
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The user's client and the origin as blocking sockets, joined by a raw tunnel on a strand of the
// runtime, as a registered task runs.
class RawTunnelTest : public ::testing::Test {
 protected:
  Runtime runtime;
  LogCapture log;
  asio::io_context test_io;
  std::shared_ptr<TunnelBudget> budget = TunnelBudget::with_capacity(4);
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  tcp::socket client{test_io};
  tcp::socket origin{test_io};

  // A connected pair: the far end on the test's io_context, the near end on the runtime.
  std::pair<tcp::socket, tcp::socket> socket_pair() {
    tcp::acceptor acceptor(runtime.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket far(test_io);
    far.connect(acceptor.local_endpoint());
    return {std::move(far), acceptor.accept()};
  }

  // Dials the origin, starts the tunnel task and hands it the client connection.
  RawTunnel prepare(std::optional<UpgradeSender>& sender) {
    auto [client_far, client_near] = socket_pair();
    auto [origin_far, origin_near] = socket_pair();
    client = std::move(client_far);
    origin = std::move(origin_far);
    auto [upgrade_sender, pending] = make_upgrade(runtime.executor());
    hand_over = std::move(client_near);
    sender.emplace(std::move(upgrade_sender));
    return RawTunnel{std::move(pending), std::move(origin_near), "example.com:443", *budget->try_acquire(),
                     events};
  }

  std::future<void> open(std::string early_bytes = {}, std::chrono::steady_clock::duration idle_timeout =
                                                           base::kTunnelLimits.raw_idle_timeout) {
    std::optional<UpgradeSender> sender;
    RawTunnel tunnel = prepare(sender);
    tunnel.idle_timeout = idle_timeout;
    auto done = asio::co_spawn(runtime.strand(), run_raw_tunnel(std::move(tunnel)), asio::use_future);
    sender->complete({make_byte_stream(std::move(*hand_over)), std::move(early_bytes)});
    return done;
  }

  // An interception hand-off on the client side of a prepared tunnel; its origin end is not used.
  std::future<void> start_interception(std::optional<UpgradeSender>& sender, std::string* seen);

  static void finished(std::future<void>& done) { ASSERT_EQ(done.wait_for(10s), std::future_status::ready); }

  std::optional<tcp::socket> hand_over;
};

TEST_F(RawTunnelTest, CarriesLargeTransfersBothWaysByteExact) {
  auto done = open();
  const std::string up = random_bytes(16 << 20, 1), down = random_bytes(12 << 20, 2);
  std::string at_origin, at_client;
  std::thread origin_side([&] {
    std::thread reader([&] { at_origin = read_to_end(origin).first; });
    asio::write(origin, asio::buffer(down));
    origin.shutdown(tcp::socket::shutdown_send);
    reader.join();
  });
  std::thread reader([&] { at_client = read_to_end(client).first; });
  asio::write(client, asio::buffer(up));
  client.shutdown(tcp::socket::shutdown_send);
  reader.join();
  origin_side.join();
  EXPECT_TRUE(at_origin == up);
  EXPECT_TRUE(at_client == down);

  const TunnelClosed closed = events->wait();
  EXPECT_EQ(closed.authority, "example.com:443");
  EXPECT_EQ(closed.totals.client_to_server_bytes, up.size());
  EXPECT_EQ(closed.totals.server_to_client_bytes, down.size());
  finished(done);
  EXPECT_EQ(budget->in_flight(), 0u);
}

// Each direction copies through 64 KiB: every read of the client's side offers that much room,
// so a fast sender's bytes move in a quarter of the system calls an 8 KiB buffer would take.
TEST_F(RawTunnelTest, EachDirectionReadsUpTo64KiBAtOnce) {
  class NotedReads final : public ForwardingStream {
   public:
    NotedReads(ByteStream inner, std::vector<std::size_t>& rooms, std::mutex& mu)
        : ForwardingStream(std::move(inner)), rooms_(rooms), mu_(mu) {}
    void read_some(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
      {
        std::lock_guard lock(mu_);
        rooms_.push_back(buffer.size());
      }
      ForwardingStream::read_some(buffer, std::move(handler));
    }

   private:
    std::vector<std::size_t>& rooms_;
    std::mutex& mu_;
  };
  std::vector<std::size_t> rooms;
  std::mutex mu;
  std::optional<UpgradeSender> sender;
  auto done = asio::co_spawn(runtime.strand(), run_raw_tunnel(prepare(sender)), asio::use_future);
  sender->complete(
      {ByteStream(std::make_unique<NotedReads>(make_byte_stream(std::move(*hand_over)), rooms, mu)), {}});
  const std::string up = random_bytes(1 << 20, 3);
  std::thread reader([&] { EXPECT_TRUE(read_to_end(origin).first == up); });
  asio::write(client, asio::buffer(up));
  client.shutdown(tcp::socket::shutdown_send);
  reader.join();
  origin.close();
  finished(done);
  std::lock_guard lock(mu);
  ASSERT_FALSE(rooms.empty());
  for (auto room : rooms) EXPECT_EQ(room, 64u * 1024);
}

TEST_F(RawTunnelTest, EarlyBytesReachTheOriginFirst) {
  auto done = open("GET / HTTP/1.1\r\n");
  asio::write(client, asio::buffer(std::string_view("Host: a\r\n\r\n")));
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(origin).first, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  origin.close();
  EXPECT_EQ(events->wait().totals.client_to_server_bytes, 27u);
  finished(done);
}

// `closer` sends and half-closes; the other side must see all of it and an end of stream, and its
// answer, sent afterwards, must still reach `closer`.
void expect_half_close_passed_on(tcp::socket& closer, tcp::socket& other) {
  asio::write(closer, asio::buffer(std::string_view("request")));
  closer.shutdown(tcp::socket::shutdown_send);
  auto [request, request_ended] = read_to_end(other);
  EXPECT_EQ(request, "request");
  EXPECT_TRUE(request_ended);
  asio::write(other, asio::buffer(std::string_view("late answer")));
  other.close();
  auto [answer, answer_ended] = read_to_end(closer);
  EXPECT_EQ(answer, "late answer");
  EXPECT_TRUE(answer_ended);
}

TEST_F(RawTunnelTest, AnswerAfterTheClientHalfClosesStillArrives) {
  auto done = open();
  expect_half_close_passed_on(client, origin);
  finished(done);
}

TEST_F(RawTunnelTest, ClientKeepsSendingAfterTheOriginHalfCloses) {
  auto done = open();
  expect_half_close_passed_on(origin, client);
  finished(done);
}

TEST_F(RawTunnelTest, AResetEndsBothDirections) {
  auto done = open();
  asio::write(client, asio::buffer(std::string_view("ping")));
  std::string ping(4, '\0');
  asio::read(origin, asio::buffer(ping));
  origin.set_option(asio::socket_base::linger(true, 0));  // close with RST
  origin.close();
  read_to_end(client);  // the tunnel closes the client's side too, though the client never stopped
  finished(done);
  EXPECT_EQ(log.find(debug, "Server to client copy ended: Connection reset by peer").size(), 1u);
  EXPECT_EQ(budget->in_flight(), 0u);
}

TEST_F(RawTunnelTest, FailedHandOverClosesTheOriginUntouched) {
  std::optional<UpgradeSender> sender;
  RawTunnel tunnel = prepare(sender);
  auto done = asio::co_spawn(runtime.strand(), run_raw_tunnel(std::move(tunnel)), asio::use_future);
  sender.reset();  // the client went away before the 200 was written
  finished(done);
  EXPECT_EQ(log.find(err, "").size(), 1u);  // exactly one error line
  EXPECT_EQ(log.find(err, "Upgrade failed for example.com:443: connection closed before upgrade").size(), 1u);
  auto [bytes, ended] = read_to_end(origin);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(budget->in_flight(), 0u);
}

TEST_F(RawTunnelTest, AbortClosesBothEndsAndGivesTheSlotBack) {
  ProxyTaskRegistry registry(runtime.executor());
  std::optional<UpgradeSender> sender;
  RawTunnel tunnel = prepare(sender);
  std::promise<void> stopped;
  registry.spawn(ProxyTaskKind::BlindTunnel,
                 [](RawTunnel t, std::promise<void>& stopped) -> asio::awaitable<void> {
                   struct OnExit {
                     ~OnExit() { stopped.set_value(); }
                     std::promise<void>& stopped;
                   } on_exit{stopped};
                   co_await run_raw_tunnel(std::move(t));
                 }(std::move(tunnel), stopped));
  sender->complete({make_byte_stream(std::move(*hand_over)), {}});
  asio::write(client, asio::buffer(std::string_view("idle after this")));
  std::string seen(15, '\0');
  asio::read(origin, asio::buffer(seen));  // the tunnel is pumping

  EXPECT_EQ(registry.abort_open_ended(), 1u);
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(budget->in_flight(), 0u);
  EXPECT_TRUE(read_to_end(client).first.empty());
  EXPECT_TRUE(read_to_end(origin).first.empty());
  EXPECT_TRUE(log.find(debug, "copy ended").empty());
}

// Answers one line, then reports a failure, as an interception that broke mid-tunnel would.
class ScriptedInterception final : public InterceptionHandler {
 public:
  explicit ScriptedInterception(std::string* seen) : seen_(seen) {}
  asio::awaitable<std::expected<void, std::string>> handle(const HeaderList& headers,
                                                           UpgradedConnection client, std::string host,
                                                           uint16_t port) override {
    *seen_ = fmt::format("{} {}:{} {}", headers.at(0).second, host, port, client.early_bytes);
    co_await asio::async_write(client.stream, asio::buffer(std::string_view("intercepted")),
                               asio::use_awaitable);
    co_return std::unexpected(std::string("handshake with the client failed"));
  }

 private:
  std::string* seen_;
};

std::future<void> RawTunnelTest::start_interception(std::optional<UpgradeSender>& sender, std::string* seen) {
  RawTunnel raw = prepare(sender);
  InterceptedTunnel tunnel{std::move(raw.client),
                           "example.com",
                           443,
                           {{"host", "example.com:443"}},
                           std::make_unique<ScriptedInterception>(seen),
                           std::move(raw.slot)};
  return asio::co_spawn(runtime.strand(), run_interception_handoff(std::move(tunnel)), asio::use_future);
}

TEST_F(RawTunnelTest, InterceptionHandOffGivesTheConnectionToTheHandler) {
  std::optional<UpgradeSender> sender;
  std::string seen;
  auto done = start_interception(sender, &seen);
  sender->complete({make_byte_stream(std::move(*hand_over)), "\x16\x03\x01"});
  finished(done);
  EXPECT_EQ(seen, "example.com:443 example.com:443 \x16\x03\x01");
  EXPECT_EQ(read_to_end(client).first, "intercepted");
  EXPECT_EQ(log.find(err, "MITM tunnel error for example.com:443: handshake with the client failed").size(),
            1u);
  EXPECT_EQ(budget->in_flight(), 0u);
}

TEST_F(RawTunnelTest, InterceptionHandOffReportsAFailedHandOver) {
  std::optional<UpgradeSender> sender;
  std::string seen;
  auto done = start_interception(sender, &seen);
  sender->fail("client closed the connection");
  finished(done);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(log.find(err, "Upgrade failed for example.com:443: client closed the connection").size(), 1u);
  EXPECT_EQ(budget->in_flight(), 0u);
}

TEST_F(RawTunnelTest, ATunnelWithNoByteEitherWayForItsIdleLimitIsClosed) {
  // Bytes every 100 ms, one way or the other, keep a tunnel with a 1 s limit open past it. The
  // limit leaves a loaded machine most of a second between two bytes.
  auto busy = open({}, 1s);
  for (int i = 0; i < 14; ++i) {
    tcp::socket& from = i % 2 ? origin : client;
    tcp::socket& to = i % 2 ? client : origin;
    asio::write(from, asio::buffer(std::string_view("x")));
    char byte = 0;
    asio::read(to, asio::buffer(&byte, 1));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(busy.wait_for(0s), std::future_status::timeout);
  client.close();
  origin.close();
  finished(busy);
  EXPECT_TRUE(log.find(debug, "without a byte either way").empty());

  const auto started = std::chrono::steady_clock::now();
  auto silent = open({}, 1s);
  EXPECT_TRUE(read_to_end(client).first.empty());
  EXPECT_TRUE(read_to_end(origin).first.empty());
  finished(silent);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(log.find(debug, "Tunnel closed after 1s without a byte either way").size(), 1u);
  EXPECT_EQ(budget->in_flight(), 0u);
}

// Accepts connections and echoes what they send; a connection the proxy closes is closed here too.
class EchoListener {
 public:
  EchoListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoListener() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      echo(std::make_shared<tcp::socket>(std::move(socket)), std::make_shared<std::array<char, 4096>>());
      accept();
    });
  }
  static void echo(std::shared_ptr<tcp::socket> socket, std::shared_ptr<std::array<char, 4096>> buf) {
    socket->async_read_some(asio::buffer(*buf), [socket, buf](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      asio::async_write(*socket, asio::buffer(buf->data(), n),
                        [socket, buf](boost::system::error_code ec, std::size_t) {
                          if (!ec) echo(socket, buf);
                        });
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A CONNECT from `from` through the proxy; the answer's status line.
std::string connect_from(tcp::socket& socket, const asio::ip::address& from, const tcp::endpoint& proxy,
                         std::uint16_t port) {
  socket.open(tcp::v4());
  socket.bind({from, 0});
  socket.connect(proxy);
  asio::write(socket, asio::buffer(fmt::format(
                          "CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", port)));
  std::string head;
  asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
  return head.substr(0, head.find("\r\n"));
}

// Whether the proxy has closed its end of `socket` (nothing is ever sent on these).
bool closed_by_proxy(tcp::socket& socket) {
  char byte;
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Through the proxy: a raw tunnel that carries nothing either way for the idle limit (15 minutes
// unless a test shortens it) is closed at both ends; one that keeps moving bytes is not.
TEST(RawTunnelThroughProxyTest, ASilentTunnelIsClosedAtTheIdleLimitAndABusyOneStays) {
  test::RunningProxy proxy;
  EXPECT_EQ(machinery(proxy.state()).raw_idle_timeout.load(), std::chrono::seconds(900));
  machinery(proxy.state()).raw_idle_timeout = 300ms;
  EchoListener origin;
  asio::io_context io;
  const auto local = asio::ip::make_address("127.0.0.1");
  tcp::socket silent(io);
  tcp::socket busy(io);
  ASSERT_EQ(connect_from(silent, local, proxy.endpoint(), origin.port()), "HTTP/1.1 200 OK");
  ASSERT_EQ(connect_from(busy, local, proxy.endpoint(), origin.port()), "HTTP/1.1 200 OK");
  // A byte through each, then only the busy one keeps talking, every 50 ms, until the silent one
  // is closed: a tunnel left open for good fails here instead of hanging.
  // The idle clock starts at the proxy's last sight of the silent tunnel's byte, after this.
  const auto started = std::chrono::steady_clock::now();
  for (tcp::socket* socket : {&silent, &busy}) {
    asio::write(*socket, asio::buffer(std::string_view("x")));
    char byte = 0;
    asio::read(*socket, asio::buffer(&byte, 1));
  }
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - started < 20s) {
    asio::write(busy, asio::buffer(std::string_view("y")));
    char byte = 0;
    asio::read(busy, asio::buffer(&byte, 1));
    std::this_thread::sleep_for(50ms);
    closed = closed_by_proxy(silent);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(closed_by_proxy(busy));
  asio::write(busy, asio::buffer(std::string_view("z")));
  char byte = 0;
  asio::read(busy, asio::buffer(&byte, 1));
  EXPECT_EQ(byte, 'z');
}

TEST(TunnelBudgetTest, ThousandsOfSilentTunnelsFromOneAddressLeaveAnotherAddressServed) {
  test::RunningProxy proxy;
  constexpr std::size_t kCapacity = 16;
  auto budget = TunnelBudget::with_capacity(kCapacity);
  machinery(proxy.state()).tunnel_budget = budget;
  EchoListener origin;
  asio::io_context io;
  const auto local = asio::ip::make_address("127.0.0.1");
  std::deque<tcp::socket> open_tunnels;
  std::size_t refused = 0;
  for (int i = 0; i < 5000; ++i) {
    tcp::socket socket(io);
    const std::string status = connect_from(socket, local, proxy.endpoint(), origin.port());
    if (status == "HTTP/1.1 200 OK")
      open_tunnels.push_back(std::move(socket));
    else
      ++refused;
    // The client lets go of what the proxy has closed, so it holds a few dozen sockets, not 5,000.
    if (i % 64 == 63) std::erase_if(open_tunnels, [](tcp::socket& s) { return closed_by_proxy(s); });
  }
  EXPECT_EQ(refused, 0u);
  EXPECT_GE(budget->evictions(), 5000u - kCapacity);

  tcp::socket other(io);
  ASSERT_EQ(connect_from(other, asio::ip::make_address("127.0.0.2"), proxy.endpoint(), origin.port()),
            "HTTP/1.1 200 OK");
  asio::write(other, asio::buffer(std::string_view("through")));
  std::string echoed(7, '\0');
  asio::read(other, asio::buffer(echoed));
  EXPECT_EQ(echoed, "through");
  // The newcomers closed the silent ones; the busy tunnel from the other address was never chosen.
  for (int i = 0; i < 200; ++i) {
    std::erase_if(open_tunnels, [](tcp::socket& s) { return closed_by_proxy(s); });
    if (open_tunnels.size() < kCapacity) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(open_tunnels.size(), kCapacity);
}

}  // namespace
}  // namespace corvane::proxy
