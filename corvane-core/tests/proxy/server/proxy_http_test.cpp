// The proxy port end to end: the listener, the connection task and the request handler on
// 127.0.0.1, a real origin of our own on another port, driven by curl and by raw sockets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "base/logging.h"
#include "base/send_budget.h"
#include "har/export.h"
#include "health/monitor.h"
#include "mcp/tools/traffic/types.h"
#include "models/request_summary.h"
#include "network/local_ip.h"
#include "proxy/host.h"
#include "proxy/origin_support.h"
#include "proxy/pipeline/self_address.h"
#include "proxy/running_proxy.h"
#include "proxy/test_origins.h"
#include "proxy/upstream/log.h"
#include "state/traffic/traffic_store.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using corvane::testing::TestOrigin;
using testing::CannedOrigin;
using testing::EchoServer;

class ProxyHttpTest : public ::testing::Test {
 protected:
  std::string curl(const std::string& args) { return running_.curl(args); }

  // One request head on a new connection, closed after the answer.
  std::string raw(std::string head) { return running_.request(std::move(head)); }

  std::string origin_url(std::string_view path) { return origin_.url(path); }

  asio::io_context client_io_;
  TestOrigin origin_{TestOrigin::Mode::Plain};
  test::RunningProxy running_;
  const std::shared_ptr<state::AppState>& state_ = running_.shared_state();
  const tcp::endpoint proxy_ = running_.endpoint();
};

TEST_F(ProxyHttpTest, CurlGetsAndPostsFixedAndChunkedBodiesThroughTheProxy) {
  EXPECT_TRUE(curl(origin_url("/hello?x=1"))
                  .starts_with(fmt::format("h1 GET /hello?x=1 host=127.0.0.1:{}", origin_.port())));
  auto fixed = curl(fmt::format("--data-binary 0123456789 {}", origin_url("/up")));
  EXPECT_TRUE(fixed.starts_with("h1 POST /up")) << fixed;
  EXPECT_TRUE(fixed.ends_with("body=10")) << fixed;
  auto chunked =
      curl(fmt::format("-H 'Transfer-Encoding: chunked' --data-binary abcdef {}", origin_url("/chunk")));
  EXPECT_TRUE(chunked.ends_with("body=6")) << chunked;
}

// The upstream path's debug lines carry the spans they run in: acquisition, the fresh plain
// connection, the dial and the direct connect, outermost first.
TEST_F(ProxyHttpTest, UpstreamDebugLinesCarryTheSpansTheyRunIn) {
  corvane::testing::LogCapture connect_log(base::named_logger("corvane_core::proxy::connect"),
                                           spdlog::level::debug);
  corvane::testing::LogCapture upstream_log(upstream::logger(), spdlog::level::debug);
  ASSERT_TRUE(curl(origin_url("/a")).starts_with("h1 GET /a"));
  ASSERT_TRUE(curl(origin_url("/b")).starts_with("h1 GET /b"));
  const std::string at = fmt::format("host=127.0.0.1 port={}", origin_.port());
  const std::string acquire = "proxy.upstream.acquire{" + at + " scheme=Http force_http1=true}:";
  const std::string connected = acquire + "proxy.upstream.connect_h1_plain{" + at +
                                "}:proxy.connect.via_state{" + at + "}:proxy.connect.resolve_and_connect{" +
                                at + "}: Connected to 127.0.0.1:" + std::to_string(origin_.port()) +
                                " (127.0.0.1:";
  const auto connects = connect_log.at(spdlog::level::debug);
  EXPECT_EQ(std::count_if(connects.begin(), connects.end(),
                          [&](const std::string& line) { return line.starts_with(connected); }),
            1)
      << ::testing::PrintToString(connects);
  const auto upstream = upstream_log.at(spdlog::level::debug);
  EXPECT_NE(std::find_if(upstream.begin(), upstream.end(),
                         [&](const std::string& line) {
                           return line.starts_with(acquire + " reusing pooled connection key=PoolKey {");
                         }),
            upstream.end())
      << ::testing::PrintToString(upstream);
}

