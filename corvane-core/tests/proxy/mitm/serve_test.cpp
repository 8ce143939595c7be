// Serving decrypted connections over real TLS on 127.0.0.1: curl (HTTP/2 and HTTP/1.1) and small
// clients of our own against an acceptor that completes the handshake (ALPN h2, http/1.1) and
// hands the stream to the serving entry with a test handler.
#include "proxy/mitm/serve.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/send_budget.h"
#include "base/spawn.h"
#include "certs/test_ca_support.h"
#include "http/answers.h"
#include "http/body_limit.h"
#include "proxy/mitm/log.h"
#include "proxy/tls_byte_stream.h"
#include "support/log_capture.h"
#include "support/runtime.h"
#include "test_clients.h"

namespace corvane::proxy::mitm {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using corvane::testing::H2Client;
using corvane::testing::TlsClient;
using namespace std::chrono_literals;

// Bytes of every value, in an order that a shifted or dropped piece cannot reproduce.
std::string pattern(std::size_t size, unsigned seed = 7) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// One large answer held as shared bytes, as a stored or local answer is, made once for the program.
const SharedBytes& shared_answer() {
  static const SharedBytes bytes(pattern(16 << 20, 11));
  return bytes;
}

// The program's resident memory.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Run {
  int status = -1;
  std::string out;
};

