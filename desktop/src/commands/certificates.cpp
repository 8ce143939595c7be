// The bodies of the root-CA commands. Order of taking for a change: both claims (never waiting),
// the certificate-operation lock (waited for), then the worker; given back in the reverse order.

#include "commands/certificates.h"

#include <spdlog/spdlog.h>

#include <string_view>

#include "base/unicode.h"
#include "certs/ca_import.h"
#include "commands/blocking_job.h"
#include "network/fair_semaphore.h"
#include "state/app_state.h"

namespace corvane::commands::certificates {

using certs::CaCertificateInfo;
using error::ProxyError;

namespace {

constexpr std::string_view kChangeRefused =
    "Stop the proxy and close certificate sharing before changing the CA certificate.";

ProxyError task_failed(std::string_view task, const std::string& what) {
  return ProxyError::certificate_error(std::string(task) + " task failed: " + what);
}

// Which text of a worker failure the change answers.
enum class Message { Own, WithCauses };

template <class Worker>
ProxyAnswer<CaCertificateInfo> change_ca(State state, std::string_view task, Message message, Worker worker) {
  auto guard = CertificateMaintenanceGuard::acquire(state);
  if (!guard) co_return std::unexpected(guard.error());
  auto locking = state->hold_certificate_operation();
  network::SemaphorePermit permit = co_await std::move(locking);
  auto job = run_job(state->blocking_pool(), std::move(worker));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(task_failed(task, done.error()));
  if (!*done)
    co_return std::unexpected(ProxyError::certificate_error(
        message == Message::Own ? done->error().message : done->error().full_text()));
  // Still under the lock: no handshake on the new CA is judged by an acceptance of the old one.
  state->forget_certificate_acceptances();
  co_return std::move(**done);
}

}  // namespace

std::expected<CertificateMaintenanceGuard, ProxyError> CertificateMaintenanceGuard::acquire(State state) {
  if (!state->try_claim_proxy())
    return std::unexpected(ProxyError::certificate_error(std::string(kChangeRefused)));
  if (!state->try_claim_cert_server()) {
    state->release_proxy_claim();
    return std::unexpected(ProxyError::certificate_error(std::string(kChangeRefused)));
  }
  return CertificateMaintenanceGuard(std::move(state));
}

CertificateMaintenanceGuard::~CertificateMaintenanceGuard() {
  if (!state_) return;
  state_->release_cert_server_claim();
  state_->release_proxy_claim();
}

std::string get_ca_cert_path(const State& state) {
  return base::to_utf8_lossy(certs::manager::ca_cert_file(state->data_dir()).native());
}

ProxyAnswer<CaCertificateInfo> get_ca_certificate_info(State state) {
  auto locking = state->hold_certificate_operation();
  network::SemaphorePermit permit = co_await std::move(locking);
  auto work = [dir = state->data_dir()] { return certs::manager::read_ca_certificate_info(dir); };
  auto job = run_job(state->blocking_pool(), std::move(work));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(task_failed("Certificate info", done.error()));
  if (!*done) co_return std::unexpected(ProxyError::certificate_error(done->error().message));
  co_return std::move(**done);
}

ProxyAnswer<certs::CaTrustStatus> get_ca_trust_status(State state) {
  auto locking = state->hold_certificate_operation();
  network::SemaphorePermit permit = co_await std::move(locking);
  auto work = [dir = state->data_dir(), state] {
    auto der = certs::manager::read_ca_cert_der(dir);
    if (!der) {
      spdlog::warn("Failed to read CA certificate for trust check: {}", der.error().full_text());
      return certs::CaTrustStatus::Unknown;
    }
    if (!*der) return certs::CaTrustStatus::NotTrusted;
    return state->ca_trust().ca_trust_status(**der);
  };
  auto job = run_job(state->blocking_pool(), std::move(work));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(task_failed("Trust check", done.error()));
  co_return *done;
}

ProxyAnswer<std::optional<certs::BrowserTrustStatus>> get_browser_trust_status(State state) {
  using Result = std::expected<std::optional<certs::BrowserTrustStatus>, ProxyError>;
  auto locking = state->hold_certificate_operation();
  network::SemaphorePermit permit = co_await std::move(locking);
  auto work = [dir = state->data_dir(), state]() -> Result {
    // Asking must not create a CA: without a certificate file there is nothing to look for.
    auto der = certs::manager::read_ca_cert_der(dir);
    if (!der) return std::unexpected(ProxyError::certificate_error(der.error().message));
    if (!*der) return std::nullopt;
    auto manager = certs::CertificateManager::open(dir);
    if (!manager)
      return std::unexpected(
          ProxyError::certificate_error("Failed to create certificate manager: " + manager.error().message));
    return state->ca_trust().browser_trust_status(**manager);
  };
  auto job = run_job(state->blocking_pool(), std::move(work));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(task_failed("Trust check", done.error()));
  co_return std::move(*done);
}

ProxyAnswer<certs::CaInstallReport> install_ca_certificate(State state) {
  using Result = std::expected<certs::CaInstallReport, ProxyError>;
  auto locking = state->hold_certificate_operation();
  network::SemaphorePermit permit = co_await std::move(locking);
  auto work = [dir = state->data_dir(), state]() -> Result {
    auto manager = certs::CertificateManager::open(dir);
    if (!manager)
      return std::unexpected(
          ProxyError::certificate_error("Failed to create certificate manager: " + manager.error().message));
    auto installed = state->ca_trust().install_ca_to_system(**manager);
    if (!installed) return std::unexpected(ProxyError::certificate_error(installed.error().message));
    return std::move(*installed);
  };
  auto job = run_job(state->blocking_pool(), std::move(work));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(task_failed("Install", done.error()));
  co_return std::move(*done);
}

ProxyAnswer<CaCertificateInfo> remove_ca_certificate(State state) {
  auto dir = state->data_dir();
  return change_ca(std::move(state), "Certificate removal", Message::Own,
                   [dir] { return certs::manager::remove_ca_files(dir); });
}

ProxyAnswer<CaCertificateInfo> remove_imported_ca_certificate(State state) {
  auto dir = state->data_dir();
  return change_ca(std::move(state), "Certificate removal", Message::Own,
                   [dir] { return certs::manager::remove_imported_ca(dir); });
}

ProxyAnswer<CaCertificateInfo> regenerate_ca_certificate(State state) {
  auto dir = state->data_dir();
  return change_ca(std::move(state), "Certificate generation", Message::Own,
                   [dir] { return certs::manager::regenerate_ca(dir); });
}

ProxyAnswer<CaCertificateInfo> import_ca_certificate(State state, std::string certificate_path,
                                                     std::optional<std::string> key_path) {
  auto dir = state->data_dir();
  return change_ca(std::move(state), "Certificate import", Message::WithCauses,
                   [dir, certificate_path = std::move(certificate_path),
                    key_path = std::move(key_path)]() -> std::expected<CaCertificateInfo, certs::Error> {
                     auto cert = certs::ca_import::read_ca_file(certificate_path);
                     if (!cert) return std::unexpected(cert.error());
                     std::optional<std::string> key;
                     if (key_path) {
                       auto read = certs::ca_import::read_ca_file(*key_path);
                       if (!read) return std::unexpected(read.error());
                       key = std::move(*read);
                     }
                     return certs::manager::import_ca(
                         dir, *cert, key ? std::optional<std::string_view>(*key) : std::nullopt);
                   });
}

boost::asio::awaitable<std::expected<certs::simulator::SimulatorBatchInstall, std::string>>
install_ca_to_ios_simulator(State state) {
  auto locking = state->hold_certificate_operation();
  network::SemaphorePermit permit = co_await std::move(locking);
  auto work = [state, cert = certs::manager::ca_cert_file(state->data_dir())] {
    return certs::simulator::install_ca_to_all_simulators(state->command_runner(), cert);
  };
  auto job = run_job(state->blocking_pool(), std::move(work));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected("Simulator install task failed: " + done.error());
  co_return std::move(*done);
}

}  // namespace corvane::commands::certificates