// Every request is handled in its own span, and the exchange's debug lines and the upstream
// acquisition's run inside it.
TEST_F(ProxyHttpTest, KeepAliveCarriesSeveralRequestsOnOneClientConnection) {
  corvane::testing::LogCapture handler_log(base::named_logger("corvane_core::proxy::handler"),
                                           spdlog::level::debug);
  corvane::testing::LogCapture upstream_log(upstream::logger(), spdlog::level::debug);
  auto socket = test::connect_blocking(client_io_, proxy_);
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", origin_url("/k"), origin_.port());
  std::string buffer;
  for (int i = 0; i < 3; ++i) {
    asio::write(socket, asio::buffer(request));
    asio::read_until(socket, asio::dynamic_buffer(buffer), "body=0");
    EXPECT_TRUE(buffer.starts_with("HTTP/1.1 200 OK\r\n")) << buffer;
    buffer.clear();
  }
  const std::string span = "proxy.handle_request{method=GET uri=" + origin_url("/k") + "}:";
  const auto handled = handler_log.find(spdlog::level::debug, " Received GET ");
  ASSERT_EQ(handled.size(), 3u) << ::testing::PrintToString(handler_log.at(spdlog::level::debug));
  for (const auto& line : handled) EXPECT_TRUE(line.starts_with(span + " Received GET ")) << line;
  EXPECT_EQ(handler_log.find(spdlog::level::debug, span + " HTTP GET ").size(), 3u);
  const auto acquired = upstream_log.find(spdlog::level::debug, "proxy.upstream.acquire{");
  ASSERT_FALSE(acquired.empty());
  for (const auto& line : acquired) EXPECT_TRUE(line.starts_with(span + "proxy.upstream.acquire{")) << line;
}

TEST_F(ProxyHttpTest, OriginFormRequestsUseTheHostHeader) {
  auto answer =
      raw(fmt::format("GET /o HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", origin_.port()));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("body=0")) << answer;
}

TEST_F(ProxyHttpTest, ConnectTunnelsBytesIncludingThoseSentBeforeThe200) {
  EchoServer echo;
  auto socket = test::connect_blocking(client_io_, proxy_);
  asio::write(socket,
              asio::buffer(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\nearly",
                                       echo.port(), echo.port())));
  std::string buffer;
  asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n");
  const auto head_end = buffer.find("\r\n\r\n") + 4;
  EXPECT_TRUE(buffer.starts_with("HTTP/1.1 200 OK\r\n")) << buffer;
  EXPECT_EQ(buffer.substr(0, head_end).find("content-length"), std::string::npos);
  buffer.erase(0, head_end);
  asio::write(socket, asio::buffer(std::string(" late")));
  while (buffer.size() < 10) {
    char chunk[64];
    buffer.append(chunk, socket.read_some(asio::buffer(chunk)));
  }
  EXPECT_EQ(buffer, "early late");
}