Run run_shell(const std::string& command) {
  Run run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A body handed out in pieces of `piece` bytes, counting what it has handed out.
class CountedBody final : public BodyStream {
 public:
  CountedBody(std::string bytes, std::size_t piece, std::shared_ptr<std::atomic<std::size_t>> produced)
      : bytes_(std::move(bytes)), piece_(piece), produced_(std::move(produced)) {}
  asio::awaitable<BodyResult> next_frame() override {
    if (off_ == bytes_.size()) co_return std::optional<BodyFrame>();
    const std::size_t n = std::min(piece_, bytes_.size() - off_);
    auto frame = BodyFrame::owned(bytes_.substr(off_, n));
    off_ += n;
    produced_->fetch_add(n);
    co_return std::optional<BodyFrame>(std::move(frame));
  }
  bool is_end_stream() const override { return off_ == bytes_.size(); }
  std::optional<std::uint64_t> exact_size() const override { return std::nullopt; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t off_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> produced_;
};

// Copies a handed-over stream back to itself until the client ends its side, then ends ours.
asio::awaitable<void> echo_tunnel(PendingUpgrade pending) {
  auto got = co_await pending.wait();
  if (!got) co_return;
  ByteStream stream = std::move(got->stream);
  if (!got->early_bytes.empty()) (void)co_await stream.write(asio::buffer(got->early_bytes));
  std::array<char, 4096> buf;
  while (true) {
    auto n = co_await stream.read_some(asio::buffer(buf));
    if (!n) break;
    if (!co_await stream.write(asio::buffer(buf.data(), *n))) co_return;
  }
  (void)co_await stream.shutdown_send();
  stream.close();
}

// What the test handler saw and a gate that holds "/hold" requests.
struct Seen {
  std::mutex mu;
  std::vector<InterceptedRequest> heads;  // body and upgrade taken
  std::atomic<int> holding{0};
  std::atomic<int> cut_short{0};  // "/hold" waits that ended without the release
  std::atomic<int> entered{0};
  CancellationToken release;
  // "/item/N" answers only once this many have arrived, so they must be in flight together.
  std::atomic<int> barrier{0};  // set by the test while the server runs
  std::atomic<int> items{0};
  CancellationToken items_arrived;
  std::shared_ptr<std::atomic<std::size_t>> produced = std::make_shared<std::atomic<std::size_t>>(0);
};

asio::awaitable<ServiceResult> test_handler(std::shared_ptr<Seen> seen, InterceptedRequest request) {
  const std::string target = request.head.target;
  const bool h2 = request.head.version == 20;
  {
    InterceptedRequest copy;
    copy.head = request.head;
    copy.protocol = request.protocol;
    copy.authority = request.authority;
    std::lock_guard lock(seen->mu);
    seen->heads.push_back(std::move(copy));
  }
  seen->entered.fetch_add(1);
  if (request.head.method == "CONNECT" && request.protocol) {
    if (target == "/chat-with-body")
      co_return http::build_response_with_headers(200, {{"content-length", "5"}}, http::full_body("hello"));
    asio::co_spawn(co_await asio::this_coro::executor, echo_tunnel(std::move(*request.upgrade)),
                   asio::detached);
    co_return http::build_response(200, http::empty_body());
  }
  if (target == "/ws") {
    asio::co_spawn(co_await asio::this_coro::executor, echo_tunnel(std::move(*request.upgrade)),
                   asio::detached);
    co_return http::build_response_with_headers(101, {{"Connection", "Upgrade"}, {"Upgrade", "echo"}},
                                                http::empty_body());
  }
  if (target == "/fail") co_return std::unexpected(ProxyServiceError::blocked("r1"));
  if (target == "/echo") {
    auto body = co_await http::body_limit::collect_bounded(std::move(request.body), 64 << 20);
    if (!body) co_return http::error_response(502, "body broke off");
    co_return http::build_response(200, http::full_body(*body));
  }
  if (target.starts_with("/echo-from-another-strand")) {
    // Read on a strand of its own over the runtime's threads, as an upstream connection whose home
    // is such a strand reads the request body it sends.
    const auto here = co_await asio::this_coro::executor;
    const auto loop = here.target<asio::strand<asio::any_io_executor>>()->get_inner_executor();
    const auto io = loop.target<asio::strand<asio::io_context::executor_type>>()->get_inner_executor();
    auto body = co_await base::run_on(asio::make_strand(io),
                                      http::body_limit::collect_bounded(std::move(request.body), 64 << 20));
    if (!body) co_return http::error_response(502, "body broke off");
    co_return http::build_response(200, http::full_body(*body));
  }
  if (target == "/big")
    co_return http::build_response(200,
                                   std::make_unique<CountedBody>(pattern(3 << 20), 16384, seen->produced));
  if (target == "/slow-reader")
    co_return http::build_response(200,
                                   std::make_unique<CountedBody>(pattern(2 << 20), 16384, seen->produced));
  if (target == "/shared") co_return http::build_response(200, http::full_body(shared_answer()));
  if (target == "/hold") {
    seen->holding.fetch_add(1);
    co_await wait_cancelled(seen->release);
    if (!seen->release.is_cancelled()) seen->cut_short.fetch_add(1);
    co_return http::error_response(200, "held");
  }
  if (target.starts_with("/item/")) {
    if (seen->items.fetch_add(1) + 1 >= seen->barrier) seen->items_arrived.cancel();
    co_await wait_cancelled(seen->items_arrived);
    co_return http::error_response(200, "item-" + target.substr(6));
  }
  if (target == "/headers") {
    HeaderList headers = {{"x-plain-lower", "a"}, {"X-Recorded-CASE", "b"}, {"content-type", "text/plain"}};
    if (h2) {
      headers.emplace_back("Connection", "x-hop");
      headers.emplace_back("x-hop", "1");
      headers.emplace_back("Keep-Alive", "timeout=5");
    }
    co_return http::build_response_with_headers(200, std::move(headers), http::full_body("ok"));
  }
  co_return http::error_response(404, "no such test path");
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned inlen, void*) {
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

class MitmServeTest : public ::testing::Test {
 protected:
  explicit MitmServeTest(ServeLimits limits = {})
      : limits_(limits), tls_(asio::ssl::context::tls_server), acceptor_(runtime_.io()) {
    auto leaf = ca_.issue({});
    tls_.use_certificate_chain(asio::buffer(leaf.cert_pem));
    tls_.use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), select_alpn, nullptr);
    dir_ = fs::temp_directory_path() / fs::path("mitm-serve-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir_);
    write_file(dir_ / "ca.pem", ca_.pem());
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(runtime_.io(), accept_loop(), asio::detached);
  }
  ~MitmServeTest() override {
    shutdown_.cancel();
    seen_->release.cancel();
    runtime_.run(close_acceptor());
    // Every served connection ends before the fixture goes.
    eventually([&] { return served_.load() == ended_.load(); });
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  asio::awaitable<void> close_acceptor() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    co_return;
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(runtime_.strand(), serve_one(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve_one(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> tls(std::move(socket), tls_);
    auto [ec] =
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const unsigned char* alpn = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(tls.native_handle(), &alpn, &len);
    const AppProtocol protocol =
        protocol_from_alpn(std::string_view(reinterpret_cast<const char*>(alpn), len));
    served_.fetch_add(1);
    InterceptedRequestHandler handler = [seen = seen_](InterceptedRequest request) {
      return test_handler(seen, std::move(request));
    };
    // Named: g++ 12 destroys an aggregate temporary of a co_await expression twice.
    ServeOptions options;
    options.http2_counters = counters_;
    options.limits = limits_;
    co_await serve_decrypted_connection(make_byte_stream(std::move(tls)), protocol, "localhost", 443,
                                        std::move(handler), shutdown_, std::move(options));
    ended_.fetch_add(1);
  }

  std::string curl(const std::string& args) {
    return "curl -sS --max-time 30 --cacert " + (dir_ / "ca.pem").string() + " " + args;
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits for a condition another thread makes true; the bound only keeps a broken test from hanging.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  bool all_ended() {
    return eventually([&] { return served_.load() > 0 && served_.load() == ended_.load(); });
  }

  const ServeLimits limits_;
  corvane::testing::TestCa ca_;
  corvane::testing::Runtime runtime_{2};
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  fs::path dir_;
  CancellationToken shutdown_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<Http2ServerCounters> counters_ = std::make_shared<Http2ServerCounters>();
  std::atomic<int> served_{0};
  std::atomic<int> ended_{0};
};

TEST(MitmProtocol, H2OnlyForExactlyH2) {
  EXPECT_EQ(protocol_from_alpn("h2"), AppProtocol::Http2);
  for (std::string_view other : {"", "http/1.1", "h2c", "H2", "h2 "})
    EXPECT_EQ(protocol_from_alpn(other), AppProtocol::Http1);
}

TEST(MitmConnectionEnd, ClientGoneIsACloseAndTheRestAnError) {
  auto io = [](std::errc e) {
    TransportError err;
    err.kind = TransportError::Kind::Io;
    err.io = std::make_error_code(e);
    return err;
  };
  auto of_kind = [](TransportError::Kind kind) {
    TransportError err;
    err.kind = kind;
    return err;
  };
  using Kind = TransportError::Kind;
  for (auto kind : {Kind::Incomplete, Kind::Timeout, Kind::Canceled, Kind::Closed, Kind::Service})
    EXPECT_TRUE(is_client_close(of_kind(kind)));
  for (auto kind : {Kind::Malformed, Kind::TooLarge}) EXPECT_FALSE(is_client_close(of_kind(kind)));
  for (auto e : {std::errc::connection_reset, std::errc::connection_aborted, std::errc::broken_pipe})
    EXPECT_TRUE(is_client_close(io(e)));
  EXPECT_FALSE(is_client_close(io(std::errc::permission_denied)));
  TransportError truncated;
  truncated.kind = Kind::Io;
  truncated.io = boost::system::error_code(asio::ssl::error::stream_truncated);
  EXPECT_TRUE(is_client_close(truncated));

  corvane::testing::LogCapture log(logger(), spdlog::level::debug);
  log_connection_end("a.test", ServeResult{});
  log_connection_end("a.test", std::unexpected(io(std::errc::connection_reset)));
  log_connection_end("a.test", std::unexpected(of_kind(Kind::Malformed)));
  EXPECT_EQ(log.at(spdlog::level::debug).size(), 1u);
  EXPECT_TRUE(log.at(spdlog::level::debug).at(0).starts_with("MITM connection closed for a.test: "));
  EXPECT_EQ(log.at(spdlog::level::err).size(), 1u);
  EXPECT_TRUE(log.at(spdlog::level::err).at(0).starts_with("MITM connection error for a.test: "));
}

// Uploads and downloads arrive byte for byte, over both protocols.
TEST_F(MitmServeTest, BodiesPassExactlyBothWays) {
  const std::string upload = pattern(1 << 20, 3);
  write_file(dir_ / "upload.bin", upload);
  for (std::string proto : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(proto);
    auto echoed = run_shell(curl(proto + " --data-binary @" + (dir_ / "upload.bin").string() + " -o " +
                                 (dir_ / "echo.bin").string() + " " + url("/echo")));
    ASSERT_EQ(echoed.status, 0) << echoed.out;
    EXPECT_TRUE(read_file(dir_ / "echo.bin") == upload);
    auto big = run_shell(curl(proto + " -o " + (dir_ / "big.bin").string() + " " + url("/big")));
    ASSERT_EQ(big.status, 0) << big.out;
    EXPECT_TRUE(read_file(dir_ / "big.bin") == pattern(3 << 20));
  }
  std::lock_guard lock(seen_->mu);
  ASSERT_EQ(seen_->heads.size(), 4u);
  EXPECT_EQ(seen_->heads[0].head.version, 20u);
  EXPECT_EQ(seen_->heads[0].head.method, "POST");
  EXPECT_EQ(seen_->heads[0].authority, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(seen_->heads[2].head.version, 11u);
}

// A request body read by a coroutine of another strand over the same threads, which the session's
// own dispatches resume inside the connection's strand at times: each wait for the next DATA frame
// still wakes on the connection's strand, so no window update or answer is lost to a step taken
// beside the session's. (Under ThreadSanitizer the old check reported a race in every run.)
TEST_F(MitmServeTest, ABodyReadFromAnotherStrandArrivesWhole) {
  const std::string upload = pattern(2 << 20, 5);
  write_file(dir_ / "upload.bin", upload);
  fs::create_directories(dir_ / "echoes");
  auto run = run_shell(curl("--http2 -Z --parallel-max 8 --data-binary @" + (dir_ / "upload.bin").string() +
                            " -o '" + (dir_ / "echoes").string() + "/#1' '" +
                            url("/echo-from-another-strand?[1-8]") + "'"));
  ASSERT_EQ(run.status, 0) << run.out;
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(read_file(dir_ / "echoes" / std::to_string(i)) == upload) << i;
}

// Forty requests on one HTTP/2 connection, none answered until twenty are in flight together.
TEST_F(MitmServeTest, ManyStreamsAreHandledConcurrently) {
  seen_->barrier = 20;
  fs::create_directories(dir_ / "items");
  auto run = run_shell(curl("--http2 -Z --parallel-max 40 -o '" + (dir_ / "items").string() + "/#1' '" +
                            url("/item/[1-40]") + "'"));
  ASSERT_EQ(run.status, 0) << run.out;
  for (int i = 1; i <= 40; ++i)
    EXPECT_EQ(read_file(dir_ / "items" / std::to_string(i)), "item-" + std::to_string(i));
  EXPECT_EQ(served_.load(), 1);
  EXPECT_EQ(counters_->streams.load(), 40u);
}

// A handler's error resets only its own stream; the other is answered on the same connection.
TEST_F(MitmServeTest, HandlerErrorResetsOnlyItsStream) {
  seen_->barrier = 1;
  H2Client client(port_, ca_.pem());
  const auto failing = client.submit("GET", "/fail");
  const auto fine = client.submit("GET", "/item/7");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(failing).closed && client.stream(fine).closed; }));
  EXPECT_TRUE(client.stream(failing).reset);
  EXPECT_EQ(client.stream(failing).close_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(client.stream(fine).status, 200);
  EXPECT_EQ(client.stream(fine).body, "item-7");
  EXPECT_FALSE(client.goaway);
  EXPECT_EQ(counters_->local_resets.load(), 1u);
}

// A client's reset reaches the handling where it waits; the connection carries on.
TEST_F(MitmServeTest, ClientResetCancelsTheHandling) {
  H2Client client(port_, ca_.pem());
  const auto held = client.submit("GET", "/hold");
  ASSERT_TRUE(eventually([&] { return seen_->holding.load() == 1; }));
  nghttp2_submit_rst_stream(client.session(), NGHTTP2_FLAG_NONE, held, NGHTTP2_CANCEL);
  client.flush();
  ASSERT_TRUE(eventually([&] { return seen_->cut_short.load() == 1; }));
  const auto next = client.submit("GET", "/headers");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(next).closed; }));
  EXPECT_EQ(client.stream(next).status, 200);
  EXPECT_EQ(counters_->local_resets.load(), 0u);
}

// The reset past the connection's bound of error resets ends the connection with ENHANCE_YOUR_CALM.
TEST_F(MitmServeTest, TooManyErrorResetsEndTheConnection) {
  H2Client client(port_, ca_.pem());
  const auto limit = kHttp2ServerLimits.max_local_resets;
  for (std::uint64_t i = 0; i <= limit; ++i) client.submit("GET", "/fail");
  ASSERT_TRUE(client.pump_until([&] { return client.goaway; }));
  EXPECT_EQ(client.goaway_code, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_EQ(counters_->local_resets.load(), limit + 1);
}

TEST_F(MitmServeTest, HandlerErrorEndsAnHttp1ConnectionQuietly) {
  corvane::testing::LogCapture log(logger(), spdlog::level::debug);
  TlsClient client(port_, ca_.pem(), corvane::testing::kAlpnHttp11);
  client.write("GET /fail HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(client.read_some(), "");
  ASSERT_TRUE(log.wait_for(spdlog::level::debug, "MITM connection closed for localhost: "));
  EXPECT_TRUE(log.at(spdlog::level::err).empty());
}

// The response of an HTTP/2 stream loses its hop-by-hop fields and gains Date and content-length;
// over HTTP/1.1 the request keeps the client's spelling and the response names are written as
// recorded, else in Title-Case.
TEST_F(MitmServeTest, HeaderNamesAndAddedFields) {
  auto h1 = run_shell(curl("--http1.1 -i -H 'X-MiXed-Case: yes' " + url("/headers")));
  ASSERT_EQ(h1.status, 0) << h1.out;
  EXPECT_NE(h1.out.find("\r\nX-Plain-Lower: a\r\n"), std::string::npos) << h1.out;
  EXPECT_NE(h1.out.find("\r\nX-Recorded-CASE: b\r\n"), std::string::npos) << h1.out;
  EXPECT_NE(h1.out.find("\r\nDate: "), std::string::npos) << h1.out;
  {
    std::lock_guard lock(seen_->mu);
    ASSERT_EQ(seen_->heads.size(), 1u);
    EXPECT_TRUE(
        std::any_of(seen_->heads[0].head.headers.begin(), seen_->heads[0].head.headers.end(),
                    [](const HeaderPair& p) { return p.first == "X-MiXed-Case" && p.second == "yes"; }));
  }

  H2Client client(port_, ca_.pem());
  const auto id = client.submit("GET", "/headers");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(id).closed; }));
  auto& st = client.stream(id);
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body, "ok");
  std::vector<std::string> names;
  for (const auto& [n, v] : st.headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"x-plain-lower", "x-recorded-case", "content-type",
                                             "content-length", "date"}));
  EXPECT_EQ(st.headers.at(3).second, "2");
}

