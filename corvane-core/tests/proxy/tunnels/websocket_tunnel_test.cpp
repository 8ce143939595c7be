// WebSocket tunnels with frame capture: the tunnel task over socket pairs with a real application
// state, then a client and origin of ours through the real proxy on 127.0.0.1, plain and
// intercepted (HTTP/1.1 Upgrade and HTTP/2 extended CONNECT), with and without permessage-deflate
// context takeover.
#include "proxy/tunnels/websocket_tunnel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "certs/manager.h"
#include "certs/test_ca_support.h"
#include "proxy/echo_origin.h"
#include "proxy/mitm/handler.h"
#include "proxy/mitm/test_clients.h"
#include "proxy/running_proxy.h"
#include "proxy/server/machinery.h"
#include "proxy/test_ca_upstream.h"
#include "proxy/tunnels/websocket_frames.h"
#include "proxy/tunnels/websocket_test_frames.h"
#include "state/hosts/ssl_hosts.h"
#include "state/traffic/traffic_store.h"
#include "support/eventually.h"

namespace corvane::proxy {
namespace websocket_through_proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using models::WebSocketDirection;
using models::WebSocketFrame;
using models::WebSocketOpcode;
using test::ws::frame;
using test::ws::MessageDeflater;
using namespace std::chrono_literals;

using corvane::testing::eventually;

models::Bytes ws_bytes(std::string_view s) {
  return models::Bytes(s.begin(), s.end());
}

std::vector<WebSocketFrame> of_direction(const std::vector<WebSocketFrame>& frames, WebSocketDirection d) {
  std::vector<WebSocketFrame> out;
  for (const auto& f : frames)
    if (f.direction == d) out.push_back(f);
  return out;
}

// The tunnel task between socket pairs, recording into a state of its own.
class WebSocketTunnelTaskTest : public ::testing::Test {
 protected:
  WebSocketTunnelTaskTest() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("corvane-ws-tunnel-{}-{}", ::getpid(), ++counter);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    state::AppStateOptions options;
    options.executor = runtime_.executor();
    state_ = state::AppState::create(dir_, options);
    models::HttpRequest request;
    request.id = "1";
    request.method = "GET";
    request.url = "http://127.0.0.1/ws";
    state_->traffic().emit_request_with_tools(request, {}, {});
  }
  ~WebSocketTunnelTaskTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::pair<tcp::socket, tcp::socket> socket_pair() {
    tcp::acceptor acceptor(runtime_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket far(test_io_);
    far.connect(acceptor.local_endpoint());
    return {std::move(far), acceptor.accept()};
  }

  std::vector<WebSocketFrame> frames() { return state_->traffic().get_websocket_frames("1"); }

  // The tunnel task of request 1, without permessage-deflate.
  std::future<void> start(PendingUpgrade client, PendingUpgrade origin) {
    upgrade_tunnel::UpgradeTunnel tunnel{"1", std::move(client), std::move(origin), *budget_->try_acquire()};
    return asio::co_spawn(runtime_.strand(),
                          websocket_tunnel::run_websocket_tunnel(state_, std::move(tunnel), std::nullopt),
                          asio::use_future);
  }

  test::Runtime runtime_;
  test::LogCapture log_;
  asio::io_context test_io_;
  std::filesystem::path dir_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<TunnelBudget> budget_ = TunnelBudget::with_capacity(1);
};

TEST_F(WebSocketTunnelTaskTest, AnOversizedFramePassesIntactAndStopsCaptureForItsDirectionOnly) {
  auto [client, client_near] = socket_pair();
  auto [origin, origin_near] = socket_pair();
  auto [client_sender, client_pending] = make_upgrade(runtime_.executor());
  auto [origin_sender, origin_pending] = make_upgrade(runtime_.executor());
  auto done = start(std::move(client_pending), std::move(origin_pending));
  // A frame the client sent behind its request head is captured like any other.
  client_sender.complete({make_byte_stream(std::move(client_near)), frame(0x1, "early", {.masked = true})});
  origin_sender.complete({make_byte_stream(std::move(origin_near)), ""});

  std::string big_payload(websocket_tunnel::kFramePayloadCap + 1, '\0');
  for (std::size_t i = 0; i < big_payload.size(); i += 4093) big_payload[i] = static_cast<char>(i);
  const std::string big = frame(0x2, big_payload, {.masked = true});
  const std::string expected_up = frame(0x1, "early", {.masked = true}) + big + frame(0x1, "unseen");
  std::thread writer([&] { asio::write(client, asio::buffer(big + frame(0x1, "unseen"))); });
  std::string got(expected_up.size(), '\0');
  asio::read(origin, asio::buffer(got));
  writer.join();
  EXPECT_TRUE(got == expected_up);  // not EXPECT_EQ: a failure would print 16 MiB
  asio::write(origin, asio::buffer(frame(0x1, "down")));
  std::string down(6, '\0');
  asio::read(client, asio::buffer(down));
  EXPECT_EQ(down, frame(0x1, "down"));

  ASSERT_TRUE(eventually([&] { return frames().size() == 2; }));
  const auto recorded = frames();
  EXPECT_EQ(recorded[0].direction, WebSocketDirection::ClientToServer);
  EXPECT_EQ(recorded[0].payload, ws_bytes("early"));
  EXPECT_EQ(recorded[1].direction, WebSocketDirection::ServerToClient);
  EXPECT_EQ(recorded[1].payload, ws_bytes("down"));
  EXPECT_EQ(recorded[1].seq, 1u);
  EXPECT_EQ(
      log_.find(spdlog::level::debug, "parser disabled"),
      std::vector<std::string>{"WebSocket tunnel 1 (client→upstream) parser disabled: frame exceeds parser "
                               "size cap; falling back to raw forwarding"});

  client.shutdown(tcp::socket::shutdown_send);
  origin.shutdown(tcp::socket::shutdown_send);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const std::string closed =
      fmt::format("WebSocket tunnel for request 1 closed (up={} bytes, down=6 bytes)", expected_up.size());
  EXPECT_TRUE(log_.contains(spdlog::level::debug, closed));
  auto details = state_->traffic().get_request_details("1");
  ASSERT_TRUE(details && details->meta.tunnel_stats);
  EXPECT_EQ(details->meta.tunnel_stats->bytes_upstream, expected_up.size());
  EXPECT_EQ(details->meta.tunnel_stats->bytes_downstream, 6u);
  EXPECT_EQ(budget_->in_flight(), 0u);
}

TEST_F(WebSocketTunnelTaskTest, AFailedHandOverLogsTheWebSocketLineAndRecordsNothing) {
  auto [client_sender, client_pending] = make_upgrade(runtime_.executor());
  auto [origin_sender, origin_pending] = make_upgrade(runtime_.executor());
  auto done = start(std::move(client_pending), std::move(origin_pending));
  client_sender.fail("client went away");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(
      log_.contains(spdlog::level::debug, "WebSocket upgrade failed for request 1: client went away"));
  auto details = state_->traffic().get_request_details("1");
  ASSERT_TRUE(details);
  EXPECT_FALSE(details->meta.tunnel_stats);
  EXPECT_EQ(budget_->in_flight(), 0u);
}

// One WebSocket client connection through the proxy, whatever carries it.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual void write(const std::string& bytes) = 0;
  virtual std::string read_exactly(std::size_t n) = 0;
  // Ends the client's sending as its carrier does: a TCP half-close, close_notify, END_STREAM.
  virtual void finish() = 0;
  // Waits (10 s at most) for the proxy to end its sending; false when it did not.
  virtual bool ended_by_proxy() = 0;
};

