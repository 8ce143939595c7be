// The proxy's listener: binding, byte-exact service until shutdown, connections on their own loops,
// stopping and draining, the per-peer cap, and back-off on failed accepts.
#include "proxy/server/server.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/io_workers.h"
#include "base/limits.h"
#include "proxy/test_support.h"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using test::LogCapture;
using test::Runtime;

// Echoes every byte until the client closes or the run ends; remembers what it was handed.
class EchoHandler final : public ConnectionHandler {
 public:
  std::optional<error::ProxyError> start_error;

  asio::awaitable<std::expected<void, error::ProxyError>> start_run() override {
    if (start_error) co_return std::unexpected(*start_error);
    co_return std::expected<void, error::ProxyError>{};
  }

  asio::awaitable<void> serve(AcceptedConnection connection) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tokens_.push_back(connection.cancel);
      peers_.push_back(connection.peer);
      threads_.push_back(std::this_thread::get_id());
    }
    co_await (echo(connection.socket) || wait_cancelled(connection.cancel));
    { PeerConnectionPermit given_back = std::move(connection.permit); }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++ended_;
    }
    cv_.notify_all();
  }

  bool wait_ended(std::size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ended_ >= count; });
  }
  std::vector<CancellationToken> tokens() {
    std::lock_guard<std::mutex> lock(mu_);
    return tokens_;
  }
  std::vector<tcp::endpoint> peers() {
    std::lock_guard<std::mutex> lock(mu_);
    return peers_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  static asio::awaitable<void> echo(tcp::socket& socket) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                                       asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CancellationToken> tokens_;
  std::vector<tcp::endpoint> peers_;
  std::vector<std::thread::id> threads_;
  std::size_t ended_ = 0;
};

// A real listening socket whose next accepts fail with injected errors first.
class FaultyAcceptor final : public Acceptor {
 public:
  FaultyAcceptor(std::unique_ptr<Acceptor> real, std::vector<boost::system::error_code> failures)
      : real_(std::move(real)), failures_(failures.begin(), failures.end()) {}

  asio::awaitable<std::expected<AcceptedSocket, boost::system::error_code>> accept() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::chrono::steady_clock::now());
      if (!failures_.empty()) {
        const auto failure = failures_.front();
        failures_.pop_front();
        co_return std::unexpected(failure);
      }
    }
    co_return co_await real_->accept();
  }
  std::expected<tcp::endpoint, boost::system::error_code> local_endpoint() const override {
    return real_->local_endpoint();
  }
  void close() override { real_->close(); }

  std::vector<std::chrono::steady_clock::time_point> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::unique_ptr<Acceptor> real_;
  std::mutex mu_;
  std::deque<boost::system::error_code> failures_;
  std::vector<std::chrono::steady_clock::time_point> calls_;
};

boost::system::error_code os_error(int code) {
  return {code, boost::system::system_category()};
}

class ProxyServerTest : public ::testing::Test {
 protected:
  Runtime runtime;
  LogCapture log;
  asio::io_context client_io;
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  ProxyTaskRegistry registry{runtime.executor()};
  std::shared_ptr<TunnelBudget> budget = TunnelBudget::with_capacity(64);
  std::atomic<bool> running{true};
  base::ManualClock clock;
  ShutdownSender shutdown;
  tcp::endpoint address;
  std::future<std::expected<void, error::ProxyError>> run;
  std::function<asio::any_io_executor()> placement;  // empty: connections run on the runtime

  ProxyServer make_server(bool allow_lan = false) {
    return ProxyServer::with_shutdown(
        0, allow_lan,
        {runtime.executor(), registry, budget, handler, [this] { return running.load(); }, &clock, placement},
        shutdown);
  }

  // Binds on 127.0.0.1 with a system-chosen port and starts a run; `wrap` may put a seam around
  // the real listener.
  void start(std::function<std::unique_ptr<Acceptor>(std::unique_ptr<Acceptor>)> wrap = nullptr) {
    ProxyServer server = make_server();
    auto listener = server.bind();
    ASSERT_TRUE(listener) << listener.error().message();
    address = *(*listener)->local_endpoint();
    std::unique_ptr<Acceptor> acceptor = wrap ? wrap(std::move(*listener)) : std::move(*listener);
    auto receiver = server.subscribe_shutdown();
    run = asio::co_spawn(asio::make_strand(runtime.io()),
                         ProxyServer::run_with_listener_until_shutdown(std::move(server), std::move(acceptor),
                                                                       std::move(receiver)),
                         asio::use_future);
  }