// A stop while two streams are in flight sends GOAWAY at once; both are still answered, then the
// connection ends cleanly.
TEST_F(MitmServeTest, StopSendsGoawayAndLetsAcceptedStreamsFinish) {
  corvane::testing::LogCapture log(logger(), spdlog::level::debug);
  H2Client client(port_, ca_.pem());
  const auto first = client.submit("GET", "/hold");
  const auto second = client.submit("GET", "/hold");
  ASSERT_TRUE(eventually([&] { return seen_->holding.load() == 2; }));
  shutdown_.cancel();
  ASSERT_TRUE(client.pump_until([&] { return client.goaway; }));
  EXPECT_EQ(client.goaway_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(client.goaway_last_stream, second);
  EXPECT_FALSE(client.stream(first).closed);
  seen_->release.cancel();
  // A server that closes with bytes of the client's unread (its SETTINGS ACK) sends a reset, which
  // throws away the answers the client has received but not read yet.
  ASSERT_TRUE(client.pump_until([&] { return client.stream(first).closed && client.stream(second).closed; }))
      << client.tls().last_error.message();
  for (auto id : {first, second}) {
    EXPECT_EQ(client.stream(id).status, 200);
    EXPECT_EQ(client.stream(id).body, "held");
    EXPECT_FALSE(client.stream(id).reset);
  }
  while (client.pump()) {
  }
  EXPECT_TRUE(all_ended());
  EXPECT_TRUE(log.lines().empty());
}

// A client that sends its 201st stream while 200 are in flight (before it has read the server's
// SETTINGS, as a client that does not wait for them does) has that one refused by the HTTP/2
// layer: the handler never sees it, the 200 are answered and the connection serves on.
TEST_F(MitmServeTest, AStreamPastTheConcurrencyLimitIsRefused) {
  const int limit = static_cast<int>(kHttp2ServerLimits.max_concurrent_streams);
  H2Client client(port_, ca_.pem(), 2 * limit);
  std::vector<std::int32_t> held;
  for (int i = 0; i < limit; ++i) held.push_back(client.submit("GET", "/hold"));
  const auto refused = client.submit("GET", "/hold");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(refused).closed; }));
  EXPECT_TRUE(client.stream(refused).reset);
  EXPECT_EQ(client.stream(refused).close_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  ASSERT_TRUE(eventually([&] { return seen_->holding.load() == limit; }));
  seen_->release.cancel();
  ASSERT_TRUE(client.pump_until([&] {
    return std::all_of(held.begin(), held.end(), [&](std::int32_t id) { return client.stream(id).closed; });
  }));
  for (auto id : held) {
    EXPECT_EQ(client.stream(id).status, 200);
    EXPECT_EQ(client.stream(id).body, "held");
  }
  EXPECT_EQ(seen_->entered.load(), limit);
  EXPECT_EQ(counters_->streams.load(), static_cast<std::uint64_t>(limit));
  const auto next = client.submit("GET", "/headers");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(next).closed; }));
  EXPECT_EQ(client.stream(next).status, 200);
  EXPECT_FALSE(client.goaway);
}

