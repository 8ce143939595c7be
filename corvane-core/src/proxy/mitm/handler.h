#pragma once
// The decrypting end of an intercepted CONNECT tunnel: the origin's own certificate is checked
// (within a time limit), a leaf for the CONNECT host is chosen (one that carries the origin's
// fault when it has one), the client's TLS is terminated with it, the client's refusal or
// acceptance of the certificate is recorded, and the decrypted connection is served.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/limits.h"
#include "proxy/mitm/request.h"
#include "proxy/mitm/serve.h"
#include "proxy/server/handler.h"
#include "proxy/tunnels/tunnel.h"

namespace corvane::certs {
class CertificateManager;
struct OriginCertProblem;
}  // namespace corvane::certs

namespace corvane::proxy::upstream {
struct UpstreamServices;
}

namespace corvane::proxy::mitm {

// How long the origin's certificate check may take before the tunnel goes on without it.
inline constexpr std::chrono::seconds kOriginCheckTimeout{5};

// How a client refused the interception certificate.
enum class CertificateRefusal : std::uint8_t {
  Alert,   // a certificate-related fatal alert
  Closed,  // the connection ended during the handshake without an alert
};

// The refusal a failed server handshake shows, if any: an end of stream is Closed; a received
// fatal alert bad_certificate, unsupported_certificate, certificate_revoked, certificate_expired,
// certificate_unknown or unknown_ca is Alert; every other error (illegal_parameter among them) is
// none.
std::optional<CertificateRefusal> certificate_refusal(const boost::system::error_code& error);

// What the request handler of one decrypted connection is made for.
struct TunnelRequestContext {
  std::shared_ptr<state::AppState> state;
  std::string host;  // the CONNECT host, as given
  std::uint16_t port = 0;
  boost::asio::ip::tcp::endpoint client_addr;
  std::shared_ptr<const client_info::ClientInfo> client_info;  // may be null
};

// Makes the handler that answers the requests of one decrypted connection.
using RequestHandlerFactory = std::function<InterceptedRequestHandler(const TunnelRequestContext&)>;

struct MitmOptions {
  std::chrono::steady_clock::duration origin_check_timeout = kOriginCheckTimeout;
  // The client's ClientHello and handshake, counted once the origin check is over.
  std::chrono::steady_clock::duration handshake_timeout = base::kTunnelLimits.tls_handshake_timeout;
  ServeOptions serve;
};

// One intercepted tunnel; made per CONNECT and dropped when `handle` returns.
class MitmHandler final : public InterceptionHandler {
 public:
  MitmHandler(InterceptionServices services, std::shared_ptr<const certs::CertificateManager> certificates,
              std::shared_ptr<const upstream::UpstreamServices> upstream, RequestHandlerFactory make_handler,
              MitmOptions options = {});

  // Success for every ending but three: no server configuration, a ClientHello that could not be
  // read (other than the client closing first), and a failed handshake that is no certificate
  // refusal. Log lines go to corvane_core::proxy::mitm.
  boost::asio::awaitable<std::expected<void, std::string>> handle(const HeaderList& connect_headers,
                                                                  UpgradedConnection tunnel, std::string host,
                                                                  std::uint16_t port) override;

  // The origin's certificate fault, when its check finished within the time limit with one. A check
  // that takes longer is dropped.
  boost::asio::awaitable<std::shared_ptr<const certs::OriginCertProblem>> origin_problem(
      std::string host, std::uint16_t port) const;

  struct OriginCheck {
    // None as well when the check did not finish in time: the tunnel then goes on as for a trusted
    // origin, and its requests reach the origin under the upstream's own time limits.
    std::shared_ptr<const certs::OriginCertProblem> problem;
  };
  boost::asio::awaitable<OriginCheck> check_origin(std::string host, std::uint16_t port) const;

 private:
  InterceptionServices services_;
  std::shared_ptr<const certs::CertificateManager> certificates_;
  std::shared_ptr<const upstream::UpstreamServices> upstream_;
  RequestHandlerFactory make_handler_;
  MitmOptions options_;
};

// The run's interception: the shared certificate authority and the upstream layer, one
// MitmHandler per intercepted tunnel.
class MitmInterception final : public Interception {
 public:
  MitmInterception(std::shared_ptr<const certs::CertificateManager> certificates,
                   std::shared_ptr<const upstream::UpstreamServices> upstream,
                   RequestHandlerFactory make_handler, MitmOptions options = {});

  std::unique_ptr<InterceptionHandler> make_handler(InterceptionServices services) override;

 private:
  std::shared_ptr<const certs::CertificateManager> certificates_;
  std::shared_ptr<const upstream::UpstreamServices> upstream_;
  RequestHandlerFactory make_handler_;
  MitmOptions options_;
};

// Each decrypted request of a tunnel goes through the engine's exchange flow
// (`handle_https_request`) over the run's proxy services.
RequestHandlerFactory engine_request_handlers(std::shared_ptr<const ProxyServices> services);

// The running proxy's interception: the run's CA, the upstream layer of `services`, and every
// decrypted request through the engine's exchange flow.
std::shared_ptr<Interception> make_interception(
    std::shared_ptr<const ProxyServices> services,
    std::shared_ptr<const certs::CertificateManager> certificates);

}  // namespace corvane::proxy::mitm
