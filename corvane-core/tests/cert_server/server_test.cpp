// The certificate server over real sockets and curl: every route byte for byte, the PAC following
// the run state, its port, over-long requests, idle time-outs and stopping.
#include "cert_server/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cert_server/profile_support.h"
#include "certs/test_ca_support.h"
#include "state/app_state.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::cert_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using corvane::testing::LogCapture;
using spdlog::level::info;

constexpr std::string_view kCaName = "Corvane Root CA";
constexpr std::string_view kCertRequest = "GET /cert HTTP/1.1\r\nHost: ca.test\r\n\r\n";

// What a command wrote on standard output; curl is run as a user on the network would run it.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The whole answer as curl -i prints it: status line, fields in order, blank line, body.
std::string answer(std::string_view status, std::vector<std::pair<std::string, std::string>> fields,
                   std::string_view body, bool with_body = true) {
  std::string out = fmt::format("HTTP/1.1 {}\r\n", status);
  for (const auto& [name, value] : fields) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  if (with_body) out += body;
  return out;
}

// Whether a listener could take the port now: nothing listens on it any more.
bool port_is_free(uint16_t port) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  return !ec;
}

// One answer read off a blocking socket by its Content-Length.
std::string read_answer(tcp::socket& socket, std::string& pending) {
  const std::size_t head_end = asio::read_until(socket, asio::dynamic_buffer(pending), "\r\n\r\n");
  const std::string head = pending.substr(0, head_end);
  const std::size_t at = head.find("Content-Length: ");
  const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  if (pending.size() < head_end + length)
    asio::read(socket, asio::dynamic_buffer(pending),
               asio::transfer_exactly(head_end + length - pending.size()));
  std::string whole = pending.substr(0, head_end + length);
  pending.erase(0, head_end + length);
  return whole;
}

// What arrives until the server closes, and whether it closed cleanly.
std::pair<std::string, bool> read_to_end(tcp::socket& socket) {
  std::string out;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return {out, ec == asio::error::eof};
}

class CertServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-cert-server-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    state_ = state::AppState::for_tests(dir_);
    const auto cert = ca_.issue({.common_name = std::string(kCaName)});
    served_ = std::make_shared<const ServedCa>(
        ServedCa::from_der(std::vector<uint8_t>(cert.der.begin(), cert.der.end()), std::string(kCaName)));
  }
  void TearDown() override {
    // Every server of the test has been dropped by now; its loop's last log line must not reach
    // the next test's log capture.
    EXPECT_TRUE(wait_stopped(started_));
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  CertServer start(CertServerOptions options = {}, uint16_t port = 0) {
    options.on_stopped = [this] {
      std::lock_guard lock(stopped_mu_);
      ++stopped_;
      stopped_cv_.notify_all();
    };
    if (!options.local_ip) {
      options.local_ip = [this]() -> std::optional<std::string> {
        std::lock_guard lock(lan_mu_);
        return lan_ip_;
      };
    }
    auto server = CertServer::start(runtime_.executor(), port, served_, state_, std::move(options));
    if (!server) throw std::runtime_error("start failed: " + server.error().message());
    ++started_;
    return *server;
  }
  // Waits until `count` accept loops have ended; the bound only keeps a broken test from hanging.
  bool wait_stopped(int count) {
    std::unique_lock lock(stopped_mu_);
    return stopped_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_ >= count; });
  }
  void set_lan_ip(std::optional<std::string> ip) {
    std::lock_guard lock(lan_mu_);
    lan_ip_ = std::move(ip);
  }
  static std::string curl(uint16_t port, std::string_view options, std::string_view target) {
    return run_command(
        fmt::format("curl -s --max-time 10 {} 'http://127.0.0.1:{}{}'", options, port, target));
  }
  // A connection from `from`, any address of the loopback network (127.0.0.0/8).
  tcp::socket connect(uint16_t port, std::string_view from = "127.0.0.1") {
    tcp::socket socket(client_io_);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address_v4(from), 0));
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return socket;
  }
  // One request for the certificate and its answer, after which the connection waits again.
  bool fetch_cert(tcp::socket& socket) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(kCertRequest), ec);
    return !ec && fetched_cert(socket);
  }
  // Whether the answer read next is the certificate.
  bool fetched_cert(tcp::socket& socket) {
    std::string pending;
    try {
      return read_answer(socket, pending).ends_with(served_->pem);
    } catch (const boost::system::system_error&) {
      return false;
    }
  }

  // Declared before the runtime, which may still run a loop's end as it goes.
  std::mutex stopped_mu_;
  std::condition_variable stopped_cv_;
  int started_ = 0;
  int stopped_ = 0;
  std::mutex lan_mu_;
  std::optional<std::string> lan_ip_ = "192.168.1.20";

  corvane::testing::Runtime runtime_{2};
  asio::io_context client_io_;
  std::filesystem::path dir_;
  std::shared_ptr<state::AppState> state_;
  corvane::testing::TestCa ca_;
  std::shared_ptr<const ServedCa> served_;
};

