#pragma once
// Trusting the root CA on this machine, and reading whether it is trusted.
//
// Installing puts the CA into the user's NSS certificate stores with certutil: the shared store
// that Chromium-based browsers read ("~/.pki/nssdb", created without a password when missing) and
// every Firefox profile that holds a "cert9.db". The system-wide store needs root, and Corvane never
// raises its own privileges: when no store takes the CA, the failure tells the user the system-wide
// steps instead. Whether the CA is trusted for TLS is read from OpenSSL's default trust store.
//
// The macOS form trusts the CA in the keychains instead (certs/keychain_trust.h); `CaTrust` is what
// both offer, and `make_ca_trust` picks this build's.
//
// Every call blocks on files or on certutil, so callers run it on the blocking pool, under the
// application state's certificate-operation lock when it installs.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_form.h"

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::certs {

class CertificateManager;

// Whether the CA is trusted for TLS.
enum class CaTrustStatus { Trusted, NotTrusted, Denied, Unknown };

}  // namespace corvane::certs

template <>
struct corvane::models::json_form::EnumForm<corvane::certs::CaTrustStatus> {
  static constexpr std::string_view kName = "CaTrustStatus";
  static constexpr std::array<std::string_view, 4> kSpellings = {"trusted", "notTrusted", "denied",
                                                                 "unknown"};
};

namespace corvane::certs {

struct BrowserStoreFailure {
  std::string store;
  std::string error;

  static constexpr std::string_view kName = "BrowserStoreFailure";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"store"}, self.store);
    visit(models::json_form::Field{"error"}, self.error);
  }
  bool operator==(const BrowserStoreFailure&) const = default;
};

struct BrowserStoresReport {
  std::vector<std::string> installed;  // the store folders the CA was added to
  std::vector<BrowserStoreFailure> failed;
  bool tool_missing = false;  // certutil is not installed

  static constexpr std::string_view kName = "BrowserStoresReport";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"installed"}, self.installed);
    visit(models::json_form::Field{"failed"}, self.failed);
    visit(models::json_form::Field{"toolMissing"}, self.tool_missing);
  }
  bool operator==(const BrowserStoresReport&) const = default;
};

struct CaInstallReport {
  std::optional<BrowserStoresReport> browsers;

  static constexpr std::string_view kName = "CaInstallReport";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"browsers", models::json_form::Write::WhenPresent, models::json_form::Read::Optional},
          self.browsers);
  }
};

struct BrowserStoreTrust {
  std::string store;
  std::optional<bool> trusted;  // none when the store could not be read

  static constexpr std::string_view kName = "BrowserStoreTrust";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"store"}, self.store);
    visit(Field{"trusted", models::json_form::Write::NullWhenAbsent, models::json_form::Read::Optional},
          self.trusted);
  }
  bool operator==(const BrowserStoreTrust&) const = default;
};

struct BrowserTrustStatus {
  std::vector<BrowserStoreTrust> stores;
  std::optional<std::string> certutil_install_command;  // when certutil is missing

  static constexpr std::string_view kName = "BrowserTrustStatus";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"stores"}, self.stores);
    visit(Field{"certutilInstallCommand", models::json_form::Write::WhenPresent,
                models::json_form::Read::Optional},
          self.certutil_install_command);
  }
};

namespace trust {

// A password prompt of a store may wait for the user; beyond this the run is a failed attempt.
inline constexpr std::chrono::seconds kCertutilTimeLimit{120};
inline constexpr std::string_view kCertutilInstallCommand = "sudo apt install libnss3-tools";

// A failed installation: the sentence for the user and what each store said.
struct InstallFailure {
  std::string message;
  BrowserStoresReport browsers;
  std::string cause;  // the lower-level failure under the message, when there is one
};

// The user's home folder from HOME; empty when it is unset.
std::filesystem::path home_directory();

// The shared NSS store under `home`, whether or not it exists yet.
std::filesystem::path shared_nss_store(const std::filesystem::path& home);
// The Firefox profiles under `home` that hold a "cert9.db", in name order.
std::vector<std::filesystem::path> firefox_stores(const std::filesystem::path& home);

// Adds the CA to every NSS store of `home`: succeeds when at least one store took it.
std::expected<CaInstallReport, InstallFailure> install_ca_to_system(platform::CommandRunner& runner,
                                                                    const std::filesystem::path& home,
                                                                    const std::filesystem::path& cert_path,
                                                                    std::string_view ca_name);
// The same for the manager's active CA and the user's HOME.
std::expected<CaInstallReport, InstallFailure> install_ca_to_system(const CertificateManager& manager,
                                                                    platform::CommandRunner& runner);

// Where OpenSSL's trust store is: a bundle file and a hashed folder.
struct TrustStoreLocation {
  std::filesystem::path file;
  std::filesystem::path folder;
  // OpenSSL's defaults, SSL_CERT_FILE and SSL_CERT_DIR applied.
  static TrustStoreLocation openssl_default();
};

// "trusted" when the same certificate is in the trust store, else "notTrusted" (also for bytes that
// are no certificate). Never "denied" or "unknown": OpenSSL's store holds no distrust.
CaTrustStatus ca_trust_status(std::string_view cert_der,
                              const TrustStoreLocation& store = TrustStoreLocation::openssl_default());

// Whether each existing NSS store of `home` trusts this CA for TLS servers.
BrowserTrustStatus browser_trust_status(platform::CommandRunner& runner, const std::filesystem::path& home,
                                        std::string_view cert_der, std::string_view ca_name);

// The trust flags certutil -L lists for `nickname` ("C,,"), or none when it lists no such
// certificate.
std::optional<std::string> listed_trust_flags(std::string_view listing, std::string_view nickname);

// How this machine trusts the CA, for the certificate commands and the CA tools. Every call blocks.
class CaTrust {
 public:
  virtual ~CaTrust() = default;
  virtual std::expected<CaInstallReport, InstallFailure> install_ca_to_system(
      const CertificateManager& manager) = 0;
  // Never "unknown".
  virtual CaTrustStatus ca_trust_status(std::string_view cert_der) = 0;
  // None where the browsers keep no certificate stores of their own.
  virtual std::optional<BrowserTrustStatus> browser_trust_status(const CertificateManager& manager) = 0;
};

// The NSS stores of the user's HOME, and OpenSSL's default trust store for the status.
std::shared_ptr<CaTrust> make_nss_trust(std::shared_ptr<platform::CommandRunner> runner);
// The macOS keychains (certs/keychain_trust.h); browsers there read the keychain.
std::shared_ptr<CaTrust> make_keychain_trust(std::shared_ptr<platform::CommandRunner> runner);
// This build's, over the real runner: the keychains on macOS, the NSS stores elsewhere.
std::shared_ptr<CaTrust> make_ca_trust();

}  // namespace trust
}  // namespace corvane::certs