class PlainConnection final : public WsConnection {
 public:
  PlainConnection(tcp::socket socket, std::string head_end)
      : socket_(std::move(socket)), buffer_(std::move(head_end)) {}
  void write(const std::string& bytes) override { asio::write(socket_, asio::buffer(bytes)); }
  std::string read_exactly(std::size_t n) override {
    if (buffer_.size() < n)
      asio::read(socket_, asio::dynamic_buffer(buffer_), asio::transfer_exactly(n - buffer_.size()));
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  void finish() override { socket_.shutdown(tcp::socket::shutdown_send); }
  bool ended_by_proxy() override {
    const auto until = std::chrono::steady_clock::now() + 10s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      if (::recv(socket_.native_handle(), buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }
  tcp::socket& socket() { return socket_; }

 private:
  tcp::socket socket_;
  std::string buffer_;
};

class TlsConnection final : public WsConnection {
 public:
  TlsConnection(std::unique_ptr<corvane::testing::TlsClient> tls, std::string after_head)
      : tls_(std::move(tls)), buffer_(std::move(after_head)) {}
  void write(const std::string& bytes) override { tls_->write(bytes); }
  void finish() override {
    boost::system::error_code ignored;
    tls_->stream().shutdown(ignored);
  }
  bool ended_by_proxy() override {
    while (!tls_->read_some().empty()) {
    }
    return tls_->last_error != asio::error::would_block && tls_->last_error != asio::error::try_again;
  }
  std::string read_exactly(std::size_t n) override {
    while (buffer_.size() < n) {
      auto more = tls_->read_some();
      if (more.empty()) break;
      buffer_ += more;
    }
    std::string out = buffer_.substr(0, std::min(n, buffer_.size()));
    buffer_.erase(0, out.size());
    return out;
  }

 private:
  std::unique_ptr<corvane::testing::TlsClient> tls_;
  std::string buffer_;
};

class H2Connection final : public WsConnection {
 public:
  H2Connection(std::unique_ptr<corvane::testing::H2Client> client, std::int32_t id)
      : client_(std::move(client)), id_(id) {}
  void write(const std::string& bytes) override { client_->send(id_, bytes); }
  void finish() override {
    client_->send(id_, "", true);
    auto& st = client_->stream(id_);
    client_->pump_until([&] { return st.closed; });
  }
  bool ended_by_proxy() override {
    auto& st = client_->stream(id_);
    return client_->pump_until([&] { return st.ended || st.closed; });
  }
  std::string read_exactly(std::size_t n) override {
    auto& st = client_->stream(id_);
    client_->pump_until([&] { return st.body.size() >= n || st.closed; });
    std::string out = st.body.substr(0, std::min(n, st.body.size()));
    st.body.erase(0, out.size());
    return out;
  }

 private:
  std::unique_ptr<corvane::testing::H2Client> client_;
  std::int32_t id_;
};

// A local port whose connections reach the proxy through a CONNECT to `target`, so a TLS client of
// ours that knows nothing of proxies talks to the intercepted tunnel.
class ConnectRelay {
 public:
  ConnectRelay(tcp::endpoint proxy, std::uint16_t target)
      : proxy_(proxy), target_(target), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket client(io_);
        acceptor_.accept(client, ec);
        if (ec || stopping_) return;
        tcp::socket upstream(io_);
        upstream.connect(proxy_);
        asio::write(upstream, asio::buffer(fmt::format(
                                  "CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target_)));
        std::string head;
        asio::read_until(upstream, asio::dynamic_buffer(head), "\r\n\r\n");
        if (!head.starts_with("HTTP/1.1 200")) return;
        auto pair =
            std::make_shared<std::pair<tcp::socket, tcp::socket>>(std::move(client), std::move(upstream));
        copies_.emplace_back([pair] { copy(pair->first, pair->second); });
        copies_.emplace_back([pair] { copy(pair->second, pair->first); });
      }
    });
  }
  ~ConnectRelay() {
    // A blocking accept wakes only for a connection.
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    for (auto& t : copies_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static void copy(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = from.read_some(asio::buffer(buf), ec);
      if (n > 0) asio::write(to, asio::buffer(buf, n), ec);
      if (ec) {
        to.shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
    }
  }

  tcp::endpoint proxy_;
  std::uint16_t target_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> copies_;
};

enum class Carrier { Plain, TlsHttp1, TlsHttp2 };

const char* carrier_name(Carrier c) {
  return c == Carrier::Plain      ? "plain"
         : c == Carrier::TlsHttp1 ? "intercepted HTTP/1.1"
                                  : "intercepted HTTP/2";
}

class WebSocketThroughProxyTest : public ::testing::Test {
 protected:
  WebSocketThroughProxyTest()
      : proxy_(nullptr, [this](const std::shared_ptr<const ProxyServices>& services) {
          // The origins' certificates come from the test CA, which only these connections trust.
          return testing::engine_interception(services, ca_.pem());
        }) {
    models::SslHost entry;
    entry.id = "local";
    entry.host = "127.0.0.1";
    entry.enabled = true;
    EXPECT_TRUE(proxy_.state().ssl_hosts().add(entry));
    std::ifstream in(certs::manager::ca_cert_file(proxy_.data_dir()));
    proxy_ca_pem_.assign(std::istreambuf_iterator<char>(in), {});
  }

  // Opens a WebSocket to an echo origin of ours, offering `extensions` when not empty; the proxy's
  // answer head (status line and headers) goes to `answer`.
  // `before_upgrade` runs once the connection (and an intercepted tunnel) is up, before the upgrade
  // request is sent.
  std::unique_ptr<WsConnection> open(Carrier carrier, std::uint16_t origin_port,
                                     const std::string& extensions, int* status,
                                     const std::function<void()>& before_upgrade = {}) {
    const std::string ext_line =
        extensions.empty() ? "" : fmt::format("Sec-WebSocket-Extensions: {}\r\n", extensions);
    const std::string upgrade_headers = fmt::format(
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n{}\r\n",
        ext_line);
    if (carrier == Carrier::Plain) {
      auto socket = proxy_.connect();
      if (before_upgrade) before_upgrade();
      asio::write(socket, asio::buffer(fmt::format(
                              "GET http://127.0.0.1:{0}/ws HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n{1}",
                              origin_port, upgrade_headers)));
      std::string buffer;
      const std::size_t end = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n");
      *status = std::stoi(buffer.substr(9, 3));
      return std::make_unique<PlainConnection>(std::move(socket), buffer.substr(end));
    }
    relays_.push_back(std::make_unique<ConnectRelay>(proxy_.endpoint(), origin_port));
    if (carrier == Carrier::TlsHttp1) {
      auto tls = std::make_unique<corvane::testing::TlsClient>(relays_.back()->port(), proxy_ca_pem_,
                                                               corvane::testing::kAlpnHttp11);
      if (before_upgrade) before_upgrade();
      tls->write(fmt::format("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}", origin_port, upgrade_headers));
      boost::system::error_code ec;
      std::string head;
      asio::read_until(tls->stream(), asio::dynamic_buffer(head), "\r\n\r\n", ec);
      *status = head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
      const std::size_t end = head.find("\r\n\r\n");
      return std::make_unique<TlsConnection>(std::move(tls),
                                             end == std::string::npos ? "" : head.substr(end + 4));
    }
    auto h2 = std::make_unique<corvane::testing::H2Client>(relays_.back()->port(), proxy_ca_pem_);
    if (before_upgrade) before_upgrade();
    std::vector<std::pair<std::string, std::string>> headers = {{"sec-websocket-version", "13"}};
    if (!extensions.empty()) headers.emplace_back("sec-websocket-extensions", extensions);
    const auto id = h2->submit("CONNECT", "/ws", headers, std::string("websocket"), true);
    auto& st = h2->stream(id);
    h2->pump_until([&] { return st.status != 0 || st.closed; });
    *status = st.status;
    return std::make_unique<H2Connection>(std::move(h2), id);
  }

  // The recorded exchange whose URL ends with /ws.
  std::optional<std::string> ws_request_id() {
    for (const auto& summary : proxy_.state().traffic().get_all_summaries())
      if (summary.url.ends_with("/ws")) return summary.id;
    return std::nullopt;
  }

  corvane::testing::TestCa ca_;
  corvane::testing::IssuedCert cert_ = ca_.issue({});
  test::RunningProxy proxy_;
  std::string proxy_ca_pem_;
  std::vector<std::unique_ptr<ConnectRelay>> relays_;
};

// What the client sends (and the echo origin sends back), and what capture records of it in each
// direction.
struct Exchange {
  std::string wire;
  std::vector<std::tuple<WebSocketOpcode, bool, std::string, std::uint64_t>>
      records;  // opcode, fin, payload, size
};

Exchange frames_to_send(bool deflate, bool no_context_takeover) {
  Exchange ex;
  auto add = [&](const std::string& wire, WebSocketOpcode op, bool fin, const std::string& payload,
                 std::uint64_t size = 0) {
    ex.wire += wire;
    ex.records.emplace_back(op, fin, payload.substr(0, websocket_tunnel::kCaptureCap),
                            size ? size : payload.size());
  };
  const std::string medium(300, 'm');
  const std::string large(70'000, 'L');
  add(frame(0x1, "hi", {.masked = true}), WebSocketOpcode::Text, true, "hi");
  add(frame(0x2, medium), WebSocketOpcode::Binary, true, medium);
  add(frame(0x2, "wide", {.masked = true, .length_bits = 64}), WebSocketOpcode::Binary, true, "wide");
  add(frame(0x2, large, {.masked = true}), WebSocketOpcode::Binary, true, large);
  add(frame(0x1, "frag", {.fin = false, .masked = true}), WebSocketOpcode::Text, false, "frag");
  add(frame(0x0, "ment", {.masked = true, .length_bits = 16}), WebSocketOpcode::Continuation, true, "ment");
  add(frame(0x9, "ping"), WebSocketOpcode::Ping, true, "ping");
  if (!deflate) return ex;
  MessageDeflater deflater(no_context_takeover);
  const std::string text = "a deflated message, sent twice so the second leans on the first";
  const std::string first = deflater.compress(text);
  const std::size_t half = first.size() / 2;
  // Two frames with a ping between them: the ping is recorded first, then the whole message.
  add(frame(0x1, first.substr(0, half), {.fin = false, .rsv1 = true, .masked = true}) +
          frame(0x9, "mid", {.masked = true}),
      WebSocketOpcode::Ping, true, "mid");
  add(frame(0x0, first.substr(half), {.masked = true}), WebSocketOpcode::Text, true, text);
  add(frame(0x1, deflater.compress(text), {.rsv1 = true, .masked = true}), WebSocketOpcode::Text, true, text);
  return ex;
}

TEST_F(WebSocketThroughProxyTest, FramesPassByteForByteAndAreRecordedInBothDirections) {
  struct Case {
    Carrier carrier;
    std::string extensions;
  };
  const std::vector<Case> cases = {
      {Carrier::Plain, ""},
      {Carrier::Plain, "permessage-deflate"},
      {Carrier::Plain, "permessage-deflate; client_no_context_takeover; server_no_context_takeover"},
      {Carrier::TlsHttp1, "permessage-deflate"},
      {Carrier::TlsHttp1, "permessage-deflate; client_no_context_takeover; server_no_context_takeover"},
      {Carrier::TlsHttp2, "permessage-deflate"},
      {Carrier::TlsHttp2, "permessage-deflate; client_no_context_takeover; server_no_context_takeover"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} [{}]", carrier_name(c.carrier), c.extensions));
    const bool tls = c.carrier != Carrier::Plain;
    corvane::testing::EchoOrigin origin({.cert = tls ? &cert_ : nullptr, .websocket = true});
    int status = 0;
    auto conn = open(c.carrier, origin.port(), c.extensions, &status);
    ASSERT_EQ(status, c.carrier == Carrier::TlsHttp2 ? 200 : 101);
    const Exchange ex =
        frames_to_send(!c.extensions.empty(), c.extensions.find("no_context") != std::string::npos);
    conn->write(ex.wire);
    const std::string echoed = conn->read_exactly(ex.wire.size());
    EXPECT_TRUE(echoed == ex.wire) << echoed.size() << " of " << ex.wire.size() << " bytes";

    auto id = ws_request_id();
    ASSERT_TRUE(id);
    const std::size_t want = ex.records.size() * 2;
    ASSERT_TRUE(
        eventually([&] { return proxy_.state().traffic().get_websocket_frames(*id).size() >= want; }));
    const auto all = proxy_.state().traffic().get_websocket_frames(*id);
    ASSERT_EQ(all.size(), want);
    std::set<std::uint64_t> seqs;
    for (const auto& f : all) seqs.insert(f.seq);
    EXPECT_EQ(seqs.size(), want);
    EXPECT_EQ(*seqs.rbegin(), want - 1);
    for (auto direction : {WebSocketDirection::ClientToServer, WebSocketDirection::ServerToClient}) {
      const auto recorded = of_direction(all, direction);
      ASSERT_EQ(recorded.size(), ex.records.size());
      for (std::size_t i = 0; i < recorded.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [op, fin, payload, size] = ex.records[i];
        EXPECT_EQ(recorded[i].opcode, op);
        EXPECT_EQ(recorded[i].fin, fin);
        EXPECT_EQ(recorded[i].payload_size, size);
        EXPECT_EQ(recorded[i].truncated, size > websocket_tunnel::kCaptureCap);
        EXPECT_FALSE(recorded[i].compressed);
        EXPECT_TRUE(recorded[i].payload == ws_bytes(payload));
      }
    }
    // The client's end reaches the origin, whose end comes back: both directions end cleanly.
    conn->finish();
    ASSERT_TRUE(eventually([&] {
      auto details = proxy_.state().traffic().get_request_details(*id);
      return details && details->meta.tunnel_stats;
    }));
    const auto stats = *proxy_.state().traffic().get_request_details(*id)->meta.tunnel_stats;
    EXPECT_EQ(stats.bytes_upstream, ex.wire.size());
    EXPECT_EQ(stats.bytes_downstream, ex.wire.size());
    conn.reset();
    relays_.clear();
    proxy_.state().traffic().clear_requests();
    EXPECT_TRUE(eventually([&] { return tunnel_budget(proxy_.state())->in_flight() == 0; }));
  }
}

TEST_F(WebSocketThroughProxyTest, AFullTunnelBudgetAnswers503OnEveryCarrier) {
  for (Carrier carrier : {Carrier::Plain, Carrier::TlsHttp1, Carrier::TlsHttp2}) {
    SCOPED_TRACE(carrier_name(carrier));
    corvane::testing::EchoOrigin origin(
        {.cert = carrier == Carrier::Plain ? nullptr : &cert_, .websocket = true});
    // Every slot is taken once the connection is up: an intercepted tunnel holds one of its own.
    std::vector<TunnelSlot> held;
    auto budget = tunnel_budget(proxy_.state());
    int status = 0;
    auto conn = open(carrier, origin.port(), "", &status, [&] {
      while (auto slot = budget->try_acquire()) held.push_back(std::move(*slot));
    });
    EXPECT_EQ(status, 503);
    held.clear();
    conn.reset();
    relays_.clear();
    EXPECT_TRUE(eventually([&] { return budget->in_flight() == 0; }));
  }
}

// Tunnels that carry nothing either way close at the idle limit on every carrier, and their close
// is recorded on their exchanges.
TEST_F(WebSocketThroughProxyTest, SilentTunnelsCloseAtTheIdleLimitOnEveryCarrier) {
  machinery(proxy_.state()).upgrade_idle_timeout = 300ms;
  corvane::testing::EchoOrigin plain_origin({.websocket = true});
  corvane::testing::EchoOrigin tls_origin({.cert = &cert_, .websocket = true});
  std::vector<std::unique_ptr<WsConnection>> open_tunnels;
  for (Carrier carrier : {Carrier::Plain, Carrier::Plain, Carrier::TlsHttp1, Carrier::TlsHttp2}) {
    int status = 0;
    open_tunnels.push_back(
        open(carrier, carrier == Carrier::Plain ? plain_origin.port() : tls_origin.port(), "", &status));
    ASSERT_EQ(status, carrier == Carrier::TlsHttp2 ? 200 : 101) << carrier_name(carrier);
  }
  const auto started = std::chrono::steady_clock::now();
  for (auto& conn : open_tunnels) EXPECT_TRUE(conn->ended_by_proxy());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_TRUE(eventually([&] {
    std::size_t closed = 0;
    for (const auto& summary : proxy_.state().traffic().get_all_summaries()) {
      auto details = proxy_.state().traffic().get_request_details(summary.id);
      if (summary.url.ends_with("/ws") && details && details->meta.tunnel_stats) ++closed;
    }
    return closed == open_tunnels.size();
  }));
  EXPECT_TRUE(eventually([&] { return task_registry(proxy_.state()).count(ProxyTaskKind::Upgrade) == 0; }));
}

// Upgraded tunnels hold slots of the one tunnel budget, and a CONNECT that finds every slot held
// closes the one quiet longest, as it would a raw tunnel.
TEST_F(WebSocketThroughProxyTest, AFullBudgetOfSilentUpgradesMakesRoomForAConnect) {
  auto budget = TunnelBudget::with_capacity(2);
  machinery(proxy_.state()).tunnel_budget = budget;
  corvane::testing::EchoOrigin origin({.websocket = true});
  int status = 0;
  auto quiet = open(Carrier::Plain, origin.port(), "", &status);
  ASSERT_EQ(status, 101);
  auto busy = open(Carrier::Plain, origin.port(), "", &status);
  ASSERT_EQ(status, 101);
  const std::string hello = frame(0x1, "hello", {.masked = true});
  busy->write(hello);
  EXPECT_EQ(busy->read_exactly(hello.size()), hello);

  corvane::testing::EchoOrigin raw_origin({});
  auto socket = proxy_.connect();
  asio::write(socket,
              asio::buffer(fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n",
                                       raw_origin.port())));
  std::string head;
  asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_TRUE(quiet->ended_by_proxy());
  EXPECT_EQ(budget->evictions(), 1u);
  // The tunnel that moved bytes last was left alone.
  busy->write(hello);
  EXPECT_EQ(busy->read_exactly(hello.size()), hello);
}

TEST_F(WebSocketThroughProxyTest, AStopWithOpenTunnelsClosesEveryPeerAndReturnsTheBudgetToZero) {
  corvane::testing::EchoOrigin origin({.websocket = true});
  int status = 0;
  auto first = open(Carrier::Plain, origin.port(), "", &status);
  ASSERT_EQ(status, 101);
  auto second = open(Carrier::Plain, origin.port(), "", &status);
  ASSERT_EQ(status, 101);
  for (auto* conn : {first.get(), second.get()}) {
    const std::string open_frame = frame(0x1, "open", {.masked = true});
    conn->write(open_frame);
    EXPECT_EQ(conn->read_exactly(open_frame.size()), open_frame);
  }
  const ProxyTaskRegistry& registry = task_registry(proxy_.state());
  EXPECT_EQ(registry.count(ProxyTaskKind::Upgrade), 2u);
  // The stop's last step: what is left of the tasks is aborted.
  auto stopped = asio::co_spawn(registry.executor(), drain_then_abort(registry, 200ms), asio::use_future);
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  for (auto* conn : {first.get(), second.get()})
    EXPECT_EQ(test::read_to_end(static_cast<PlainConnection*>(conn)->socket()).first, "");
  EXPECT_TRUE(eventually([&] { return tunnel_budget(proxy_.state())->in_flight() == 0; }));
  EXPECT_EQ(registry.count(ProxyTaskKind::Upgrade), 0u);
}

}  // namespace
}  // namespace websocket_through_proxy
}  // namespace corvane::proxy