  std::expected<void, error::ProxyError> stop() {
    shutdown.send();
    EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
    return run.get();
  }

  tcp::socket connect() { return test::connect_blocking(client_io, address); }

  // True when the proxy echoed the probe, i.e. it admitted the connection.
  static bool echoes(tcp::socket& socket, const std::string& probe = "x") {
    asio::write(socket, asio::buffer(probe));
    std::string back(probe.size(), '\0');
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(back), ec);
    return !ec && back == probe;
  }

  // True when the proxy closed the connection without writing anything.
  static bool closed_silently(tcp::socket& socket) {
    auto [bytes, clean] = test::read_to_end(socket);
    return bytes.empty();
  }
};

TEST_F(ProxyServerTest, ListensOnLoopbackOrEveryInterface) {
  EXPECT_EQ(make_server(false).address(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(make_server(true).address(), tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));

  auto listener = make_server(true).bind();
  ASSERT_TRUE(listener);
  const auto bound = *(*listener)->local_endpoint();
  EXPECT_NE(bound.port(), 0);
  EXPECT_EQ(log.find(info, fmt::format("Proxy server bound to 0.0.0.0:{}", bound.port())).size(), 1u);
}

TEST_F(ProxyServerTest, BindOnATakenPortReturnsTheSocketError) {
  auto first = bind_tcp_acceptor(runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(first);
  const uint16_t taken = (*first)->local_endpoint()->port();
  auto second =
      ProxyServer::with_shutdown(
          taken, false, {runtime.executor(), registry, budget, handler, [] { return true; }}, shutdown)
          .bind();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), boost::system::errc::address_in_use);
  EXPECT_TRUE(log.find(info, "Proxy server bound").empty());
}

TEST_F(ProxyServerTest, ServesConnectionsByteExactUntilShutdown) {
  start();
  ASSERT_TRUE(log.wait_for(info, fmt::format("Proxy server listening on 127.0.0.1:{}", address.port())));
  tcp::socket client = connect();

  std::string payload(1 << 20, '\0');
  std::mt19937 bytes(7);
  for (char& c : payload) c = static_cast<char>(bytes());
  std::thread writer([&] { asio::write(client, asio::buffer(payload)); });
  std::string echoed(payload.size(), '\0');
  asio::read(client, asio::buffer(echoed));
  writer.join();
  EXPECT_EQ(echoed, payload);
  EXPECT_EQ(registry.count(ProxyTaskKind::Connection), 1u);
  ASSERT_EQ(handler->peers().size(), 1u);
  EXPECT_EQ(handler->peers()[0], client.local_endpoint());

  // IPv4 only: a client on ::1 is refused by the system.
  tcp::socket v6(client_io);
  boost::system::error_code ec;
  v6.connect(tcp::endpoint(asio::ip::address_v6::loopback(), address.port()), ec);
  EXPECT_TRUE(ec);

  EXPECT_TRUE(stop());
  EXPECT_EQ(log.find(info, "Proxy server shutting down").size(), 1u);
  for (const auto& token : handler->tokens()) EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(handler->wait_ended(1));  // the connection reacted to its token
  tcp::socket late(client_io);
  late.connect(address, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(ProxyServerTest, PlacedConnectionsRunOnTheirOwnLoopsAndStillServeAndStop) {
  base::IoWorkers loops(2);
  std::vector<std::thread::id> loop_threads;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    std::promise<std::thread::id> id;
    asio::post(loops.at(i), [&id] { id.set_value(std::this_thread::get_id()); });
    loop_threads.push_back(id.get_future().get());
  }
  placement = [&loops] { return loops.next(); };
  start();
  tcp::socket first = connect();
  tcp::socket second = connect();
  EXPECT_TRUE(echoes(first, "one"));
  EXPECT_TRUE(echoes(second, std::string(4096, 'z')));
  // Handed out in turn: one connection on each loop, none on the runtime's threads. The two may
  // start serving in either order.
  const auto served = handler->threads();
  EXPECT_EQ(std::set<std::thread::id>(served.begin(), served.end()),
            std::set<std::thread::id>(loop_threads.begin(), loop_threads.end()));
  EXPECT_EQ(served.size(), 2u);
  EXPECT_EQ(registry.count(ProxyTaskKind::Connection), 2u);
  EXPECT_TRUE(stop());
  EXPECT_TRUE(handler->wait_ended(2));
}

TEST_F(ProxyServerTest, StopCancelsConnectionsThenDrainsThem) {
  start();
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(echoes(clients.back()));
  }
  running = false;
  EXPECT_TRUE(stop());
  // Each connection ends on its cancelled token: nothing is left to force.
  EXPECT_TRUE(runtime.run(drain_then_abort(registry, 10s)));
  EXPECT_TRUE(log.find(warn, "Proxy drain timed out").empty());
  for (auto& client : clients) EXPECT_TRUE(closed_silently(client));
}

