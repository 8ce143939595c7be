#pragma once
// What the certificate download server hands to devices on the local network: the CA certificate,
// the install page, the PAC scripts and the iOS configuration profile. Pure text building; the only
// thing that varies between two calls with the same input is the profile's pair of UUIDs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::certs {
class CertificateManager;
}

namespace corvane::cert_server {

// The CA as the server shows it, built once per server start and shared, unchanged, by every
// connection: a CA changed while the server runs is served only after a restart.
struct ServedCa {
  std::string pem;           // served as it is at "/cert" and "/quorlin-ca.crt"
  std::string der_base64;    // standard Base64 with padding, no line breaks: the profile's data
  std::string display_name;  // unescaped

  static ServedCa from_der(std::span<const uint8_t> der, std::string display_name);
  // The manager's active CA.
  static ServedCa of(const certs::CertificateManager& manager);
};

// Replaces & < > " and ' with their entities; every other byte, non-ASCII included, stays.
std::string escape_markup(std::string_view text);

// The install page for a CA of this (unescaped) name.
std::string install_html(std::string_view ca_display_name);

// The PAC script that sends everything direct (61 bytes).
std::string build_pac_direct();
// The PAC script that sends everything through host:port, falling back to direct. `host` must have
// passed `sanitize_proxy_host`.
std::string build_pac(std::string_view host, uint16_t port);

// The host text that may go into a PAC script: an IPv4 address in dotted form, an IPv6 address in
// brackets, or a name of ASCII letters, digits, "-" and "." (1 to 253 bytes); nothing otherwise.
std::optional<std::string> sanitize_proxy_host(std::string_view candidate);

// The configuration profile that installs the CA as a trusted root, with two fresh upper-case
// UUIDs (the certificate payload's first, the profile's second).
std::string build_mobileconfig(std::string_view der_base64, std::string_view ca_display_name);

}  // namespace corvane::cert_server
