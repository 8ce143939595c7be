// TLS termination of intercepted tunnels through the real proxy on 127.0.0.1: a real certificate
// authority in the run's data folder, openssl s_client and curl as the clients, raw sockets for
// what they cannot send, origins of our own for the origin certificate check, and a request
// handler that answers every decrypted request with a fixed body.
#include "proxy/mitm/handler.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "certs/manager.h"
#include "certs/test_ca_support.h"
#include "certs/tls_client.h"
#include "http/answers.h"
#include "proxy/mitm/log.h"
#include "proxy/origin_support.h"
#include "proxy/running_proxy.h"
#include "proxy/server/machinery.h"
#include "proxy/test_ca_upstream.h"
#include "state/hosts/certificate_rejections.h"
#include "state/hosts/ssl_hosts.h"
#include "state/hosts/upstream_trust.h"
#include "state/traffic/traffic_store.h"
#include "support/log_capture.h"
#include "support/runtime.h"
#include "test_clients.h"

namespace corvane::proxy::mitm {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using spdlog::level::level_enum;
using namespace std::chrono_literals;

// No origin listens on port 1: the origin check finds no verdict and the normal leaf is served.
constexpr std::uint16_t kClosedPort = 1;

TEST(CertificateRefusalTest, OnlyCertificateAlertsAndEndsOfStreamAreRefusals) {
  const auto alert = [](int description) {
    return boost::system::error_code(
        static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_AD_REASON_OFFSET + description)),
        asio::error::get_ssl_category());
  };
  struct Case {
    boost::system::error_code error;
    std::optional<CertificateRefusal> expected;
  };
  const std::vector<Case> cases = {
      {alert(SSL_AD_BAD_CERTIFICATE), CertificateRefusal::Alert},
      {alert(SSL_AD_UNSUPPORTED_CERTIFICATE), CertificateRefusal::Alert},
      {alert(SSL_AD_CERTIFICATE_REVOKED), CertificateRefusal::Alert},
      {alert(SSL_AD_CERTIFICATE_EXPIRED), CertificateRefusal::Alert},
      {alert(SSL_AD_CERTIFICATE_UNKNOWN), CertificateRefusal::Alert},
      {alert(SSL_AD_UNKNOWN_CA), CertificateRefusal::Alert},
      {alert(SSL_AD_ILLEGAL_PARAMETER), std::nullopt},
      {alert(SSL_AD_HANDSHAKE_FAILURE), std::nullopt},
      {alert(SSL_AD_NO_APPLICATION_PROTOCOL), std::nullopt},
      // Our own failure, not an alert the client sent.
      {boost::system::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_NO_APPLICATION_PROTOCOL)),
                                 asio::error::get_ssl_category()),
       std::nullopt},
      {boost::system::error_code(
           static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING)),
           asio::error::get_ssl_category()),
       CertificateRefusal::Closed},
      {asio::error::eof, CertificateRefusal::Closed},
      {asio::ssl::error::stream_truncated, CertificateRefusal::Closed},
      {asio::error::connection_reset, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(certificate_refusal(c.error), c.expected) << c.error.message();
}

// The first bytes a TLS client sends: one ClientHello offering no ALPN.
std::string client_hello_bytes() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(len));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Accepts TCP connections and never says a word: a TLS handshake with it never finishes.
class SilentOrigin {
 public:
  SilentOrigin() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentOrigin() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      held_.push_back(std::move(socket));
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
  std::thread thread_;
};

class MitmHandlerTest : public ::testing::Test {
 protected:
  // Short enough to keep the slow-origin case quick, long enough for a local TLS handshake.
  static constexpr auto kOriginCheckLimit = 2s;