TEST_F(CertServerTest, AnswersEveryRouteByteForByte) {
  const CertServer server = start();
  const std::string page = install_html(kCaName);
  const std::vector<std::pair<std::string, std::string>> page_fields = {
      {"Content-Type", "text/html; charset=utf-8"}};
  const std::vector<std::pair<std::string, std::string>> cert_fields = {
      {"Content-Type", "application/x-pem-file"},
      {"Content-Disposition", "attachment; filename=\"quorlin-ca.cer\""}};
  const std::string redirect = answer("301 Moved Permanently", {{"Location", "/install"}}, "");
  const std::string direct_pac = "function FindProxyForURL(url, host) {\n    return \"DIRECT\";\n}\n";
  struct Route {
    std::string curl_options;
    std::string target;
    std::string expected;
  };
  const std::vector<Route> routes = {
      {"-i", "/", answer("200 OK", page_fields, page)},
      {"-i", "/install", answer("200 OK", page_fields, page)},
      {"-i", "/install?from=qr", answer("200 OK", page_fields, page)},
      {"-i -X DELETE", "/install", answer("200 OK", page_fields, page)},
      {"-i", "/cert", answer("200 OK", cert_fields, served_->pem)},
      {"-i", "/quorlin-ca.crt", answer("200 OK", cert_fields, served_->pem)},
      {"-i --data-binary x=1", "/cert", answer("200 OK", cert_fields, served_->pem)},
      {"-I", "/cert", answer("200 OK", cert_fields, served_->pem, false)},
      {"-i --request-target 'http://phone.local/cert?x'", "/", answer("200 OK", cert_fields, served_->pem)},
      {"-i", "/proxy.pac",
       answer("200 OK",
              {{"Content-Type", "application/x-ns-proxy-autoconfig"}, {"Cache-Control", "no-store"}},
              direct_pac)},
      {"-i", "/INSTALL", redirect},
      {"-i", "/install/", redirect},
      {"-i", "/cert/quorlin-ca.crt", redirect},
      {"-i", "/favicon.ico", redirect},
      {"-i -X OPTIONS --request-target '*'", "/", redirect},
      {"-I", "/nowhere", redirect},
  };
  for (const Route& route : routes)
    EXPECT_EQ(curl(server.port(), route.curl_options, route.target), route.expected)
        << route.curl_options << " " << route.target;

  // The profile's UUIDs are drawn for each download; everything around them is fixed.
  const std::size_t profile_size = build_mobileconfig(served_->der_base64, kCaName).size();
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto [text, ids] = testing::without_uuids(curl(server.port(), "-i", "/profile.mobileconfig"));
    EXPECT_EQ(text, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/x-apple-aspen-config\r\n"
                                "Content-Disposition: attachment; filename=\"quorlin-ca.mobileconfig\"\r\n"
                                "Content-Length: {}\r\n\r\n{}",
                                profile_size, testing::profile_text(served_->der_base64, kCaName)));
    ASSERT_EQ(ids.size(), 2u);
    seen.insert(seen.end(), ids.begin(), ids.end());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST_F(CertServerTest, PacFollowsTheRunStateAtEachRequest) {
  const CertServer server = start();
  const std::string direct = build_pac_direct();
  const auto proxy = [](std::string_view to) {
    return fmt::format("function FindProxyForURL(url, host) {{\n    return \"PROXY {}; DIRECT\";\n}}\n", to);
  };
  struct Step {
    bool running;
    bool allow_lan;
    std::optional<std::string> lan_ip;
    uint16_t port;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {false, true, "192.168.1.20", 8080, direct},
      {true, false, "192.168.1.20", 8080, direct},
      {true, true, std::nullopt, 8080, direct},
      {true, true, "bad host;", 8080, direct},
      {true, true, "192.168.1.20", 8080, proxy("192.168.1.20:8080")},
      {true, true, "fe80::1", 9090, proxy("[fe80::1]:9090")},
      {false, true, "192.168.1.20", 8080, direct},
  };
  for (const Step& step : steps) {
    state_->set_proxy_running(step.running);
    state_->store_allow_lan(step.allow_lan);
    state_->store_proxy_port(step.port);
    set_lan_ip(step.lan_ip);
    EXPECT_EQ(curl(server.port(), "", "/proxy.pac"), step.expected)
        << step.running << step.allow_lan << step.lan_ip.value_or("none");
  }
}