// A client that goes away after the handshake without a request is not an error of ours, however
// it leaves: with close_notify, without it (its unread SETTINGS and session tickets make that a
// reset), or by dropping the connection. Nothing is logged above DEBUG.
TEST_F(MitmServeTest, AClientThatLeavesAfterTheHandshakeIsNoError) {
  corvane::testing::LogCapture log(logger(), spdlog::level::debug);
  for (auto alpn : {corvane::testing::kAlpnH2, corvane::testing::kAlpnHttp11}) {
    {
      TlsClient polite(port_, ca_.pem(), alpn);
      boost::system::error_code ec;
      polite.stream().shutdown(ec);  // sends close_notify and reads the server's
    }
    { TlsClient silent(port_, ca_.pem(), alpn); }
    TlsClient dropped(port_, ca_.pem(), alpn);
    linger reset{1, 0};  // the close sends a TCP reset
    ::setsockopt(dropped.stream().lowest_layer().native_handle(), SOL_SOCKET, SO_LINGER, &reset,
                 sizeof reset);
    dropped.drop();
  }
  // A drop may come before the server has finished its side of the handshake; then nothing is served.
  ASSERT_TRUE(eventually([&] { return served_.load() >= 4 && ended_.load() == served_.load(); }));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level, spdlog::level::debug) << line.text;
    EXPECT_TRUE(line.text.starts_with("MITM connection closed for localhost: ")) << line.text;
  }
}

