// The decrypting end of an intercepted CONNECT tunnel: origin check, TLS accept, serving.

#include "proxy/mitm/handler.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <string_view>
#include <utility>

#include "certs/manager.h"
#include "http/answers.h"
#include "network/deadline.h"
#include "proxy/host.h"
#include "proxy/mitm/log.h"
#include "proxy/server/proxy_services.h"
#include "proxy/tls_byte_stream.h"
#include "proxy/upstream/probe.h"
#include "state/app_state.h"
#include "state/hosts/certificate_rejections.h"
#include "state/hosts/upstream_trust.h"
#include "state/traffic/traffic_store.h"

namespace corvane::proxy::mitm {
namespace {

namespace asio = boost::asio;

// Where a connection's TLS object finds the flag its ClientHello callback sets.
int hello_flag_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Marks a configuration whose TLS objects report their ClientHello.
int hello_watch_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Runs once the whole ClientHello has been read and before anything of the configuration is used.
int note_client_hello(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  if (auto* seen = static_cast<bool*>(SSL_get_ex_data(ssl, hello_flag_index()))) *seen = true;
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Installs the ClientHello callback on a configuration the first time a tunnel uses it. Every TLS
// object of these configurations is made here after this call, so no handshake reads the callback
// while it is being set.
void watch_client_hello(SSL_CTX* ctx) {
  static std::mutex mu;
  static char marker;
  std::lock_guard lock(mu);
  if (SSL_CTX_get_ex_data(ctx, hello_watch_index()) == &marker) return;
  SSL_CTX_set_client_hello_cb(ctx, note_client_hello, nullptr);
  SSL_CTX_set_ex_data(ctx, hello_watch_index(), &marker);
}

bool is_end_of_stream(const boost::system::error_code& error) {
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) return true;
  return error.category() == asio::error::get_ssl_category() &&
         ERR_GET_LIB(static_cast<unsigned long>(error.value())) == ERR_LIB_SSL &&
         ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

std::string error_text(const boost::system::error_code& error) {
  return error.message();
}

// Cancels the client connection when the handshake runs out of time. The timer runs on the task's
// strand, as the handshake does; the shared flag keeps a late expiry off a connection that has
// moved on, also when the task is aborted with the expiry already queued.
class HandshakeDeadline {
 public:
  HandshakeDeadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
                    ByteStream& stream)
      : timer_(executor), state_(std::make_shared<State>()) {
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, &stream](const boost::system::error_code& ec) {
      if (ec || state->done) return;
      state->fired = true;
      stream.cancel();
    });
  }
  ~HandshakeDeadline() { finish(); }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

  // Ends the watch; true when the limit ran out first.
  bool finish() {
    state_->done = true;
    timer_.cancel();
    return state_->fired;
  }

