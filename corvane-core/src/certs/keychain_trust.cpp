// Trusting the root CA in the macOS keychains through the `security` tool, and reading its trust
// settings back.

#include "certs/keychain_trust.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <array>
#include <limits>
#include <vector>

#include "base/ascii.h"
#include "base/limits.h"
#include "base/unicode.h"
#include "certs/manager.h"
#include "certs/x509.h"
#include "platform/command_runner.h"
#include "platform/property_list.h"

namespace corvane::certs::trust::keychain {
namespace fs = std::filesystem;
namespace {
namespace security_tool {

using platform::CommandError;
using platform::CommandLine;
using platform::CommandResult;

// Trusted as a root for TLS servers and for basic X.509 checks.
std::vector<std::string> add_trusted_cert(bool system_wide, std::string keychain, const fs::path& cert) {
  std::vector<std::string> args{"add-trusted-cert"};
  if (system_wide) args.emplace_back("-d");
  for (const char* arg : {"-r", "trustRoot", "-p", "ssl", "-p", "basic", "-k"}) args.emplace_back(arg);
  args.push_back(std::move(keychain));
  args.push_back(cert.string());
  return args;
}

CommandResult run(platform::CommandRunner& runner, std::vector<std::string> args,
                  std::chrono::seconds time_limit) {
  return runner.run_output(CommandLine{std::string(kSecurityProgram), std::move(args), time_limit});
}

// A run that never came to an end of its own: it could not start, or waiting for it failed. One
// killed at its limit ended, by a signal, so it counts as a failed attempt.
bool did_not_run(const CommandResult& result) {
  return !result && result.error().kind != CommandError::Kind::TimedOut;
}

// What a failed attempt said: its trimmed standard error, or why it was stopped.
std::string failure_text(const CommandResult& result) {
  return result ? platform::trimmed_stderr(*result) : result.error().text();
}

std::string sha1_hex(std::string_view der) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02X}", digest[i]);
  return hex;
}

// The decision of one domain: its settings exported into a fresh private folder, read, and removed.
// Any failure on the way is no answer.
std::optional<CaTrustStatus> domain_decision(platform::CommandRunner& runner, bool admin,
                                             std::string_view sha1, const fs::path& scratch) {
  std::string folder = (scratch / "corvane-trust-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;
  const fs::path file = fs::path(folder) / "settings.plist";
  std::vector<std::string> args{"trust-settings-export"};
  if (admin) args.emplace_back("-d");
  args.push_back(file.string());
  const auto ran = run(runner, std::move(args), base::kToolLimits.trust_settings_export_timeout);
  std::optional<CaTrustStatus> decision;
  if (ran && ran->success()) {
    if (const auto exported = platform::read_property_list(file))
      decision = tls_trust_decision(*exported, sha1);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return decision;
}

}  // namespace security_tool
}  // namespace

std::string home_text() {
  const char* home = ::getenv("HOME");
  if (home == nullptr || !base::is_valid_utf8(home)) return {};
  return home;
}

std::expected<CaInstallReport, Error> install_ca_to_system(platform::CommandRunner& runner,
                                                           const fs::path& cert_path, std::string_view home) {
  const auto limit = base::kToolLimits.keychain_trust_timeout;
  const auto system_wide = security_tool::run(
      runner, security_tool::add_trusted_cert(true, std::string(kSystemKeychain), cert_path), limit);
  if (security_tool::did_not_run(system_wide))
    return std::unexpected(Error("Failed to run security add-trusted-cert", system_wide.error().text()));
  if (system_wide && system_wide->success()) {
    spdlog::info("CA certificate installed and trusted system-wide");
    return CaInstallReport{};
  }
  spdlog::info("System-wide trust failed ({}), trying user keychain...",
               security_tool::failure_text(system_wide));

  const std::string login_keychain = std::string(home) + std::string(kLoginKeychainInHome);
  const auto user =
      security_tool::run(runner, security_tool::add_trusted_cert(false, login_keychain, cert_path), limit);
  if (security_tool::did_not_run(user))
    return std::unexpected(
        Error("Failed to run security add-trusted-cert for user keychain", user.error().text()));
  if (user && user->success()) {
    spdlog::info("CA certificate installed and trusted for current user");
    return CaInstallReport{};
  }
  return std::unexpected(Error(
      fmt::format("Failed to install trusted certificate: {}. Please install manually via Keychain Access.",
                  security_tool::failure_text(user))));
}

std::expected<CaInstallReport, Error> install_ca_to_system(const CertificateManager& manager,
                                                           platform::CommandRunner& runner) {
  return install_ca_to_system(runner, manager.cert_path(), home_text());
}

std::optional<CaTrustStatus> tls_trust_decision(const platform::PlistValue& exported,
                                                std::string_view sha1_hex) {
  // "trustList" maps each certificate's SHA-1 digest, in hex, to its settings.
  const auto* list = exported.member("trustList");
  if (list == nullptr || list->dictionary() == nullptr) return std::nullopt;
  const platform::PlistValue* certificate = nullptr;
  for (const auto& [digest, value] : *list->dictionary()) {
    if (base::equals_ignore_ascii_case(digest, sha1_hex)) {
      certificate = &value;
      break;
    }
  }
  if (certificate == nullptr) return std::nullopt;
  const auto* settings = certificate->member("trustSettings");
  if (settings == nullptr || settings->array() == nullptr) return std::nullopt;

  constexpr std::int64_t kTrustRoot = 1;
  constexpr std::int64_t kTrustAsRoot = 2;
  constexpr std::int64_t kDeny = 3;
  for (const auto& entry : *settings->array()) {
    // Not a setting at all: it can decide nothing.
    if (entry.dictionary() == nullptr) continue;
    if (const auto* policy = entry.member("kSecTrustSettingsPolicyName");
        policy != nullptr && (policy->string() == nullptr || *policy->string() != "sslServer")) {
      continue;
    }
    const auto* result_value = entry.member("kSecTrustSettingsResult");
    const auto result = result_value == nullptr ? std::nullopt : result_value->integer();
    // A setting that names no result trusts as a root.
    if (!result) return CaTrustStatus::Trusted;
    if (*result < std::numeric_limits<std::int32_t>::min() ||
        *result > std::numeric_limits<std::int32_t>::max())
      continue;
    if (*result == kTrustRoot || *result == kTrustAsRoot) return CaTrustStatus::Trusted;
    if (*result == kDeny) return CaTrustStatus::Denied;
  }
  return std::nullopt;
}

CaTrustStatus ca_trust_status(platform::CommandRunner& runner, std::string_view cert_der,
                              const fs::path& scratch) {
  if (!x509::parse_cert(cert_der)) return CaTrustStatus::NotTrusted;
  const std::string sha1 = security_tool::sha1_hex(cert_der);
  if (sha1.empty()) return CaTrustStatus::NotTrusted;
  fs::path folder = scratch;
  if (folder.empty()) {
    std::error_code ec;
    folder = fs::temp_directory_path(ec);
    if (ec) return CaTrustStatus::NotTrusted;
  }
  // The user's own settings come first: a distrust there stands whatever the administrator set.
  for (const bool admin : {false, true}) {
    if (auto decision = security_tool::domain_decision(runner, admin, sha1, folder)) return *decision;
  }
  return CaTrustStatus::NotTrusted;
}

}  // namespace corvane::certs::trust::keychain