TEST_F(CertServerTest, ReportsItsPortAndRefusesOneInUse) {
  LogCapture log;
  const CertServer server = start();
  EXPECT_NE(server.port(), 0);
  EXPECT_TRUE(log.contains(info, fmt::format("Certificate server started on port {}", server.port())));
  const auto second = CertServer::start(runtime_.executor(), server.port(), served_, state_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::errc::address_in_use);
  EXPECT_EQ(curl(server.port(), "-o /dev/null -w '%{http_code}'", "/cert"), "200");
  server.stop();
  ASSERT_TRUE(wait_stopped(1));
  EXPECT_TRUE(log.contains(info, "Certificate server shutting down"));
}

TEST_F(CertServerTest, DroppedOrReplacedServerFreesItsPort) {
  std::optional<CertServer> server = start();
  const uint16_t first = server->port();
  {
    const CertServer copy = *server;  // a copy keeps the server: only the last handle stops it
    server = start();
    EXPECT_EQ(curl(first, "-o /dev/null -w '%{http_code}'", "/cert"), "200");
  }
  ASSERT_TRUE(wait_stopped(1));
  EXPECT_TRUE(port_is_free(first));
  EXPECT_EQ(curl(first, "-o /dev/null -w '%{http_code}'", "/cert"), "000");

  const uint16_t second = server->port();
  EXPECT_EQ(curl(second, "-o /dev/null -w '%{http_code}'", "/cert"), "200");
  EXPECT_FALSE(port_is_free(second));
  server.reset();
  ASSERT_TRUE(wait_stopped(2));
  EXPECT_TRUE(port_is_free(second));
}

TEST_F(CertServerTest, StopClosesIdleConnectionsAndFinishesARequestInProgress) {
  const CertServer server = start();
  const std::string request = "GET /cert HTTP/1.1\r\nHost: ca.test\r\n\r\n";
  tcp::socket idle = connect(server.port());
  tcp::socket busy = connect(server.port());
  std::string idle_pending, busy_pending;
  for (tcp::socket* socket : {&idle, &busy}) asio::write(*socket, asio::buffer(request));
  EXPECT_TRUE(read_answer(idle, idle_pending).ends_with(served_->pem));
  EXPECT_TRUE(read_answer(busy, busy_pending).ends_with(served_->pem));
  // The second request has begun when the stop comes.
  asio::write(busy, asio::buffer(request.substr(0, 20)));

  server.stop();
  ASSERT_TRUE(wait_stopped(1));
  EXPECT_EQ(read_to_end(idle), (std::pair<std::string, bool>("", true)));
  EXPECT_EQ(curl(server.port(), "-o /dev/null -w '%{http_code}'", "/cert"), "000");

  asio::write(busy, asio::buffer(request.substr(20)));
  auto [rest, clean] = read_to_end(busy);
  EXPECT_TRUE(clean);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
  EXPECT_TRUE(rest.ends_with(served_->pem));
}