 private:
  struct State {
    bool done = false;
    bool fired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace

std::optional<CertificateRefusal> certificate_refusal(const boost::system::error_code& error) {
  if (is_end_of_stream(error)) return CertificateRefusal::Closed;
  if (error.category() != asio::error::get_ssl_category()) return std::nullopt;
  const auto code = static_cast<unsigned long>(error.value());
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return std::nullopt;
  const int reason = ERR_GET_REASON(code);
  if (reason <= SSL_AD_REASON_OFFSET) return std::nullopt;
  switch (reason - SSL_AD_REASON_OFFSET) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
      return CertificateRefusal::Alert;
    default:
      return std::nullopt;
  }
}

MitmHandler::MitmHandler(InterceptionServices services,
                         std::shared_ptr<const certs::CertificateManager> certificates,
                         std::shared_ptr<const upstream::UpstreamServices> upstream,
                         RequestHandlerFactory make_handler, MitmOptions options)
    : services_(std::move(services)),
      certificates_(std::move(certificates)),
      upstream_(std::move(upstream)),
      make_handler_(std::move(make_handler)),
      options_(std::move(options)) {}

asio::awaitable<std::shared_ptr<const certs::OriginCertProblem>> MitmHandler::origin_problem(
    std::string host, std::uint16_t port) const {
  auto checked = co_await check_origin(std::move(host), port);
  co_return std::move(checked.problem);
}

asio::awaitable<MitmHandler::OriginCheck> MitmHandler::check_origin(std::string host,
                                                                    std::uint16_t port) const {
  const auto limit = options_.origin_check_timeout;
  // Checked under the name the decrypted requests' own connections use (an IPv6 literal bare), so
  // its verdict is theirs.
  auto verdict = co_await network::within(
      upstream::resolve_origin_trust(*upstream_, std::string(bare_host(host)), port), limit);
  if (!verdict) {
    logger()->debug("origin certificate check for {}:{} did not finish in {}", host, port,
                    network::limit_text(limit));
    co_return OriginCheck{};
  }
  if (verdict->kind != state::TrustVerdict::Kind::Untrusted) co_return OriginCheck{};
  co_return OriginCheck{verdict->problem};
}

asio::awaitable<std::expected<void, std::string>> MitmHandler::handle(const HeaderList& connect_headers,
                                                                      UpgradedConnection tunnel,
                                                                      std::string host, std::uint16_t port) {
  state::AppState& state = *services_.state;
  const OriginCheck checked = co_await check_origin(host, port);
  const std::shared_ptr<const certs::OriginCertProblem>& problem = checked.problem;

  // Chosen before the client is read: the server name it sends is never consulted.
  auto config = problem ? certificates_->get_server_config_for_untrusted_origin(host, *problem)
                        : certificates_->get_server_config(host);
  if (!config) co_return std::unexpected(config.error().full_text());

  // Held until the connection ends, whatever it does meanwhile.
  const state::BodyReservation connection_charge = state.traffic().charge_intercepted_connection();
  SSL_CTX* ctx = (*config)->native();
  watch_client_hello(ctx);
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) co_return std::unexpected(std::string("cannot make a TLS object for the client"));
  // Set by the ClientHello callback, read once the handshake has ended, all on this coroutine.
  bool hello_seen = false;
  SSL_set_ex_data(ssl, hello_flag_index(), &hello_seen);
  TlsLayer tls(with_prefix(std::move(tunnel.stream), std::move(tunnel.early_bytes)), ssl);

  boost::system::error_code error;
  bool timed_out = false;
  {
    HandshakeDeadline deadline(co_await asio::this_coro::executor, options_.handshake_timeout,
                               tls.next_layer());
    error = co_await tls.handshake(TlsLayer::Side::Server);
    timed_out = deadline.finish();
  }
  SSL_set_ex_data(ssl, hello_flag_index(), nullptr);
  if (timed_out) {
    // Neither a refusal nor an acceptance: the client never finished.
    logger()->debug("TLS handshake with the client for {} did not finish in {}", host,
                    network::limit_text(options_.handshake_timeout));
    co_return std::expected<void, std::string>();
  }

  if (error && !hello_seen) {
    if (is_end_of_stream(error)) {
      logger()->debug("client closed the tunnel to {} before starting TLS", host);
      co_return std::expected<void, std::string>();
    }
    logger()->error("TLS accept failed for {}: {}", host, error_text(error));
    co_return std::unexpected(error_text(error));
  }

  const std::optional<std::string_view> app_name =
      services_.client_info ? std::optional<std::string_view>(services_.client_info->display_name)
                            : std::nullopt;
  const std::optional<models::SimulatorDevice> simulator =
      services_.client_info ? services_.client_info->simulator : std::nullopt;
  const std::string peer_ip = services_.client_addr.address().to_string();