  explicit MitmHandlerTest(MitmOptions options = {})
      : options_(std::move(options)),
        proxy_(nullptr, [this](const std::shared_ptr<const ProxyServices>& services) {
          return make_interception(services);
        }) {
    EXPECT_TRUE(proxy::testing::intercept_host(proxy_.state(), "127.0.0.1"));
    ca_file_ = certs::manager::ca_cert_file(proxy_.data_dir()).string();
  }
  // The proxy's own references go last, while its runtime still runs (the pool's end posts to it).
  ~MitmHandlerTest() override {
    interception_.reset();
    upstream_.reset();
  }

  std::shared_ptr<Interception> make_interception(const std::shared_ptr<const ProxyServices>& services) {
    auto opened = certs::CertificateManager::open(services->state->data_dir());
    EXPECT_TRUE(opened) << opened.error().full_text();
    if (!opened) return nullptr;
    upstream_ = services->upstream;
    MitmOptions options = options_;
    options.origin_check_timeout = kOriginCheckLimit;
    auto answer = [this](const TunnelRequestContext& tunnel) -> InterceptedRequestHandler {
      {
        std::lock_guard lock(mu_);
        tunnels_.push_back(fmt::format("{}:{}", tunnel.host, tunnel.port));
      }
      return [host = tunnel.host](InterceptedRequest request) -> asio::awaitable<ServiceResult> {
        co_return http::build_response(
            200, http::full_body(fmt::format("decrypted {} {} {} v{}", host, request.head.method,
                                             request.head.target, request.head.version)));
      };
    };
    interception_ = std::make_shared<MitmInterception>(*opened, services->upstream, answer, options);
    return interception_;
  }

  std::string s_client(std::uint16_t port, const std::string& args) {
    return test::run_command(
        fmt::format("echo | timeout 20 openssl s_client -proxy 127.0.0.1:{} -connect 127.0.0.1:{} {} 2>&1",
                    proxy_.endpoint().port(), port, args));
  }

  // A raw client: the CONNECT and its answer head, then the connection for the test to go on with.
  tcp::socket connect_tunnel(std::uint16_t port) {
    auto socket = proxy_.connect();
    asio::write(socket, asio::buffer(fmt::format(
                            "CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", port)));
    std::string head;
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    return socket;
  }

  // Accepts one connection and runs the interception on it as the CONNECT handler would once it
  // has answered; "" for a handling without an error.
  asio::awaitable<std::string> intercept_one(tcp::acceptor& acceptor, std::uint16_t origin_port) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    const auto peer = socket.remote_endpoint();
    auto handler =
        interception_->make_handler(InterceptionServices{proxy_.shared_state(), peer, nullptr, {}});
    const HeaderList connect_headers;
    UpgradedConnection tunnel{make_byte_stream(std::move(socket)), {}};
    auto handling = handler->handle(connect_headers, std::move(tunnel), "127.0.0.1", origin_port);
    auto result = co_await std::move(handling);
    co_return result ? std::string() : result.error();
  }

  std::vector<models::RequestSummary> traffic() { return proxy_.state().traffic().get_all_summaries(); }

  std::vector<std::string> tunnels() {
    std::lock_guard lock(mu_);
    return tunnels_;
  }

  corvane::testing::LogCapture mitm_log_{logger(), spdlog::level::trace};
  corvane::testing::LogCapture default_log_;
  std::mutex mu_;
  std::vector<std::string> tunnels_;                      // host:port of every request handler made
  std::shared_ptr<upstream::UpstreamServices> upstream_;  // the run's, for a test's own origin trust
  std::shared_ptr<Interception> interception_;
  MitmOptions options_;
  test::RunningProxy proxy_;
  std::string ca_file_;
};