TEST_F(CertServerTest, RefusesAnOverLongHeadAndClosesOnAnOverLongBody) {
  const CertServer server = start();
  const std::string status = "-o /dev/null -w '%{http_code}'";
  // 16 KiB of head: a 15,000-byte field fits, a 17,000-byte one does not.
  EXPECT_EQ(curl(server.port(), status + " -H 'X-Pad: " + std::string(15'000, 'a') + "'", "/cert"), "200");
  EXPECT_EQ(curl(server.port(), "-i -H 'X-Pad: " + std::string(17'000, 'a') + "'", "/cert"),
            answer("431 Request Header Fields Too Large",
                   {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}},
                   "The request head is longer than 16384 bytes.\n"));

  // 1 MiB of body is read and dropped; one byte more ends the connection without an answer.
  const std::filesystem::path body = dir_ / "body";
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    std::ofstream(body, std::ios::binary | std::ios::trunc) << std::string(size, 'b');
    EXPECT_EQ(curl(server.port(), status + " -H 'Expect:' --data-binary @" + body.string(), "/cert"),
              size == (1u << 20) ? "200" : "000")
        << size;
  }
}

TEST_F(CertServerTest, ClosesAConnectionIdleForTheTimeout) {
  CertServerOptions options;
  options.limits.idle_timeout = std::chrono::milliseconds(50);
  const CertServer server = start(std::move(options));
  tcp::socket quiet = connect(server.port());
  EXPECT_EQ(read_to_end(quiet), (std::pair<std::string, bool>("", true)));
}

// A failed accept (the process out of descriptors) pauses the loop for the back-off instead of
// spinning on a listener that stays ready; the failure is logged, and once accepts work again a
// device is served.
TEST_F(CertServerTest, AFailedAcceptBacksOffBeforeTheNextAndTheServerRecovers) {
  LogCapture logs;
  constexpr auto kBackoff = std::chrono::milliseconds(150);
  struct Attempts {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  auto attempts = std::make_shared<Attempts>();
  CertServerOptions options;
  options.limits.accept_backoff = kBackoff;
  options.accept_fault = [attempts]() -> std::error_code {
    std::lock_guard lock(attempts->mu);
    attempts->at.push_back(std::chrono::steady_clock::now());
    if (attempts->at.size() <= 3) return std::make_error_code(std::errc::too_many_files_open);
    return {};
  };
  const CertServer server = start(std::move(options));
  tcp::socket device = connect(server.port());
  EXPECT_TRUE(fetch_cert(device));
  std::vector<std::chrono::steady_clock::time_point> at;
  {
    std::lock_guard lock(attempts->mu);
    at = attempts->at;
  }
  ASSERT_GE(at.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(at[i] - at[i - 1], kBackoff) << "attempt " << i;
  const auto errors = logs.at(spdlog::level::err);
  // One line for the three failures: the rest are counted into the next line, ten seconds on.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Certificate server accept error: Too many open files"),
            1);
}

TEST(CertServerConnectionCap, IsASixteenthOfTheOpenFileLimitWithinBounds) {
  const CertServerLimits limits;
  EXPECT_EQ(connection_cap_for(limits, 16), 4u);
  EXPECT_EQ(connection_cap_for(limits, 256), 16u);
  EXPECT_EQ(connection_cap_for(limits, 1024), 64u);
  EXPECT_EQ(connection_cap_for(limits, 1'048'576), 64u);
  EXPECT_EQ(connection_cap_for({.max_connection_count = 8}, 1024), 8u);
  EXPECT_EQ(connection_cap_for({.max_connection_count = 3}, 1024), 3u);
}

// Which of `sockets` the server has closed, unwritten, within a moment (well before any of its
// time limits): it waits for the first to close, then reads which are closed by then.
std::vector<bool> closed_soon(std::vector<tcp::socket>& sockets) {
  std::vector<pollfd> ready;
  for (auto& socket : sockets) ready.push_back({socket.native_handle(), POLLIN, 0});
  ::poll(ready.data(), ready.size(), 3000);
  std::vector<bool> closed;
  char byte;
  for (auto& socket : sockets) closed.push_back(::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) == 0);
  return closed;
}

TEST_F(CertServerTest, AtACapAnIdleConnectionMakesRoomForANewOne) {
  // In all: three idle connections; a fourth from another address closes one of them. (Which
  // one waited longest depends on when each answer's write completed.)
  {
    CertServerOptions options;
    options.limits.max_connection_count = 3;
    const CertServer server = start(std::move(options));
    std::vector<tcp::socket> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(connect(server.port(), "127.0.0.2"));
      ASSERT_TRUE(fetch_cert(held.back()));
    }
    tcp::socket newcomer = connect(server.port(), "127.0.0.3");
    EXPECT_TRUE(fetch_cert(newcomer));
    const std::vector<bool> closed = closed_soon(held);
    EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 1);
    for (std::size_t i = 0; i < held.size(); ++i)
      if (!closed[i]) {
        EXPECT_TRUE(fetch_cert(held[i])) << i;
      }
  }
  // From one address: two; a third from it closes one of its own, and no other address's.
  {
    CertServerOptions options;
    options.limits.max_per_address_connection_count = 2;
    const CertServer server = start(std::move(options));
    tcp::socket other = connect(server.port(), "127.0.0.3");
    ASSERT_TRUE(fetch_cert(other));
    std::vector<tcp::socket> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(connect(server.port(), "127.0.0.2"));
      ASSERT_TRUE(fetch_cert(held.back()));
    }
    const std::vector<bool> closed = closed_soon(held);
    EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 1);
    EXPECT_FALSE(closed[2]);  // the newcomer
    EXPECT_TRUE(fetch_cert(other));
  }
}