  if (error) {
    if (problem) {
      logger()->info("client refused the certificate fault for {}: {}", host, problem->summary());
      co_return std::expected<void, std::string>();
    }
    const auto refusal = certificate_refusal(error);
    if (!refusal) {
      logger()->error("TLS accept failed for {}: {}", host, error_text(error));
      co_return std::unexpected(error_text(error));
    }
    state::RejectionReport report;
    report.headers = connect_headers;
    report.peer_ip = peer_ip;
    report.host = host;
    if (app_name) report.application_name = std::string(*app_name);
    report.simulator = simulator;
    report.port = port;
    report.closed_without_alert = *refusal == CertificateRefusal::Closed;
    if (state.record_certificate_rejection(std::move(report))) {
      logger()->info("client refused the Corvane certificate for {}: {}", host, error_text(error));
    } else {
      logger()->debug("client that trusted the Corvane certificate for {} closed a handshake", host);
    }
    co_return std::expected<void, std::string>();
  }

  if (problem) {
    state.upstream_trust().note_client_accepted(host, port, problem->fingerprint);
    logger()->info("client accepted the certificate fault for {}: {}", host, problem->summary());
  } else {
    state.note_certificate_accepted(peer_ip, app_name, simulator, host);
  }

  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  const AppProtocol protocol =
      protocol_from_alpn(std::string_view(reinterpret_cast<const char*>(alpn), alpn ? alpn_len : 0));
  logger()->info("TLS connection established with client for {} (alpn={})", host, protocol_label(protocol));

  InterceptedRequestHandler handler = make_handler_(
      TunnelRequestContext{services_.state, host, port, services_.client_addr, services_.client_info});
  co_await serve_decrypted_connection(make_byte_stream(std::move(tls)), protocol, std::move(host), port,
                                      std::move(handler), services_.cancel_token, options_.serve);
  co_return std::expected<void, std::string>();
}

MitmInterception::MitmInterception(std::shared_ptr<const certs::CertificateManager> certificates,
                                   std::shared_ptr<const upstream::UpstreamServices> upstream,
                                   RequestHandlerFactory make_handler, MitmOptions options)
    : certificates_(std::move(certificates)),
      upstream_(std::move(upstream)),
      make_handler_(std::move(make_handler)),
      options_(std::move(options)) {}

std::unique_ptr<InterceptionHandler> MitmInterception::make_handler(InterceptionServices services) {
  return std::make_unique<MitmHandler>(std::move(services), certificates_, upstream_, make_handler_,
                                       options_);
}

namespace {

// A coroutine with its inputs as parameters, so its frame owns copies of them for as long as the
// request runs, whatever becomes of the handler that started it.
boost::asio::awaitable<ServiceResult> serve_through_engine(
    std::shared_ptr<const ProxyServices> services, std::string host, std::uint16_t port,
    boost::asio::ip::tcp::endpoint client_addr, std::shared_ptr<const client_info::ClientInfo> client_info,
    InterceptedRequest request) {
  ProxyRequest forwarded{std::move(request.head), std::move(request.body), std::move(request.upgrade),
                         std::move(request.protocol)};
  // Named before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto answer = handle_https_request(std::move(forwarded), std::move(services), std::move(host), port,
                                     client_addr, std::move(client_info));
  ServiceResult result = co_await std::move(answer);
  co_return result;
}

}  // namespace

RequestHandlerFactory engine_request_handlers(std::shared_ptr<const ProxyServices> services) {
  return [services = std::move(services)](const TunnelRequestContext& tunnel) -> InterceptedRequestHandler {
    return [services, tunnel](InterceptedRequest request) {
      return serve_through_engine(services, tunnel.host, tunnel.port, tunnel.client_addr, tunnel.client_info,
                                  std::move(request));
    };
  };
}

std::shared_ptr<Interception> make_interception(
    std::shared_ptr<const ProxyServices> services,
    std::shared_ptr<const certs::CertificateManager> certificates) {
  auto upstream = services->upstream;
  return std::make_shared<MitmInterception>(std::move(certificates), std::move(upstream),
                                            engine_request_handlers(std::move(services)));
}

}  // namespace corvane::proxy::mitm
