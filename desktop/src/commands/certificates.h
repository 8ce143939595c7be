#pragma once
// The bodies of the root-CA commands: reading the active CA and whether it is trusted, trusting it
// in the trust stores the application state reaches, and changing it (regenerate, import, remove).
// The certificate work runs on the blocking pool under the state's certificate-operation lock; a
// change also holds both run claims for its whole run, so the CA never changes under a running
// proxy or certificate server and neither starts while it changes.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "certs/manager.h"
#include "certs/simulator.h"
#include "certs/trust.h"
#include "error/proxy_error.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::certificates {

using State = std::shared_ptr<state::AppState>;
template <class T>
using ProxyAnswer = boost::asio::awaitable<std::expected<T, error::ProxyError>>;

// Holds the proxy claim and the certificate-server claim while it lives; gives back the
// certificate-server claim first, then the proxy claim. Taking it never waits.
class CertificateMaintenanceGuard {
 public:
  // Refused ("Stop the proxy and close certificate sharing before changing the CA certificate.")
  // while either claim is held; a refusal leaves both claims as they were.
  static std::expected<CertificateMaintenanceGuard, error::ProxyError> acquire(State state);

  CertificateMaintenanceGuard(CertificateMaintenanceGuard&& other) noexcept = default;
  CertificateMaintenanceGuard& operator=(CertificateMaintenanceGuard&&) = delete;
  CertificateMaintenanceGuard(const CertificateMaintenanceGuard&) = delete;
  ~CertificateMaintenanceGuard();

 private:
  explicit CertificateMaintenanceGuard(State state) : state_(std::move(state)) {}
  State state_;  // null once moved from
};

// "imported-ca.crt" when both imported files exist, else "quorlin-ca.crt", in the certs folder;
// the file need not exist.
std::string get_ca_cert_path(const State& state);
ProxyAnswer<certs::CaCertificateInfo> get_ca_certificate_info(State state);
// "notTrusted" without a certificate file, "unknown" when it cannot be read.
ProxyAnswer<certs::CaTrustStatus> get_ca_trust_status(State state);
// Whether the browsers' own certificate stores trust the CA; null where browsers keep none, or
// while there is no CA file.
ProxyAnswer<std::optional<certs::BrowserTrustStatus>> get_browser_trust_status(State state);
// Opens (and on first use creates) the CA and trusts it; also while the proxy runs.
ProxyAnswer<certs::CaInstallReport> install_ca_certificate(State state);

// The changes answer the CA active afterwards; only a change that succeeded forgets the clients
// that had accepted the interception certificate.
ProxyAnswer<certs::CaCertificateInfo> remove_ca_certificate(State state);
ProxyAnswer<certs::CaCertificateInfo> remove_imported_ca_certificate(State state);
ProxyAnswer<certs::CaCertificateInfo> regenerate_ca_certificate(State state);
ProxyAnswer<certs::CaCertificateInfo> import_ca_certificate(State state, std::string certificate_path,
                                                            std::optional<std::string> key_path);

// The CA into every booted iOS simulator, each on its own; fails only when none is booted or they
// cannot be listed (where there is no simulator tool, the text says it could not run).
boost::asio::awaitable<std::expected<certs::simulator::SimulatorBatchInstall, std::string>>
install_ca_to_ios_simulator(State state);

}  // namespace corvane::commands::certificates