TEST_F(MitmServeTest, StopClosesAnIdleHttp1ConnectionAtOnce) {
  corvane::testing::LogCapture log(logger(), spdlog::level::debug);
  TlsClient client(port_, ca_.pem(), corvane::testing::kAlpnHttp11);
  EXPECT_EQ(client.alpn(), "http/1.1");
  client.write("GET /headers HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(client.read_answer().starts_with("HTTP/1.1 200 OK\r\n"));
  shutdown_.cancel();
  EXPECT_EQ(client.read_some(), "");
  EXPECT_EQ(client.last_error, asio::error::eof);  // a TLS close, not a dropped connection
  EXPECT_TRUE(all_ended());
  EXPECT_TRUE(log.lines().empty());
}

// A client that takes nothing keeps its window shut: the server holds at most its send bound for
// the stream and stops reading the answer's body there; once the client reads, every byte comes.
TEST_F(MitmServeTest, SlowReaderBoundsWhatTheServerBuffers) {
  H2Client client(port_, ca_.pem());
  client.set_consume(false);
  const auto id = client.submit("GET", "/slow-reader");
  const std::size_t bound = kHttp2ServerLimits.send_buffer_bytes;
  ASSERT_TRUE(eventually([&] { return counters_->peak_stream_send_buffer_bytes.load() >= bound; }));
  EXPECT_EQ(counters_->peak_stream_send_buffer_bytes.load(), bound);
  // What left the buffer is within the client's initial window; the pump holds at most one piece.
  EXPECT_LE(seen_->produced->load(), 65'535u + bound + 16'384u);
  client.set_consume(true);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(id).closed; }));
  EXPECT_TRUE(client.stream(id).body == pattern(2 << 20));
  EXPECT_EQ(counters_->peak_stream_send_buffer_bytes.load(), bound);
}

