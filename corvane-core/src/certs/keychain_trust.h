#pragma once
// Trusting the root CA in the macOS keychains with the system's `security` tool: system-wide first,
// in the current user's login keychain when that fails. Whether the CA is trusted for TLS is read
// from its trust settings in the user domain, then in the admin domain, as `security
// trust-settings-export` writes them out. Every call blocks on the tool, so callers use the blocking
// pool, under the certificate-operation lock when they install.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "certs/error.h"
#include "certs/trust.h"

namespace corvane::platform {
class CommandRunner;
struct PlistValue;
}  // namespace corvane::platform

namespace corvane::certs::trust::keychain {

// Run by its path, never looked up in the search path.
inline constexpr std::string_view kSecurityProgram = "/usr/bin/security";
inline constexpr std::string_view kSystemKeychain = "/Library/Keychains/System.keychain";
// Under the user's home folder.
inline constexpr std::string_view kLoginKeychainInHome = "/Library/Keychains/login.keychain-db";

// HOME as text; empty when it is unset or not valid UTF-8.
std::string home_text();

// Trusts the PEM certificate at `cert_path` as a root for TLS, system-wide or else in the login
// keychain under `home`. The report never holds browser stores: the keychain is what they read here.
std::expected<CaInstallReport, Error> install_ca_to_system(platform::CommandRunner& runner,
                                                           const std::filesystem::path& cert_path,
                                                           std::string_view home);
// The same for the manager's active CA and the user's HOME.
std::expected<CaInstallReport, Error> install_ca_to_system(const CertificateManager& manager,
                                                           platform::CommandRunner& runner);

// The TLS decision of one domain's exported trust settings for the certificate whose SHA-1 digest
// is `sha1_hex`: none when the certificate has no settings there or none of them decides.
std::optional<CaTrustStatus> tls_trust_decision(const platform::PlistValue& exported,
                                                std::string_view sha1_hex);

// "trusted" or "denied" as the user domain decides, else as the admin domain decides, else (also
// for bytes that are no certificate) "notTrusted"; never "unknown". The settings are exported into
// a private folder made under `scratch` (empty: the system's temporary folder) and removed again.
CaTrustStatus ca_trust_status(platform::CommandRunner& runner, std::string_view cert_der,
                              const std::filesystem::path& scratch = {});

}  // namespace corvane::certs::trust::keychain
