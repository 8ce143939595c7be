#pragma once
// corvane_certs_getCaInfo and corvane_certs_installToIosSimulator: the CA the proxy signs with, and
// its install into a booted iOS Simulator. Both hold the certificate-operation lock until their
// answer is built, so they never overlap a CA change or another install; their file and command
// work runs on the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "certs/manager.h"
#include "certs/trust.h"
#include "mcp/tools/wire.h"

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools::ca_certs {

inline constexpr std::string_view kGetCaInfoDescription =
    "Return the local CA certificate's file path, SHA-256 fingerprint, expiry, and whether it is currently "
    "trusted by the macOS keychain. Call before installing to a simulator so you know which certificate you "
    "are installing.";
inline constexpr std::string_view kInstallDescription =
    "Install the Corvane CA into a booted iOS simulator's trust store so HTTPS traffic can be decrypted. "
    "Accepts an optional udid; defaults to the booted simulator and requires one when several are booted.";

struct GetCaInfoInput {
  static constexpr std::string_view kName = "GetCaInfoInput";
  static constexpr std::string_view kDoc[] = {"Empty input for reading CA metadata."};
  template <class Self, class V>
  static void json_fields(Self&, V&&) {}
  friend bool operator==(const GetCaInfoInput&, const GetCaInfoInput&) = default;
};

struct GetCaInfoOutput {
  bool success = false;
  bool exists = false;
  std::optional<corvane::certs::CaSource> source;
  std::optional<std::string> name;
  std::string path;
  std::optional<std::string> fingerprint_sha256;
  std::optional<std::string> valid_from;
  std::optional<std::string> expires_at;
  corvane::certs::CaTrustStatus trust_status = corvane::certs::CaTrustStatus::Unknown;
  bool trusted = false;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "GetCaInfoOutput";
  static constexpr std::string_view kDoc[] = {
      "Metadata of the CA certificate Corvane signs intercepted HTTPS with."};
  static constexpr std::string_view kSuccessDoc[] = {"Whether the read succeeded."};
  static constexpr std::string_view kExistsDoc[] = {
      "Whether the CA has been generated yet. Corvane generates it on the first proxy start."};
  static constexpr std::string_view kSourceDoc[] = {
      "`generated` for Corvane's own CA, `imported` for one someone imported in Settings,",
      "which signs instead while it is there."};
  static constexpr std::string_view kNameDoc[] = {"The CA's common name, as a trust store lists it."};
  static constexpr std::string_view kPathDoc[] = {
      "Absolute path of the PEM certificate, the file to install elsewhere."};
  static constexpr std::string_view kFingerprintDoc[] = {
      "Colon-separated uppercase SHA-256 fingerprint of the certificate, in the format",
      "Keychain Access and openssl print."};
  static constexpr std::string_view kValidFromDoc[] = {
      "RFC 3339 timestamp the certificate became valid. For a CA Corvane made, two days",
      "before it was made, so that a device whose clock runs behind accepts it."};
  static constexpr std::string_view kExpiresDoc[] = {"RFC 3339 timestamp the certificate expires."};
  static constexpr std::string_view kTrustDoc[] = {
      "Trust state in the macOS keychain: `trusted`, `notTrusted`, `denied`, or `unknown`",
      "on platforms whose trust store cannot be inspected."};
  static constexpr std::string_view kTrustedDoc[] = {
      "Whether HTTPS interception works right now on this machine. Installing into a",
      "simulator or device is tracked separately by that device."};
  static constexpr std::string_view kErrorDoc[] = {"Error message if the certificate could not be read."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, kSuccessDoc}, self.success);
    visit(Field{"exists", Write::Always, Read::Required, kExistsDoc}, self.exists);
    visit(Field{"source", Write::WhenPresent, Read::Optional, kSourceDoc}, self.source);
    visit(Field{"name", Write::WhenPresent, Read::Optional, kNameDoc}, self.name);
    visit(Field{"path", Write::Always, Read::Required, kPathDoc}, self.path);
    visit(Field{"fingerprintSha256", Write::WhenPresent, Read::Optional, kFingerprintDoc},
          self.fingerprint_sha256);
    visit(Field{"validFrom", Write::WhenPresent, Read::Optional, kValidFromDoc}, self.valid_from);
    visit(Field{"expiresAt", Write::WhenPresent, Read::Optional, kExpiresDoc}, self.expires_at);
    visit(Field{"trustStatus", Write::Always, Read::Required, kTrustDoc}, self.trust_status);
    visit(Field{"trusted", Write::Always, Read::Required, kTrustedDoc}, self.trusted);
    visit(Field{"error", Write::WhenPresent, Read::Optional, kErrorDoc}, self.error);
  }
  friend bool operator==(const GetCaInfoOutput&, const GetCaInfoOutput&) = default;
};

struct InstallCaToIosSimulatorInput {
  std::optional<std::string> udid;

  static constexpr std::string_view kName = "InstallCaToIosSimulatorInput";
  static constexpr std::string_view kDoc[] = {"Input for installing the CA into an iOS Simulator."};
  static constexpr std::string_view kUdidDoc[] = {
      "UDID of the target simulator. Defaults to the booted simulator; required when",
      "more than one is booted."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"udid", Write::WhenPresent, Read::Optional, kUdidDoc}, self.udid);
  }
  friend bool operator==(const InstallCaToIosSimulatorInput&, const InstallCaToIosSimulatorInput&) = default;
};

struct InstallCaToIosSimulatorOutput {
  bool success = false;
  std::optional<std::string> udid;
  std::optional<std::string> device_name;
  std::optional<std::string> certificate_path;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "InstallCaToIosSimulatorOutput";
  static constexpr std::string_view kDoc[] = {"Result of an iOS Simulator install."};
  static constexpr std::string_view kSuccessDoc[] = {"Whether the certificate was installed."};
  static constexpr std::string_view kUdidDoc[] = {"UDID of the simulator that received the certificate."};
  static constexpr std::string_view kDeviceDoc[] = {"Device name reported by `simctl`."};
  static constexpr std::string_view kPathDoc[] = {"Path of the certificate that was installed."};
  static constexpr std::string_view kErrorDoc[] = {"Why the install failed."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, kSuccessDoc}, self.success);
    visit(Field{"udid", Write::WhenPresent, Read::Optional, kUdidDoc}, self.udid);
    visit(Field{"deviceName", Write::WhenPresent, Read::Optional, kDeviceDoc}, self.device_name);
    visit(Field{"certificatePath", Write::WhenPresent, Read::Optional, kPathDoc}, self.certificate_path);
    visit(Field{"error", Write::WhenPresent, Read::Optional, kErrorDoc}, self.error);
  }
  friend bool operator==(const InstallCaToIosSimulatorOutput&,
                         const InstallCaToIosSimulatorOutput&) = default;
};

boost::asio::awaitable<GetCaInfoOutput> get_ca_info(std::shared_ptr<state::AppState> state);
boost::asio::awaitable<InstallCaToIosSimulatorOutput> install_to_ios_simulator(
    std::shared_ptr<state::AppState> state, InstallCaToIosSimulatorInput input);

}  // namespace corvane::mcp::tools::ca_certs