// A shared answer goes out a send bound at a time on each stream: streams whose client takes
// nothing hold that much of it, never a copy of the whole; every byte still comes once they read.
TEST_F(MitmServeTest, StreamsOfASharedAnswerHoldNoCopyOfItWhole) {
  constexpr std::size_t kStreams = 4;
  const std::size_t bound = kHttp2ServerLimits.send_buffer_bytes;
  const std::size_t whole = shared_answer().size();
  H2Client client(port_, ca_.pem());
  client.set_consume(false);
  const std::size_t before = resident_bytes();
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < kStreams; ++i) ids.push_back(client.submit("GET", "/shared"));
  // Every stream's buffer filled to its bound, less what the client's first window took.
  ASSERT_TRUE(eventually([&] { return base::client_send_budget().in_use() + 65'535u >= kStreams * bound; }));
  EXPECT_LT(resident_bytes() - before, 2 * whole);
  // Windows as wide as the answers, so the rest comes in few round trips.
  nghttp2_session_set_local_window_size(client.session(), NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(kStreams * whole));
  for (const auto id : ids)
    nghttp2_session_set_local_window_size(client.session(), NGHTTP2_FLAG_NONE, id,
                                          static_cast<std::int32_t>(whole));
  client.set_consume(true);
  client.flush();
  ASSERT_TRUE(client.pump_until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.stream(id).closed; });
  }));
  for (const auto id : ids) {
    EXPECT_EQ(client.stream(id).status, 200);
    EXPECT_TRUE(client.stream(id).body == shared_answer().view()) << client.stream(id).body.size();
  }
}

