// The two trust layers behind CaTrust, NSS (what Linux runs) and the macOS keychain, and the
// choice of this build's.

#include "certs/keychain_trust.h"
#include "certs/manager.h"
#include "certs/trust.h"
#include "platform/command_runner.h"

namespace corvane::certs::trust {
namespace {

class NssTrust final : public CaTrust {
 public:
  explicit NssTrust(std::shared_ptr<platform::CommandRunner> runner) : runner_(std::move(runner)) {}

  std::expected<CaInstallReport, InstallFailure> install_ca_to_system(
      const CertificateManager& manager) override {
    return trust::install_ca_to_system(manager, *runner_);
  }
  CaTrustStatus ca_trust_status(std::string_view cert_der) override {
    return trust::ca_trust_status(cert_der);
  }
  std::optional<BrowserTrustStatus> browser_trust_status(const CertificateManager& manager) override {
    return trust::browser_trust_status(*runner_, home_directory(), manager.ca_der(), manager.display_name());
  }

 private:
  std::shared_ptr<platform::CommandRunner> runner_;
};

class KeychainTrust final : public CaTrust {
 public:
  explicit KeychainTrust(std::shared_ptr<platform::CommandRunner> runner) : runner_(std::move(runner)) {}

  std::expected<CaInstallReport, InstallFailure> install_ca_to_system(
      const CertificateManager& manager) override {
    auto installed = keychain::install_ca_to_system(manager, *runner_);
    if (!installed)
      return std::unexpected(InstallFailure{installed.error().message, {}, installed.error().cause});
    return *installed;
  }
  CaTrustStatus ca_trust_status(std::string_view cert_der) override {
    return keychain::ca_trust_status(*runner_, cert_der);
  }
  std::optional<BrowserTrustStatus> browser_trust_status(const CertificateManager&) override {
    return std::nullopt;
  }

 private:
  std::shared_ptr<platform::CommandRunner> runner_;
};

}  // namespace

std::shared_ptr<CaTrust> make_nss_trust(std::shared_ptr<platform::CommandRunner> runner) {
  return std::make_shared<NssTrust>(std::move(runner));
}

std::shared_ptr<CaTrust> make_keychain_trust(std::shared_ptr<platform::CommandRunner> runner) {
  return std::make_shared<KeychainTrust>(std::move(runner));
}

std::shared_ptr<CaTrust> make_ca_trust() {
#if defined(__APPLE__)
  return make_keychain_trust(platform::make_command_runner());
#else
  return make_nss_trust(platform::make_command_runner());
#endif
}

}  // namespace corvane::certs::trust