TEST_F(MitmHandlerTest, PresentsALeafForTheConnectHostWhateverTheServerNameAndNegotiatesAlpn) {
  struct Case {
    std::string alpn_args;
    std::string shown;  // what s_client prints
    std::string label;  // of the established line
  };
  const std::vector<Case> cases = {
      {"-alpn h2", "ALPN protocol: h2", "h2"},
      {"-alpn http/1.1", "ALPN protocol: http/1.1", "http/1.1"},
      {"-alpn spdy/3,h2,http/1.1", "ALPN protocol: h2", "h2"},
      {"", "No ALPN negotiated", "http/1.1"},
  };
  std::size_t established = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpn_args);
    const std::string out =
        s_client(kClosedPort, fmt::format("-servername other.example -CAfile '{}' -verify_ip 127.0.0.1 "
                                          "-verify_return_error {}",
                                          ca_file_, c.alpn_args));
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    // A chain of two: the leaf, then our CA.
    EXPECT_NE(out.find("\n 1 s:"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n 2 s:"), std::string::npos) << out;
    ++established;
    ASSERT_TRUE(mitm_log_.wait_for(level_enum::info, "TLS connection established with client", established));
    EXPECT_EQ(mitm_log_.find(level_enum::info, "TLS connection established").back(),
              fmt::format("TLS connection established with client for 127.0.0.1 (alpn={})", c.label));
  }
  // Every handshake was an acceptance, noted for the client and host; none is traffic.
  EXPECT_EQ(proxy_.state().certificate_rejections().size(), 1u);
  EXPECT_TRUE(traffic().empty());
}