// While the process's send budget is spent (others' clients stopped reading), a stream whose client
// takes nothing holds one piece rather than its send bound; once the client reads, every byte comes.
TEST_F(MitmServeTest, SlowReaderHoldsOnePieceWhileTheSendBudgetIsSpent) {
  base::SendHold others;
  others.add(base::client_send_budget().limit());
  H2Client client(port_, ca_.pem());
  client.set_consume(false);
  const auto id = client.submit("GET", "/slow-reader");
  constexpr std::size_t kPiece = 16'384;
  // The client's initial window takes four pieces, less a byte; the fifth waits in the pump.
  ASSERT_TRUE(eventually([&] { return seen_->produced->load() >= 65'535u + kPiece; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(counters_->peak_stream_send_buffer_bytes.load(), kPiece);
  EXPECT_LE(seen_->produced->load(), 65'535u + 2 * kPiece);
  client.set_consume(true);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(id).closed; }));
  EXPECT_TRUE(client.stream(id).body == pattern(2 << 20));
  EXPECT_EQ(counters_->peak_stream_send_buffer_bytes.load(), kPiece);
}

// A client that dies while sending a body ends its connection as a close, not an error.
TEST_F(MitmServeTest, ClientDroppingMidBodyIsLoggedAsAClose) {
  corvane::testing::LogCapture log(logger(), spdlog::level::debug);
  {
    TlsClient client(port_, ca_.pem(), corvane::testing::kAlpnHttp11);
    client.write("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n0123456789");
    ASSERT_TRUE(eventually([&] { return seen_->entered.load() == 1; }));
    client.drop();
  }
  ASSERT_TRUE(log.wait_for(spdlog::level::debug, "MITM connection closed for localhost: "));
  {
    H2Client client(port_, ca_.pem());
    const auto id = client.submit("POST", "/echo", {{"content-length", "100000"}}, std::nullopt, true);
    client.send(id, "0123456789");
    ASSERT_TRUE(eventually([&] { return seen_->entered.load() == 2; }));
    client.tls().drop();
  }
  ASSERT_TRUE(log.wait_for(spdlog::level::debug, "MITM connection closed for localhost: ", 2));
  EXPECT_TRUE(log.at(spdlog::level::err).empty());
}

// An answer that ends before the request body did: a client still sending finishes its body and the
// stream closes cleanly; one that stops sending gets the stream ended by a NO_ERROR reset.
TEST_F(MitmServeTest, AnAnswerBeforeTheBodyEndsLetsTheBodyFinishOrEndsTheStreamWithoutError) {
  H2Client client(port_, ca_.pem());
  const std::string part(1000, 'x');
  const auto finishing = client.submit(
      "POST", "/item/1", {{"content-length", std::to_string(2 * part.size())}}, std::nullopt, true);
  client.send(finishing, part);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(finishing).ended; }));
  EXPECT_EQ(client.stream(finishing).body, "item-1");
  EXPECT_FALSE(client.stream(finishing).closed);
  client.send(finishing, part, true);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(finishing).closed; }));
  EXPECT_FALSE(client.stream(finishing).reset);

  const auto stalled = client.submit("POST", "/item/2", {{"content-length", "100000"}}, std::nullopt, true);
  client.send(stalled, part);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(stalled).closed; }));
  EXPECT_EQ(client.stream(stalled).body, "item-2");
  EXPECT_TRUE(client.stream(stalled).ended);
  EXPECT_TRUE(client.stream(stalled).reset);
  EXPECT_EQ(client.stream(stalled).close_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(counters_->local_resets.load(), 0u);
  EXPECT_FALSE(client.goaway);
}

// A request body that stops arriving ends at the read limit: the handler learns it broke off, its
// answer goes out and the stream is reset, while a body on another stream of the same connection
// that comes slowly but steadily is read whole.
class MitmServeLimitsTest : public MitmServeTest {
 protected:
  static constexpr auto kLimit = 500ms;
  MitmServeLimitsTest() : MitmServeTest(short_limits()) {}
  static ServeLimits short_limits() {
    ServeLimits limits;
    limits.read_timeout = kLimit;
    return limits;
  }
};