TEST_F(ProxyHttpTest, TheHealthProbeIsAnsweredByTheProxyItself) {
  const std::string token = state_->health_monitor().probe_token();
  auto answer = raw(fmt::format(
      "GET /__corvane_health/{} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", token));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204 No Content\r\n")) << answer;
  EXPECT_NE(answer.find(fmt::format("\r\nx-corvane-health: {}\r\n", token)), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n"));
  // A query after the token is ordinary traffic (and, without an origin there, fails to connect).
  auto other = raw(fmt::format(
      "GET /__corvane_health/{}?x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n", token));
  EXPECT_EQ(other.find("x-corvane-health"), std::string::npos) << other;
}

TEST_F(ProxyHttpTest, RequestsThatCannotBeRoutedGetTheirPlainTextAnswers) {
  struct Case {
    std::string request;
    std::string status_line;
    std::string text;
  };
  const std::string self = fmt::format("127.0.0.1:{}", proxy_.port());
  const Case cases[] = {
      {"GET /p HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "No host specified in request"},
      {"GET /p HTTP/1.1\r\nHost:  \r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Empty Host header specified in request"},
      {"GET /p HTTP/1.1\r\nHost: h:80x\r\n\r\n", "HTTP/1.1 400 Bad Request", "Invalid port in Host header"},
      {"GET /p HTTP/1.1\r\nHost: [::1]:99999\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Invalid port in Host header"},
      {"GET /p HTTP/1.1\r\nHost: :8080\r\n\r\n", "HTTP/1.1 400 Bad Request", "Invalid or empty hostname"},
      {"CONNECT :443 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "No host specified in CONNECT request"},
      {fmt::format("GET http://{}/ HTTP/1.1\r\nHost: {}\r\n\r\n", self, self), "HTTP/1.1 400 Bad Request",
       "Request addressed to the proxy itself"},
  };
  for (const auto& c : cases) {
    auto answer = raw(c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << c.request << " -> " << answer;
    EXPECT_NE(answer.find("content-type: text/plain\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.text)) << c.request << " -> " << answer;
  }
}

// Each of these would have the proxy connect to itself and chain requests until its connection
// limit stops it; each is refused once, and so is a tunnel to it.
TEST_F(ProxyHttpTest, RequestsAddressedToTheProxyItselfAreRefusedInEveryForm) {
  const auto port = proxy_.port();
  std::vector<std::string> authorities = {
      fmt::format("0.0.0.0:{}", port),    fmt::format("[::]:{}", port),
      fmt::format("0:{}", port),          fmt::format("127.0.0.1:{}", port),
      fmt::format("localhost:{}", port),  fmt::format("127.1:{}", port),
      fmt::format("2130706433:{}", port), fmt::format("[::ffff:127.0.0.1]:{}", port),
      fmt::format("[::1]:{}", port),      fmt::format("127.0.0.2:{}", port),
  };
  // An interface address does not reach a proxy on loopback, but would one that listens on all.
  if (const auto lan = network::local_ip::local_ip()) authorities.push_back(fmt::format("{}:{}", *lan, port));
  for (const auto& ip : *pipeline::process_interface_addresses().get())
    if (ip.is_v6() && !ip.is_loopback())
      authorities.push_back(host_port_text(fmt::format("[{}]", ip.to_string()), port));

  const std::size_t recorded_before = state_->traffic().get_all_summaries().size();
  std::size_t sent = 0;
  for (const auto& authority : authorities) {
    // The absolute form names it in the target, the origin form in the Host header.
    for (const auto& request :
         {fmt::format("GET http://{}/ HTTP/1.1\r\nHost: {}\r\n\r\n", authority, authority),
          fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", authority),
          fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", authority, authority)}) {
      auto answer = raw(request);
      ++sent;
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request << " -> " << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\nRequest addressed to the proxy itself"))
          << request << " -> " << answer;
    }
  }
  EXPECT_EQ(state_->traffic().get_all_summaries().size(), recorded_before + sent);

  // The same addresses on another port are ordinary traffic.
  const auto origin = origin_.port();
  for (const auto& request : {fmt::format("GET http://0.0.0.0:{}/ HTTP/1.1\r\nHost: x\r\n\r\n", origin),
                              fmt::format("GET /o HTTP/1.1\r\nHost: 0.0.0.0:{}\r\n\r\n", origin),
                              fmt::format("GET http://localhost:{}/ HTTP/1.1\r\nHost: x\r\n\r\n", origin)}) {
    auto answer = raw(request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << request << " -> " << answer;
  }
}

// A client that ends its sending side right after its request, as `printf ... | nc -N` does, gets
// the whole answer before the proxy closes: with a body or without.
TEST_F(ProxyHttpTest, AClientThatHalfClosesAfterItsRequestGetsTheWholeAnswer) {
  for (const std::string& request :
       {fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", origin_url("/half?x=1")),
        fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", origin_url("/half"))}) {
    SCOPED_TRACE(request);
    auto socket = running_.connect();
    asio::write(socket, asio::buffer(request));
    socket.shutdown(tcp::socket::shutdown_send);
    const auto [answer, clean] = test::read_to_end(socket);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find(request.starts_with("GET") ? "h1 GET /half?x=1" : "h1 POST /half"),
              std::string::npos)
        << answer;
    EXPECT_TRUE(clean);
  }
}

TEST_F(ProxyHttpTest, AnUnreachableOriginIsAnswered502) {
  tcp::acceptor closed(client_io_, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto answer =
      raw(fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port, port));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
}

// With the PROXY prelude required, the connection task names the client the prelude gives, takes
// the peer for an UNKNOWN one and refuses a connection without one, in lines of the server's logger.
TEST_F(ProxyHttpTest, TheProxyPreludeDecidesTheClientAndTheServerLogsIt) {
  auto config = *state_->network_config();
  config.accept_proxy_protocol = true;
  state_->set_network_config(config);
  const std::string request =
      "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string prelude;
    spdlog::level::level_enum level;
    std::string line;  // behind "{peer}" of the client's own socket
  };
  const Case cases[] = {
      {"PROXY TCP4 203.0.113.7 127.0.0.1 51000 8080\r\n", spdlog::level::debug,
       ": source=203.0.113.7:51000 dest=127.0.0.1:8080"},
      {"PROXY UNKNOWN\r\n", spdlog::level::debug, "; using TCP peer address"},
      {"", spdlog::level::debug, ": PROXY v1 prelude required but missing/invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prelude);
    corvane::testing::LogCapture log;
    tcp::socket client = running_.connect();
    const std::string peer = fmt::format("127.0.0.1:{}", client.local_endpoint().port());
    asio::write(client, asio::buffer(c.prelude + request));
    const std::string answer = test::read_to_end(client).first;
    ASSERT_TRUE(log.wait_for(c.level, peer + c.line));
    EXPECT_EQ(log.logger_of(c.level, peer + c.line),
              std::optional<std::string>("corvane_core::proxy::server"));
    if (c.prelude.empty()) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << answer;
    }
  }
}

TEST_F(ProxyHttpTest, AnAnswerCutShortByTheOriginIsCutShortForTheClientNeverPadded) {
  CannedOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
  auto answer = raw(fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: x\r\n\r\n", origin.port()));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("content-length: 10\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
}

// With no spool to take captured bodies (its folder cannot be made) the store's budget still holds:
// the answers past it are recorded cut short and marked, with their whole sizes, while curl gets
// every byte of every one.
TEST(ProxyCaptureBudget, WithNoSpoolTheBudgetHoldsAndTheClientGetsEveryByte) {
  static constexpr std::uint64_t kBudget = 1 << 20;
  constexpr int kAnswers = 5;
  std::string body;
  for (int i = 0; i < 600 * 1024; ++i) body.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  CannedOrigin origin(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body);
  test::RunningProxy proxy(nullptr, {}, {}, {}, [](state::AppStateOptions& options) {
    options.body_memory_budget_bytes = kBudget;
    options.spool_root = "/dev/null/cache";  // under a file: nothing can be made there
  });
  const auto out = proxy.data_dir() / "answer.bin";
  for (int i = 0; i < kAnswers; ++i) {
    SCOPED_TRACE(i);
    std::filesystem::remove(out);
    EXPECT_EQ(proxy.curl(fmt::format("-o '{}' http://127.0.0.1:{}/a{}", out.string(), origin.port(), i)), "");
    EXPECT_TRUE(corvane::testing::file_text(out) == body);
  }

  auto& traffic = proxy.state().traffic();
  std::vector<models::RequestDetails> answered;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    answered.clear();
    traffic.for_each_request([&](const models::RequestDetails& d) {
      if (d.response) answered.push_back(d);
    });
    if (answered.size() == kAnswers) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(answered.size(), std::size_t{kAnswers});
  EXPECT_LE(traffic.body_memory_bytes(), kBudget);
  int cut = 0;
  for (const auto& d : answered) {
    ASSERT_TRUE(d.response->body);
    const std::string kept(d.response->body->begin(), d.response->body->end());
    EXPECT_EQ(d.response_body_size, body.size());
    EXPECT_TRUE(body.starts_with(kept));
    EXPECT_EQ(d.response_body_truncated, kept.size() < body.size());
    cut += d.response_body_truncated ? 1 : 0;
    // Whoever reads the record learns that the body is not the whole one.
    const auto json = nlohmann::json::parse(models::json_form::write_compact(d));
    EXPECT_EQ(json.value("responseBodyTruncated", false), d.response_body_truncated);
    EXPECT_FALSE(json.contains("requestBodyTruncated"));
    const auto preview = nlohmann::json::parse(
        models::json_form::write_compact(models::RequestDetailsPreview::from_details(d, 0)));
    EXPECT_EQ(preview.value("responseBodyTruncated", false), d.response_body_truncated);
    const auto shown = mcp::tools::traffic::captured_response_from_details(d, 1 << 20, false);
    ASSERT_TRUE(shown && shown->body);
    EXPECT_EQ(shown->body->truncated, d.response_body_truncated);
    EXPECT_EQ(shown->body_size, body.size());
    const auto entry = har::export_::entry_from_details(d, false);
    EXPECT_EQ(entry.response.content.comment == std::optional<std::string>(har::export_::kCutBodyComment),
              d.response_body_truncated);
  }
  EXPECT_GE(cut, kAnswers - 1);
  for (const auto& row : traffic.get_all_summaries()) EXPECT_EQ(row.response_size, body.size()) << row.url;
}

TEST_F(ProxyHttpTest, AFinalStatusInTheInterimRangeIsRefused) {
  CannedOrigin origin("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n");
  auto answer = raw(fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: x\r\n\r\n", origin.port()));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
}

// `count` clients, from 127.0.0.2 on (an address each, as many clients are), that each ask the
// origin for /r<i> through the proxy and do not read yet.
std::vector<tcp::socket> ask_without_reading(asio::io_context& io, test::RunningProxy& proxy,
                                             std::uint16_t port, int count) {
  std::vector<tcp::socket> readers;
  for (int i = 0; i < count; ++i) {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    s.bind(tcp::endpoint(asio::ip::make_address_v4(fmt::format("127.0.0.{}", 2 + i)), 0));
    s.connect(proxy.endpoint());
    asio::write(s, asio::buffer(fmt::format("GET http://127.0.0.1:{}/r{} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Connection: close\r\n\r\n",
                                            port, i)));
    readers.push_back(std::move(s));
  }
  return readers;
}

// Readers that stop reading while other answers have spent the send budget (thousands of stalled
// clients, stood in for by one hold of the whole budget) each hold one small piece of their answer:
// the origin is read for them no further. Another client is answered meanwhile, and the readers
// that read again get every byte. The readers come from addresses of their own, as many clients do.
TEST(ProxyStalledReaders, EachHoldsOneSmallPieceWhileTheSendBudgetIsSpent) {
  constexpr int kReaders = 12;
  // Larger than the socket buffers on the way take, so each answer stalls in the proxy.
  std::string body;
  for (int i = 0; i < (8 << 20); ++i) body.push_back(static_cast<char>((i * 13 + i / 4096) & 0xff));
  CannedOrigin origin(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body, false,
                      true);
  CannedOrigin small("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  test::RunningProxy proxy;
  auto& budget = base::client_send_budget();
  base::SendHold others;
  others.add(budget.limit());

  asio::io_context io;
  std::vector<tcp::socket> readers = ask_without_reading(io, proxy, origin.port(), kReaders);
  // Settled: the figure no longer moves, every reader's answer waiting on its client.
  std::uint64_t held = budget.in_use() - others.held();
  for (int calm = 0, tries = 0; calm < 10 && tries < 1000; ++tries) {
    std::this_thread::sleep_for(20ms);
    const std::uint64_t now = budget.in_use() - others.held();
    calm = now == held && now > 0 ? calm + 1 : 0;
    held = now;
  }
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, kReaders * base::kBodyLimits.pressed_read_bytes);

  EXPECT_EQ(proxy.curl(fmt::format("http://127.0.0.1:{}/probe", small.port())), "hello");

  others.release(others.held());
  for (auto& s : readers) {
    const auto [answer, clean] = test::read_to_end(s);
    EXPECT_TRUE(clean);
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(answer.substr(head_end + 4) == body) << answer.size() - head_end - 4;
  }
}

// Each exchange under way counts its own state against the store's body budget until its answer's
// body ends, so clients that stop reading leave less room for bodies in memory rather than adding
// their memory on top of a full budget. Here the budget is what the stalled readers' exchanges
// count: an answer that comes meanwhile goes to the spool, and once the readers are gone the next
// one is kept in memory again.
TEST(ProxyStalledReaders, EachCountsAgainstTheBodyBudgetUntilItsAnswerEnds) {
  constexpr int kReaders = 6;
  const std::uint64_t charge = base::kBodyLimits.live_exchange_bytes;
  std::string body;
  for (int i = 0; i < (8 << 20); ++i) body.push_back(static_cast<char>((i * 13 + i / 4096) & 0xff));
  CannedOrigin origin(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body, false,
                      true);
  CannedOrigin small("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  test::RunningProxy proxy(nullptr, {}, {}, {}, [&](state::AppStateOptions& options) {
    options.body_memory_budget_bytes = kReaders * charge;
  });
  auto& traffic = proxy.state().traffic();

  asio::io_context io;
  std::vector<tcp::socket> readers = ask_without_reading(io, proxy, origin.port(), kReaders);
  const auto settle = [&](auto done) {
    for (int tries = 0; tries < 2000 && !done(); ++tries) std::this_thread::sleep_for(5ms);
    return done();
  };
  ASSERT_TRUE(settle([&] { return traffic.body_budget_in_use() >= kReaders * charge; }))
      << traffic.body_budget_in_use();

  // The probe's answer, with the answer's id, once it is recorded.
  const auto probe = [&](const std::string& path) -> std::string {
    EXPECT_EQ(proxy.curl(fmt::format("http://127.0.0.1:{}{}", small.port(), path)), "hello");
    std::string id;
    settle([&] {
      traffic.for_each_request([&](const models::RequestDetails& d) {
        if (d.request.url.ends_with(path) && d.response) id = d.request.id;
      });
      return !id.empty();
    });
    return id;
  };
  const std::string during = probe("/during");
  ASSERT_FALSE(during.empty());
  EXPECT_TRUE(traffic.body_in_spool(during, true));

  for (auto& s : readers) s.close();
  ASSERT_TRUE(settle([&] { return traffic.body_budget_in_use() < charge; })) << traffic.body_budget_in_use();
  const std::string after = probe("/after");
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(traffic.body_in_spool(after, true));
  traffic.read_request(after, [](const models::RequestDetails& d) {
    ASSERT_TRUE(d.response && d.response->body);
    EXPECT_EQ(std::string(d.response->body->begin(), d.response->body->end()), "hello");
  });
}

}  // namespace
}  // namespace corvane::proxy