TEST_F(MitmHandlerTest, ServesDecryptedRequestsWithTheTunnelsHandlerOverBothProtocols) {
  for (const std::string version : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(version);
    const std::string out = proxy_.curl(
        fmt::format("{} --cacert '{}' https://127.0.0.1:{}/inside?q=1", version, ca_file_, kClosedPort));
    EXPECT_EQ(out, fmt::format("decrypted 127.0.0.1 GET /inside?q=1 v{}", version == "--http2" ? 20 : 11));
  }
  EXPECT_EQ(tunnels(), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:1"}));
  EXPECT_TRUE(
      mitm_log_.contains(level_enum::info, "TLS connection established with client for 127.0.0.1 (alpn=h2)"));
  EXPECT_TRUE(mitm_log_.contains(level_enum::info,
                                 "TLS connection established with client for 127.0.0.1 (alpn=http/1.1)"));
}

// An intercepted connection counts against the body budget from its handshake until it ends, idle
// between its exchanges too, and gives the charge back when its client goes.
TEST_F(MitmHandlerTest, AnInterceptedConnectionCountsAgainstTheBodyBudgetUntilItCloses) {
  auto& store = proxy_.state().traffic();
  const auto charged = [&] { return store.body_budget_in_use() - store.body_memory_bytes(); };
  ASSERT_EQ(charged(), 0u);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> tls(connect_tunnel(kClosedPort), ctx);
  tls.handshake(asio::ssl::stream_base::client);
  asio::write(tls, asio::buffer(std::string_view("GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  const std::string_view answer = "decrypted 127.0.0.1 GET /idle v11";
  std::string got;
  boost::system::error_code ec;
  while (!got.ends_with(answer) && !ec) {
    char piece[1024];
    got.append(piece, tls.read_some(asio::buffer(piece), ec));
  }
  ASSERT_TRUE(got.ends_with(answer)) << got << ec.message();
  // Answered and kept open: the connection alone is charged.
  EXPECT_EQ(charged(), base::kBodyLimits.intercepted_connection_bytes);

  tls.lowest_layer().close();
  for (int i = 0; i < 1000 && charged() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(charged(), 0u);
}

TEST_F(MitmHandlerTest, AnAlpnListWithoutHttpEndsWithNoApplicationProtocolAndIsNoRefusal) {
  const std::string out = s_client(kClosedPort, fmt::format("-CAfile '{}' -alpn spdy/3", ca_file_));
  EXPECT_NE(out.find("no application protocol"), std::string::npos) << out;
  ASSERT_TRUE(default_log_.wait_for(level_enum::err, "MITM tunnel error for 127.0.0.1:1: "));
  const auto errors = mitm_log_.find(level_enum::err, "TLS accept failed for 127.0.0.1: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no application protocol"), std::string::npos) << errors[0];
  EXPECT_TRUE(traffic().empty());
  EXPECT_TRUE(mitm_log_.find(level_enum::info, "refused").empty());
}

TEST_F(MitmHandlerTest, ACurlWithoutTheCaIsRecordedAsARefusalByAlert) {
  const std::string out = proxy_.curl(fmt::format("https://127.0.0.1:{}/", kClosedPort));
  EXPECT_NE(out.find("certificate"), std::string::npos) << out;
  ASSERT_TRUE(mitm_log_.wait_for(level_enum::info, "client refused the Corvane certificate for 127.0.0.1: "));
  const auto refused = mitm_log_.find(level_enum::info, "client refused the Corvane certificate");
  EXPECT_NE(refused[0].find("unknown ca"), std::string::npos) << refused[0];
  const auto recorded = traffic();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "CONNECT");
  EXPECT_EQ(recorded[0].url, "https://127.0.0.1:1");
  EXPECT_EQ(recorded[0].failure, models::RequestFailure::CertificateRejected);
  EXPECT_EQ(recorded[0].request_status, models::RequestStatus::Failed);
  EXPECT_TRUE(tunnels().empty());
  EXPECT_TRUE(default_log_.find(level_enum::err, "MITM tunnel error").empty());
}

TEST_F(MitmHandlerTest, AClientThatClosesBeforeAnyByteIsLoggedQuietlyAndNotStored) {
  {
    auto socket = connect_tunnel(kClosedPort);
    socket.close();
  }
  ASSERT_TRUE(
      mitm_log_.wait_for(level_enum::debug, "client closed the tunnel to 127.0.0.1 before starting TLS"));
  EXPECT_TRUE(traffic().empty());
  EXPECT_TRUE(mitm_log_.at(level_enum::err).empty());
  EXPECT_TRUE(default_log_.find(level_enum::err, "MITM tunnel error").empty());
}

TEST_F(MitmHandlerTest, PlainHttpInsideTheTunnelIsAnAcceptError) {
  auto socket = connect_tunnel(kClosedPort);
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  (void)test::read_to_end(socket);
  ASSERT_TRUE(default_log_.wait_for(level_enum::err, "MITM tunnel error for 127.0.0.1:1: "));
  EXPECT_EQ(mitm_log_.find(level_enum::err, "TLS accept failed for 127.0.0.1: ").size(), 1u);
  EXPECT_TRUE(traffic().empty());
}

TEST_F(MitmHandlerTest, AClosedHandshakeCountsUntilTheClientHasAcceptedTheCertificate) {
  const std::string hello = client_hello_bytes();
  const auto hello_then_close = [&] {
    auto socket = connect_tunnel(kClosedPort);
    asio::write(socket, asio::buffer(hello));
    socket.shutdown(tcp::socket::shutdown_send);
    (void)test::read_to_end(socket);
  };
  hello_then_close();
  ASSERT_TRUE(mitm_log_.wait_for(level_enum::info, "client refused the Corvane certificate for 127.0.0.1: "));
  ASSERT_EQ(traffic().size(), 1u);
  EXPECT_EQ(traffic()[0].failure, models::RequestFailure::CertificateRejected);

  EXPECT_NE(proxy_.curl(fmt::format("--cacert '{}' https://127.0.0.1:{}/", ca_file_, kClosedPort))
                .find("decrypted"),
            std::string::npos);
  hello_then_close();
  ASSERT_TRUE(mitm_log_.wait_for(
      level_enum::debug, "client that trusted the Corvane certificate for 127.0.0.1 closed a handshake"));
  EXPECT_EQ(traffic().size(), 1u);
  EXPECT_EQ(mitm_log_.find(level_enum::info, "client refused the Corvane certificate").size(), 1u);

  // Once the CA changes, no earlier acceptance vouches for the client: its next close is a refusal.
  proxy_.state().forget_certificate_acceptances();
  hello_then_close();
  ASSERT_TRUE(
      mitm_log_.wait_for(level_enum::info, "client refused the Corvane certificate for 127.0.0.1: ", 2));
  EXPECT_EQ(traffic().size(), 2u);
}

TEST_F(MitmHandlerTest, AnExpiredOriginCertificateIsPassedOnAndItsAcceptanceNoted) {
  corvane::testing::TestCa origin_ca;
  corvane::testing::CertSpec spec;
  spec.not_before = -48h;
  spec.not_after = -24h;
  const auto leaf = origin_ca.issue(spec);
  corvane::testing::TestOrigin origin(corvane::testing::TestOrigin::Mode::TlsHttp1, &leaf);
  const std::string url = fmt::format("https://127.0.0.1:{}/", origin.port());

  // Our CA does not vouch for a leaf that carries the origin's fault.
  const std::string refused = proxy_.curl(fmt::format("--cacert '{}' {}", ca_file_, url));
  EXPECT_EQ(refused.find("decrypted"), std::string::npos) << refused;
  ASSERT_TRUE(mitm_log_.wait_for(level_enum::info,
                                 "client refused the certificate fault for 127.0.0.1: the certificate"));
  EXPECT_TRUE(traffic().empty());
  EXPECT_TRUE(mitm_log_.find(level_enum::info, "client refused the Corvane certificate").empty());
  auto entry = proxy_.state().upstream_trust().entry("127.0.0.1", origin.port());
  EXPECT_FALSE(entry->policy());

  const std::string accepted_out = proxy_.curl("-k " + url);
  EXPECT_TRUE(accepted_out.starts_with("decrypted 127.0.0.1 GET / v")) << accepted_out;
  EXPECT_EQ(entry->policy(), certs::sha256(leaf.der));
  const auto accepted =
      mitm_log_.find(level_enum::info, "client accepted the certificate fault for 127.0.0.1: ");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_NE(accepted[0].find("expired"), std::string::npos) << accepted[0];
  // The acceptance of a faulty origin's leaf is not an acceptance of our certificate.
  EXPECT_EQ(proxy_.state().certificate_rejections().size(), 0u);
}

// Two tunnels to one origin within the verdict's 300 s cost the origin one trust probe: the second
// tunnel's check reads the verdict the first one's probe recorded, and the origin sees no second
// connection. The interception is driven without the CONNECT handler, whose pre-warm would connect
// to the origin on every tunnel and hide the probe's own handshakes.
TEST_F(MitmHandlerTest, TwoTunnelsToOneOriginCostItOneTrustProbe) {
  corvane::testing::TestCa origin_ca;
  const auto leaf = origin_ca.issue({});
  corvane::testing::TestOrigin origin(corvane::testing::TestOrigin::Mode::TlsHttp1, &leaf);
  upstream_->connector = certs::build_tls_connector(certs::mitm_server_alpn_protocols(),
                                                    certs::TrustSource::pem(origin_ca.pem()));
  corvane::testing::Runtime runtime;
  tcp::acceptor acceptor(runtime.io(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto ca_der = certs::manager::read_ca_cert_der(proxy_.data_dir());
  ASSERT_TRUE(ca_der && *ca_der);
  const std::string ca_pem = certs::manager::pem_encode_cert(**ca_der);
  for (int tunnel = 1; tunnel <= 2; ++tunnel) {
    SCOPED_TRACE(tunnel);
    auto handled = asio::co_spawn(runtime.strand(), intercept_one(acceptor, origin.port()), asio::use_future);
    {
      corvane::testing::TlsClient client(acceptor.local_endpoint().port(), ca_pem,
                                         corvane::testing::kAlpnHttp11);
      client.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_TRUE(client.read_answer().ends_with("decrypted 127.0.0.1 GET / v11"));
    }
    EXPECT_EQ(handled.get(), "");
    EXPECT_EQ(origin.accepts(), 1);
  }
  EXPECT_EQ(origin.handshakes(), 1);
  // The origin's verdict is Trusted: the normal leaf both times.
  EXPECT_TRUE(mitm_log_.find(level_enum::info, "certificate fault").empty());
  // The pooled origin connection lives on this test's runtime, which ends before the proxy's pool.
  upstream_->pool->clear();
}

TEST_F(MitmHandlerTest, AnOriginCheckThatTakesTooLongIsDroppedAndTheNormalLeafServed) {
  SilentOrigin origin;
  const std::string out =
      proxy_.curl(fmt::format("--cacert '{}' https://127.0.0.1:{}/slow", ca_file_, origin.port()));
  EXPECT_EQ(out, "decrypted 127.0.0.1 GET /slow v20");
  EXPECT_TRUE(mitm_log_.contains(
      level_enum::debug,
      fmt::format("origin certificate check for 127.0.0.1:{} did not finish in 2s", origin.port())));
}

// Clients that go silent inside a tunnel, under short limits so each is closed within the test.
class MitmSilenceTest : public MitmHandlerTest {
 protected:
  static constexpr auto kLimit = 500ms;
  MitmSilenceTest() : MitmHandlerTest(short_limits()) {}
  static MitmOptions short_limits() {
    MitmOptions options;
    options.handshake_timeout = kLimit;
    options.serve.limits.head_timeout = kLimit;
    options.serve.limits.idle_timeout = kLimit;
    options.serve.limits.read_timeout = kLimit;
    options.serve.limits.http2.preface_timeout = kLimit;
    options.serve.limits.http2.idle_timeout = kLimit;
    return options;
  }
};

using TlsOverTunnel = asio::ssl::stream<tcp::socket>;

// What a stream gave until it ended, and how it ended. The wait is bounded: a connection the proxy
// leaves open for ten seconds ends with would_block.
template <class Stream>
std::pair<std::string, boost::system::error_code> read_until_closed(Stream& stream) {
  std::string got;
  std::string buf(16 * 1024, '\0');
  stream.lowest_layer().non_blocking(true);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = stream.read_some(asio::buffer(buf), ec);
    got.append(buf.data(), n);
    if (ec != asio::error::would_block && ec) return {got, ec};
    if (!ec) continue;
    if (std::chrono::steady_clock::now() >= until) return {got, ec};
    pollfd ready{stream.lowest_layer().native_handle(), POLLIN, 0};
    (void)::poll(&ready, 1, 100);
  }
}

TEST_F(MitmSilenceTest, ASilentOrStalledClientIsClosedAtItsLimitInEveryPhase) {
  const std::string hello = client_hello_bytes();
  const std::string h2_preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                 std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  struct Case {
    std::string name;
    std::string alpn;  // wire form; empty: no TLS from the client
    std::string sent;  // before going silent
    bool read_answer_first = false;
    std::string answer_starts;  // what the proxy writes before it closes, "" for anything
  };
  const std::vector<Case> cases = {
      {"no ClientHello", "", "", false, ""},
      {"half a ClientHello", "", hello.substr(0, hello.size() / 2), false, ""},
      {"HTTP/1.1 without a request", std::string(corvane::testing::kAlpnHttp11), "", false, ""},
      {"HTTP/1.1 half a head", std::string(corvane::testing::kAlpnHttp11),
       "GET /half HTTP/1.1\r\nHost: a\r\n", false, "HTTP/1.1 408"},
      {"HTTP/1.1 idle after an answer", std::string(corvane::testing::kAlpnHttp11),
       "GET /once HTTP/1.1\r\nHost: a\r\n\r\n", true, ""},
      {"HTTP/2 without a preface", std::string(corvane::testing::kAlpnH2), "", false, ""},
      {"HTTP/2 idle after SETTINGS", std::string(corvane::testing::kAlpnH2), h2_preface, false, ""},
  };
  struct Outcome {
    std::string got;
    boost::system::error_code ended;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Outcome> outcomes(cases.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] {
      const Case& c = cases[i];
      Outcome& out = outcomes[i];
      tcp::socket socket = connect_tunnel(kClosedPort);
      if (c.alpn.empty()) {
        asio::write(socket, asio::buffer(c.sent));
        const auto started = std::chrono::steady_clock::now();
        std::tie(out.got, out.ended) = read_until_closed(socket);
        out.took = std::chrono::steady_clock::now() - started;
        return;
      }
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      TlsOverTunnel tls(std::move(socket), ctx);
      SSL_set_alpn_protos(tls.native_handle(), reinterpret_cast<const unsigned char*>(c.alpn.data()),
                          static_cast<unsigned>(c.alpn.size()));
      tls.handshake(asio::ssl::stream_base::client);
      if (!c.sent.empty()) asio::write(tls, asio::buffer(c.sent));
      const auto started = std::chrono::steady_clock::now();
      std::tie(out.got, out.ended) = read_until_closed(tls);
      out.took = std::chrono::steady_clock::now() - started;
    });
  }
  for (auto& client : clients) client.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Outcome& out = outcomes[i];
    EXPECT_NE(out.ended, asio::error::would_block) << "still open after 10s";
    EXPECT_NE(out.ended, asio::error::try_again) << "still open after 10s";
    EXPECT_LT(out.took, 8s);
    EXPECT_TRUE(out.got.starts_with(cases[i].answer_starts)) << out.got;
    if (cases[i].read_answer_first) {
      EXPECT_NE(out.got.find("decrypted 127.0.0.1 GET /once"), std::string::npos);
    }
  }
  EXPECT_EQ(
      mitm_log_.find(level_enum::debug, "TLS handshake with the client for 127.0.0.1 did not finish in 500ms")
          .size(),
      2u);
  // A handshake that ran out of time is no refusal.
  EXPECT_TRUE(traffic().empty());
  EXPECT_TRUE(default_log_.find(level_enum::err, "MITM tunnel error").empty());
  const auto& registry = task_registry(proxy_.state());
  for (int i = 0; i < 200 && registry.count(ProxyTaskKind::Mitm) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(registry.count(ProxyTaskKind::Mitm), 0u);
}

// The engine's own request handlers behind an origin whose TLS handshake takes longer than the
// origin check may: the check gives up, and the tunnel's requests still reach the origin and come
// back with its answers.
TEST(MitmSlowOriginTest, AnOriginSlowerThanTheCheckServesTheTunnelsRequests) {
  corvane::testing::TestCa origin_ca;
  const auto leaf = origin_ca.issue({});
  corvane::testing::TestOrigin origin(corvane::testing::TestOrigin::Mode::TlsHttp1, &leaf);
  origin.delay_handshakes(6s);
  corvane::testing::LogCapture mitm_log{logger(), spdlog::level::trace};
  test::RunningProxy proxy(nullptr, [&](const std::shared_ptr<const ProxyServices>& services) {
    return proxy::testing::engine_interception(services, origin_ca.pem());
  });
  ASSERT_TRUE(proxy::testing::intercept_host(proxy.state(), "localhost"));
  const std::string ca_file = certs::manager::ca_cert_file(proxy.data_dir()).string();
  const std::string out = test::run_command(
      fmt::format("curl -s -S --max-time 40 -x http://127.0.0.1:{} --cacert '{}' -w ' %{{http_code}}' "
                  "https://localhost:{}/first https://localhost:{}/second 2>&1",
                  proxy.endpoint().port(), ca_file, origin.port(), origin.port()));
  EXPECT_NE(out.find("h1 GET /first "), std::string::npos) << out;
  EXPECT_NE(out.find("h1 GET /second "), std::string::npos) << out;
  EXPECT_EQ(out.find(" 504"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" 200")) << out;
  EXPECT_TRUE(mitm_log.contains(
      level_enum::debug,
      fmt::format("origin certificate check for localhost:{} did not finish in 5s", origin.port())));
}

// One HTTP/2 request as a client sends it first: preface, empty SETTINGS, and a HEADERS frame of
// literal fields (no index, no Huffman) that ends the stream.
std::string h2_get(std::string_view authority, std::string_view path) {
  std::string block;
  const auto literal = [&](std::string_view name, std::string_view value) {
    block.push_back('\0');
    block.push_back(static_cast<char>(name.size()));
    block.append(name);
    block.push_back(static_cast<char>(value.size()));
    block.append(value);
  };
  literal(":method", "GET");
  literal(":scheme", "https");
  literal(":authority", authority);
  literal(":path", path);
  std::string out = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  const std::size_t n = block.size();
  out += std::string{static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8),
                     static_cast<char>(n),
                     '\x01',
                     '\x05',
                     '\0',
                     '\0',
                     '\0',
                     '\x01'};
  return out + block;
}

// Clients that ask for a large answer through the engine's interception, stop reading, and reset:
// every interception task ends, whatever it was waiting on when the reset came: the service, the
// close_notify, or the answer's next piece from an origin connection that has nothing to send.
TEST(MitmStalledResetTest, ClientsThatStallThenResetLeaveNoTask) {
  corvane::testing::TestCa origin_ca;
  const auto leaf = origin_ca.issue({});
  corvane::testing::TestOrigin origin(corvane::testing::TestOrigin::Mode::TlsHttp2, &leaf);
  test::RunningProxy proxy(nullptr, [&](const std::shared_ptr<const ProxyServices>& services) {
    return proxy::testing::engine_interception(services, origin_ca.pem());
  });
  ASSERT_TRUE(proxy::testing::intercept_host(proxy.state(), "localhost"));
  const auto& registry = task_registry(proxy.state());
  const std::string path = "/big/8388608";
  constexpr int kClients = 200;
  constexpr int kParallel = 20;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kParallel; ++w) {
    workers.emplace_back([&] {
      asio::io_context io;
      for (int i = next++; i < kClients; i = next++) {
        tcp::socket socket(io);
        socket.connect(proxy.endpoint());
        asio::write(socket,
                    asio::buffer(fmt::format("CONNECT localhost:{0} HTTP/1.1\r\nHost: localhost:{0}\r\n\r\n",
                                             origin.port())));
        std::string head;
        asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        TlsOverTunnel tls(std::move(socket), ctx);
        const bool h2 = i % 2 == 1;
        const std::string_view alpn = h2 ? corvane::testing::kAlpnH2 : corvane::testing::kAlpnHttp11;
        SSL_set_alpn_protos(tls.native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
        boost::system::error_code ec;
        tls.handshake(asio::ssl::stream_base::client, ec);
        if (ec) continue;
        const std::string request =
            h2 ? h2_get("localhost", path) : fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", path);
        asio::write(tls, asio::buffer(request), ec);
        // Some read a little of the answer first; then nothing more is read for a while.
        // The wait for the answer is bounded: a proxy that never answers gets the reset all the same.
        if (i % 4 >= 2) {
          tls.lowest_layer().non_blocking(true);
          std::string some(16 * 1024, '\0');
          const auto until = std::chrono::steady_clock::now() + 5s;
          std::size_t got = 0;
          while (got < some.size() && std::chrono::steady_clock::now() < until) {
            got += tls.read_some(asio::buffer(some), ec);
            if (ec != asio::error::would_block && ec) break;
            if (ec) {
              pollfd ready{tls.lowest_layer().native_handle(), POLLIN, 0};
              (void)::poll(&ready, 1, 100);
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i % 5) * 20));
        tls.lowest_layer().set_option(asio::socket_base::linger(true, 0), ec);
        tls.lowest_layer().close(ec);
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int i = 0; i < 1000 && registry.count(ProxyTaskKind::Mitm) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(registry.count(ProxyTaskKind::Mitm), 0u);
  EXPECT_EQ(registry.count(ProxyTaskKind::Connection), 0u);
  EXPECT_EQ(tunnel_budget(proxy.state())->in_flight(), 0u);
}

}  // namespace
}  // namespace corvane::proxy::mitm