TEST_F(MitmServeLimitsTest, ASilentHttp2RequestBodyEndsItsStreamOnly) {
  corvane::testing::LogCapture log(logger(), spdlog::level::debug);
  H2Client client(port_, ca_.pem());
  const auto silent = client.submit("POST", "/echo", {{"content-length", "100000"}}, std::nullopt, true);
  client.send(silent, "0123456789");
  const std::string piece(1000, 's');
  const auto steady = client.submit("POST", "/echo", {{"content-length", std::to_string(8 * piece.size())}},
                                    std::nullopt, true);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    client.send(steady, piece, i == 7);
  }
  // Pumped only while bytes wait, so a stream that never ends fails the test instead of hanging it.
  const int fd = client.tls().stream().lowest_layer().native_handle();
  const auto done = [&] { return client.stream(silent).closed && client.stream(steady).ended; };
  while (!done() && std::chrono::steady_clock::now() - started < 8s) {
    pollfd ready{fd, POLLIN, 0};
    if ((SSL_pending(client.tls().stream().native_handle()) > 0 || ::poll(&ready, 1, 100) > 0) &&
        !client.pump())
      break;
  }
  ASSERT_TRUE(done());

  const auto& cut = client.stream(silent);
  EXPECT_EQ(cut.status, 502);
  EXPECT_EQ(cut.body, "body broke off");
  EXPECT_TRUE(cut.reset);
  EXPECT_EQ(cut.close_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(client.stream(steady).status, 200);
  EXPECT_EQ(client.stream(steady).body, std::string(8 * piece.size(), 's'));
  EXPECT_FALSE(client.goaway);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "HTTP/2 stream " + std::to_string(silent) +
                                                     " sent no request body for 500ms: its body ends"));

  // The connection still serves new streams.
  const auto after = client.submit("GET", "/headers");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(after).ended; }));
  EXPECT_EQ(client.stream(after).body, "ok");
}

// An extended CONNECT answered 200 becomes a byte stream the handler's tunnel reads and writes;
// ending the client's side ends the tunnel's, and the stream closes without a reset.
TEST_F(MitmServeTest, ExtendedConnectHandsTheStreamOver) {
  H2Client client(port_, ca_.pem());
  ASSERT_TRUE(client.pump_until([&] {
    return nghttp2_session_get_remote_settings(client.session(), NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) ==
           1;
  }));
  const auto id = client.submit("CONNECT", "/chat", {}, std::string("websocket"), true);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(id).status != 0; }));
  EXPECT_EQ(client.stream(id).status, 200);
  client.send(id, "hello tunnel");
  ASSERT_TRUE(client.pump_until([&] { return client.stream(id).body.size() >= 12; }));
  EXPECT_EQ(client.stream(id).body, "hello tunnel");
  const std::string more = pattern(600'000, 11);  // past the send bound: the tunnel's writes wait for room
  client.send(id, more, true);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(id).closed; }));
  EXPECT_TRUE(client.stream(id).ended);
  EXPECT_FALSE(client.stream(id).reset);
  EXPECT_TRUE(client.stream(id).body == "hello tunnel" + more);
  std::lock_guard lock(seen_->mu);
  ASSERT_EQ(seen_->heads.size(), 1u);
  EXPECT_EQ(seen_->heads[0].head.method, "CONNECT");
  EXPECT_EQ(seen_->heads[0].head.target, "/chat");
  EXPECT_EQ(seen_->heads[0].protocol, std::optional<std::string>("websocket"));
}

TEST_F(MitmServeTest, ExtendedConnectAnsweredWithABodyIsReset) {
  H2Client client(port_, ca_.pem());
  ASSERT_TRUE(client.pump_until([&] {
    return nghttp2_session_get_remote_settings(client.session(), NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) ==
           1;
  }));
  const auto id = client.submit("CONNECT", "/chat-with-body", {}, std::string("websocket"), true);
  ASSERT_TRUE(client.pump_until([&] { return client.stream(id).closed; }));
  EXPECT_TRUE(client.stream(id).reset);
  EXPECT_EQ(client.stream(id).close_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(client.stream(id).status, 0);
}

// A 101 over HTTP/1.1 hands the decrypted stream over, with the bytes sent behind the request, and
// the serving ends without a line.
TEST_F(MitmServeTest, Http1UpgradeHandsTheTlsStreamOver) {
  corvane::testing::LogCapture log(logger(), spdlog::level::debug);
  TlsClient client(port_, ca_.pem(), corvane::testing::kAlpnHttp11);
  client.write("GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly ");
  const std::string answer = client.read_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
  std::string echoed = client.take_buffered();
  client.write("and late");
  while (echoed.size() < 14) {
    auto more = client.read_some();
    ASSERT_FALSE(more.empty());
    echoed += more;
  }
  EXPECT_EQ(echoed, "early and late");
  EXPECT_TRUE(eventually([&] { return ended_.load() == 1; }));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace corvane::proxy::mitm