// Runs `io`'s ready handlers until a moment passes with none, the kernel's part included.
void run_ready(asio::io_context& io) {
  for (int quiet = 0; quiet < 3;) {
    io.restart();
    quiet = io.poll() == 0 ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(CertServerTest, ARequestAlreadyHereIsAnsweredEvenWhenANewcomerTakesItsPlace) {
  // The server runs on a loop this test turns by hand, so that a newcomer's accept is handled
  // before what the waiting connection sent has been read. A whole head is a request that has
  // arrived and is answered; part of one still makes room.
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "a whole head" : "part of a head");
    asio::io_context io;
    CertServerOptions options;
    options.limits.max_per_address_connection_count = 1;
    options.local_ip = [] { return std::optional<std::string>("192.168.1.20"); };
    auto server = CertServer::start(io.get_executor(), 0, served_, state_, std::move(options));
    ASSERT_TRUE(server);
    run_ready(io);
    tcp::socket first = connect(server->port(), "127.0.0.2");
    run_ready(io);  // accepted, and waiting for its request
    tcp::socket newcomer = connect(server->port(), "127.0.0.2");
    asio::write(first, asio::buffer(whole ? kCertRequest : kCertRequest.substr(0, 20)));
    std::thread loop([&io] {
      io.restart();
      io.run();
    });
    if (whole) {
      EXPECT_TRUE(fetched_cert(first));
    } else {
      // Closed within a moment, with the part unread or read.
      pollfd ready{first.native_handle(), POLLIN, 0};
      ::poll(&ready, 1, 3000);
      char byte;
      const ssize_t got = ::recv(first.native_handle(), &byte, 1, MSG_DONTWAIT);
      EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got;
    }
    EXPECT_TRUE(fetch_cert(newcomer));
    server->stop();
    io.stop();
    loop.join();
  }
}

TEST_F(CertServerTest, ItsListenerAndConnectionsAreNotInheritedByPrograms) {
  const CertServer server = start();
  tcp::socket client = connect(server.port());
  ASSERT_TRUE(fetch_cert(client));
  const std::vector<int> ours = corvane::testing::tcp_sockets_on_port(server.port());
  EXPECT_EQ(ours.size(), 2u);  // the listener and the accepted connection
  EXPECT_EQ(corvane::testing::inherited(ours), std::vector<int>{});
}

}  // namespace
}  // namespace corvane::cert_server
