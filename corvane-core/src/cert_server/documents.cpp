// What the certificate download server hands to devices on the local network.

#include "cert_server/documents.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/uuid.h"
#include "certs/manager.h"

namespace corvane::cert_server {

namespace {

constexpr std::string_view kNamePlaceholder = "{ca_name}";

// The page names only paths of this server, so it works under whatever address and port the
// device used; its script shows the full PAC address as the device reached it.
constexpr std::string_view kInstallTemplate = R"html(<!DOCTYPE html>
<html>
<head>
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>Install Corvane Certificate</title>
    <style>
        body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; padding: 20px; max-width: 600px; margin: 0 auto; }
        h1 { color: #333; }
        .steps { background: #f5f5f5; padding: 20px; border-radius: 10px; }
        .step { margin: 15px 0; padding: 10px; background: white; border-radius: 5px; }
        .btn { display: inline-block; background: #007AFF; color: white; padding: 15px 30px; text-decoration: none; border-radius: 10px; font-size: 18px; margin: 10px 0; }
        .btn-android { background: #34C759; }
        .btn:hover { opacity: 0.9; }
        .buttons { display: flex; flex-direction: column; gap: 10px; margin: 20px 0; }
    </style>
</head>
<body>
    <h1>Corvane Certificate Installation</h1>
    <p>To intercept HTTPS traffic, you need to install the Corvane CA certificate.</p>

    <div class="buttons">
        <a href="/profile.mobileconfig" class="btn">Download iOS / iPadOS Profile</a>
        <a href="/cert" class="btn btn-android">Download CA Certificate (.cer)</a>
    </div>

    <div class="steps">
        <h2>iOS Installation Steps:</h2>
        <div class="step"><strong>1.</strong> Tap "Download iOS / iPadOS Profile" above</div>
        <div class="step"><strong>2.</strong> Go to Settings → Profile Downloaded</div>
        <div class="step"><strong>3.</strong> Tap Install and enter your passcode</div>
        <div class="step"><strong>4.</strong> Go to Settings → General → About → Certificate Trust Settings</div>
        <div class="step"><strong>5.</strong> Enable full trust for "{ca_name}"</div>
    </div>

    <div class="steps" style="margin-top: 20px;">
        <h2>Android Installation Steps:</h2>
        <div class="step"><strong>1.</strong> Tap "Download CA Certificate (.cer)" above</div>
        <div class="step"><strong>2.</strong> Go to Settings → Security → Encryption &amp; credentials</div>
        <div class="step"><strong>3.</strong> Tap "Install a certificate" → "CA certificate"</div>
        <div class="step"><strong>4.</strong> Select the downloaded certificate</div>
    </div>

    <div class="steps" style="margin-top: 20px;">
        <h2>Desktop Installation Steps:</h2>
        <div class="step"><strong>macOS:</strong> Download the CA certificate, open it in Keychain Access, then set Trust → Always Trust.</div>
        <div class="step"><strong>Windows:</strong> Download the CA certificate, choose Install Certificate, then place it in Trusted Root Certification Authorities.</div>
        <div class="step"><strong>Linux:</strong> Download the CA certificate and add it to your system or browser trust store.</div>
    </div>

    <div class="steps" style="margin-top: 20px;">
        <h2>Proxy Auto-Config (PAC):</h2>
        <p>Instead of manually setting proxy host and port, you can configure your device or computer to automatically use this proxy via a PAC URL.</p>
        <p><strong>iOS / iPadOS:</strong> Settings → Wi-Fi → (i) → Configure Proxy → Automatic → paste PAC URL below.</p>
        <p><strong>Android:</strong> Wi-Fi → Network details → Proxy → Proxy Auto-Config → paste PAC URL below.</p>
        <p><strong>Desktop:</strong> Use this URL in your operating system, browser, or app PAC / automatic proxy settings.</p>
        <div class="step"><strong>PAC URL:</strong> <code id="pac-url">/proxy.pac</code></div>
    </div>

    <script>
        document.getElementById('pac-url').textContent = window.location.origin + '/proxy.pac';
    </script>
</body>
</html>
)html";

constexpr std::string_view kPacFirstLine = "function FindProxyForURL(url, host) {\n";
constexpr std::string_view kPacLastLine = "}\n";

std::string upper_uuid() {
  std::string uuid = base::new_uuid_v4();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return uuid;
}

}  // namespace

ServedCa ServedCa::from_der(std::span<const uint8_t> der, std::string display_name) {
  const std::string_view der_text(reinterpret_cast<const char*>(der.data()), der.size());
  return ServedCa{certs::manager::pem_encode_cert(der_text), base::base64_encode(der),
                  std::move(display_name)};
}

ServedCa ServedCa::of(const certs::CertificateManager& manager) {
  const std::string& der = manager.ca_der();
  return from_der(std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()),
                  manager.display_name());
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string install_html(std::string_view ca_display_name) {
  const std::string name = escape_markup(ca_display_name);
  std::string out;
  out.reserve(kInstallTemplate.size() + name.size());
  std::size_t from = 0;
  for (std::size_t at; (at = kInstallTemplate.find(kNamePlaceholder, from)) != std::string_view::npos;
       from = at + kNamePlaceholder.size()) {
    out.append(kInstallTemplate.substr(from, at - from));
    out += name;
  }
  out.append(kInstallTemplate.substr(from));
  return out;
}

std::string build_pac_direct() {
  return fmt::format("{}    return \"DIRECT\";\n{}", kPacFirstLine, kPacLastLine);
}

std::string build_pac(std::string_view host, uint16_t port) {
  return fmt::format("{}    return \"PROXY {}:{}; DIRECT\";\n{}", kPacFirstLine, host, port, kPacLastLine);
}

std::optional<std::string> sanitize_proxy_host(std::string_view candidate) {
  if (candidate.empty() || candidate.size() > 253) return std::nullopt;
  const std::string text(candidate);
  boost::system::error_code ec;
  if (const auto v4 = boost::asio::ip::make_address_v4(text, ec); !ec) return v4.to_string();
  // A zone ("%en0") is not part of an address a PAC client can use, so it goes to the name check,
  // which refuses it.
  if (text.find('%') == std::string::npos) {
    if (const auto v6 = boost::asio::ip::make_address_v6(text, ec); !ec) return "[" + v6.to_string() + "]";
  }
  const bool name_like = std::all_of(text.begin(), text.end(),
                                     [](char c) { return base::is_ascii_alnum(c) || c == '-' || c == '.'; });
  if (!name_like) return std::nullopt;
  return text;
}

std::string build_mobileconfig(std::string_view der_base64, std::string_view ca_display_name) {
  const std::string name = escape_markup(ca_display_name);
  const std::string payload_uuid = upper_uuid();
  const std::string profile_uuid = upper_uuid();
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>PayloadContent</key>\n"
      "\t<array>\n"
      "\t\t<dict>\n"
      "\t\t\t<key>PayloadCertificateFileName</key>\n"
      "\t\t\t<string>Corvane Root CA.cer</string>\n"
      "\t\t\t<key>PayloadContent</key>\n"
      "\t\t\t<data>\n"
      "{der}\n"
      "\t\t\t</data>\n"
      "\t\t\t<key>PayloadDescription</key>\n"
      "\t\t\t<string>Adds a PKCS#1-formatted certificate</string>\n"
      "\t\t\t<key>PayloadDisplayName</key>\n"
      "\t\t\t<string>{name}</string>\n"
      "\t\t\t<key>PayloadIdentifier</key>\n"
      "\t\t\t<string>com.apple.security.root.certificate</string>\n"
      "\t\t\t<key>PayloadType</key>\n"
      "\t\t\t<string>com.apple.security.root</string>\n"
      "\t\t\t<key>PayloadUUID</key>\n"
      "\t\t\t<string>{payload_uuid}</string>\n"
      "\t\t\t<key>PayloadVersion</key>\n"
      "\t\t\t<integer>1</integer>\n"
      "\t\t</dict>\n"
      "\t</array>\n"
      "\t<key>PayloadDisplayName</key>\n"
      "\t<string>{name}</string>\n"
      "\t<key>PayloadIdentifier</key>\n"
      "\t<string>com.corvane.ca</string>\n"
      "\t<key>PayloadRemovalDisallowed</key>\n"
      "\t<false/>\n"
      "\t<key>PayloadType</key>\n"
      "\t<string>Configuration</string>\n"
      "\t<key>PayloadUUID</key>\n"
      "\t<string>{profile_uuid}</string>\n"
      "\t<key>PayloadVersion</key>\n"
      "\t<integer>1</integer>\n"
      "</dict>\n"
      "</plist>",
      fmt::arg("der", der_base64), fmt::arg("name", name), fmt::arg("payload_uuid", payload_uuid),
      fmt::arg("profile_uuid", profile_uuid));
}

}  // namespace corvane::cert_server