TEST_F(ProxyServerTest, AbortedRunStillClosesThePortAndCancelsConnections) {
  ProxyServer server = make_server();
  auto listener = server.bind();
  ASSERT_TRUE(listener);
  address = *(*listener)->local_endpoint();
  auto receiver = server.subscribe_shutdown();
  auto strand = asio::make_strand(runtime.io());
  asio::cancellation_signal abort;
  auto aborted = asio::co_spawn(strand,
                                ProxyServer::run_with_listener_until_shutdown(
                                    std::move(server), std::move(*listener), std::move(receiver)),
                                asio::bind_cancellation_slot(abort.slot(), asio::use_future));
  tcp::socket client = connect();
  ASSERT_TRUE(echoes(client));

  asio::post(strand, [&] { abort.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(aborted.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(aborted.get(), boost::system::system_error);
  EXPECT_TRUE(log.find(info, "Proxy server shutting down").empty());  // an abort is not a stop signal
  for (const auto& token : handler->tokens()) EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(closed_silently(client));
  tcp::socket late(client_io);
  boost::system::error_code ec;
  late.connect(address, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(ProxyServerTest, CapsConnectionsPerPeerWithAThrottledWarning) {
  start();
  std::vector<tcp::socket> held;
  for (std::size_t i = 0; i < base::kClientLimits.max_per_address_connection_count; ++i) {
    held.push_back(connect());
    ASSERT_TRUE(echoes(held.back())) << i;
  }

  tcp::socket refused = connect();
  EXPECT_TRUE(closed_silently(refused));
  const std::string peer = endpoint_text(refused.local_endpoint());
  ASSERT_TRUE(
      log.wait_for(warn, fmt::format("Rejecting connection from {}: per-peer cap of 256 reached", peer)));
  EXPECT_EQ(log.find(warn, "Rejecting connection from").back(),
            fmt::format("Rejecting connection from {}: per-peer cap of 256 reached", peer));

  tcp::socket silent = connect();
  EXPECT_TRUE(closed_silently(silent));
  clock.advance(ProxyServer::kWarningInterval);
  tcp::socket noted = connect();
  EXPECT_TRUE(closed_silently(noted));
  ASSERT_TRUE(log.wait_for(warn, "Rejecting connection from", 2));
  EXPECT_EQ(log.find(warn, "Rejecting connection from").back(),
            fmt::format("Rejecting connection from {}: per-peer cap of 256 reached (1 similar suppressed)",
                        endpoint_text(noted.local_endpoint())));

  // Existing connections are untouched; when one ends, the peer may connect again.
  EXPECT_TRUE(echoes(held.front(), "still here"));
  held.back().close();
  ASSERT_TRUE(handler->wait_ended(1));
  tcp::socket again = connect();
  EXPECT_TRUE(echoes(again));
  EXPECT_TRUE(stop());
}

TEST_F(ProxyServerTest, RefusesConnectionsOnceAStopIsUnderWay) {
  start();
  running = false;
  tcp::socket client = connect();
  EXPECT_TRUE(closed_silently(client));
  EXPECT_TRUE(log.wait_for(info, fmt::format("Server stopping, rejecting new connection from {}",
                                             endpoint_text(client.local_endpoint()))));
  EXPECT_TRUE(registry.is_empty());
  EXPECT_TRUE(stop());
}

TEST_F(ProxyServerTest, BacksOffOnAcceptFailuresByClass) {
  FaultyAcceptor* faulty = nullptr;
  auto slot = budget->try_acquire();
  start([&](std::unique_ptr<Acceptor> real) {
    auto wrapped = std::make_unique<FaultyAcceptor>(
        std::move(real), std::vector{os_error(EMFILE), os_error(EMFILE), os_error(ECONNABORTED),
                                     os_error(ECONNRESET), os_error(ECONNRESET)});
    faulty = wrapped.get();
    return wrapped;
  });
  tcp::socket client = connect();
  EXPECT_TRUE(echoes(client));  // the loop survived every failure

  const auto warned = log.find(warn, "Out of file descriptors");
  ASSERT_EQ(warned.size(), 1u);  // the second exhaustion within 10 s writes nothing
  EXPECT_EQ(warned[0],
            "Out of file descriptors or buffers while accepting (Too many open files); backing off for "
            "100ms. 1 tunnel(s) of 64 in use");
  EXPECT_EQ(log.find(debug, "Accept failed transiently: Software caused connection abort").size(), 1u);
  EXPECT_EQ(log.find(err, "Failed to accept connection: Connection reset by peer").size(), 2u);

  const auto calls = faulty->calls();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_GE(calls[1] - calls[0], ProxyServer::kAcceptBackoff);  // after each EMFILE
  EXPECT_GE(calls[2] - calls[1], ProxyServer::kAcceptBackoff);
  EXPECT_GE(calls[4] - calls[3], ProxyServer::kAcceptBackoff);  // after each ECONNRESET
  EXPECT_GE(calls[5] - calls[4], ProxyServer::kAcceptBackoff);
  EXPECT_TRUE(stop());
}

TEST_F(ProxyServerTest, RunThatCannotStartEndsWithItsErrorAndClosesThePort) {
  handler->start_error = error::ProxyError::certificate_error("cannot create certs folder");
  ProxyServer server = make_server();
  auto listener = server.bind();
  ASSERT_TRUE(listener);
  address = *(*listener)->local_endpoint();
  std::promise<void> ended;
  auto receiver = server.subscribe_shutdown();
  asio::co_spawn(runtime.io(),
                 run_listener_task(std::move(server), std::move(*listener), std::move(receiver),
                                   [&] { ended.set_value(); }),
                 asio::detached);
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log.find(err, "Proxy server error: Certificate error: cannot create certs folder").size(), 1u);
  tcp::socket client(client_io);
  boost::system::error_code ec;
  client.connect(address, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(AcceptFailureClass, ByErrorKind) {
  const std::pair<int, AcceptFailure> cases[] = {
      {ECONNABORTED, AcceptFailure::Transient},   {EAGAIN, AcceptFailure::Transient},
      {EWOULDBLOCK, AcceptFailure::Transient},    {EINTR, AcceptFailure::Transient},
      {ENOMEM, AcceptFailure::ResourceExhausted}, {ENFILE, AcceptFailure::ResourceExhausted},
      {EMFILE, AcceptFailure::ResourceExhausted}, {ENOBUFS, AcceptFailure::ResourceExhausted},
      {ECONNRESET, AcceptFailure::Other},         {EPERM, AcceptFailure::Other},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(classify_accept_failure(os_error(code)), kind) << code;
  EXPECT_EQ(classify_accept_failure(asio::error::connection_aborted), AcceptFailure::Transient);
}

TEST(CanonicalPeerIp, UnmapsOnlyIpv4MappedAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"::1", "::1"},
      {"::c0a8:114", "::c0a8:114"},  // IPv4-compatible stays IPv6
      {"10.1.2.3", "10.1.2.3"},
      {"fe80::1%1", "fe80::1"},  // scope dropped
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(canonical_peer_ip(tcp::endpoint(asio::ip::make_address(in), 5000)), asio::ip::make_address(out))
        << in;
}

TEST(EndpointText, AddressAndPortAsLogLinesAndRecordsShowThem) {
  const std::pair<tcp::endpoint, std::string_view> cases[] = {
      {{asio::ip::make_address("127.0.0.1"), 80}, "127.0.0.1:80"},
      {{asio::ip::make_address("0.0.0.0"), 0}, "0.0.0.0:0"},
      {{asio::ip::make_address("255.255.255.255"), 65535}, "255.255.255.255:65535"},
      {{asio::ip::make_address("10.0.200.7"), 8080}, "10.0.200.7:8080"},
      {{asio::ip::make_address("::1"), 443}, "[::1]:443"},
      {{asio::ip::make_address("::ffff:192.168.1.20"), 1}, "[::ffff:192.168.1.20]:1"},
  };
  for (const auto& [endpoint, text] : cases) EXPECT_EQ(endpoint_text(endpoint), text);
}

}  // namespace
}  // namespace corvane::proxy
