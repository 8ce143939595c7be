// What the certificate server hands out: the CA's PEM as OpenSSL writes it, PAC scripts, the escaped
// install page, accepted proxy hosts, and the mobile profile with fresh UUIDs.
#include "cert_server/documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "cert_server/profile_support.h"
#include "certs/manager.h"
#include "certs/test_ca_support.h"
#include "support/files.h"

namespace corvane::cert_server {
namespace {

using testing::profile_text;
using testing::without_uuids;

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(ServedCaTest, EncodesTheCertificateAsOpenSslWritesItsPem) {
  corvane::testing::TestCa ca;
  const auto cert = ca.issue({.common_name = "Corvane Root CA"});
  const ServedCa served = ServedCa::from_der(bytes_of(cert.der), "Corvane Root CA");
  EXPECT_EQ(served.pem, cert.cert_pem);
  EXPECT_EQ(served.der_base64, base::base64_encode(bytes_of(cert.der)));
  EXPECT_EQ(served.der_base64.find('\n'), std::string::npos);
  EXPECT_EQ(served.display_name, "Corvane Root CA");
}

TEST(ServedCaTest, OfAManagerServesItsActiveCaAsTheCertificateFileHoldsIt) {
  const corvane::testing::ScratchDir data;
  auto manager = certs::CertificateManager::open(data.path());
  ASSERT_TRUE(manager) << manager.error().full_text();
  const ServedCa served = ServedCa::of(**manager);
  EXPECT_EQ(served.pem, corvane::testing::file_text(data.path() / "certs" / "quorlin-ca.crt"));
  EXPECT_EQ(served.display_name, (*manager)->display_name());
}

TEST(ServedCaTest, PemLinesHoldAtMost64CharactersEachEndedByLineFeed) {
  // 48 bytes make exactly one full line; 49 spill one short line with padding.
  EXPECT_EQ(ServedCa::from_der(std::vector<uint8_t>(48, 0xff), "x").pem,
            "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(ServedCa::from_der(std::vector<uint8_t>(49, 0xff), "x").pem,
            "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n/w==\n-----END CERTIFICATE-----\n");
}

TEST(EscapeMarkupTest, ReplacesExactlyTheFiveMarkupCharacters) {
  EXPECT_EQ(escape_markup("A&B <"), "A&amp;B &lt;");
  EXPECT_EQ(escape_markup(R"(<a href="x">O'Brien</a>)"), "&lt;a href=&quot;x&quot;&gt;O&#39;Brien&lt;/a&gt;");
  EXPECT_EQ(escape_markup("Zürich Ωmega &amp;"), "Zürich Ωmega &amp;amp;");
  EXPECT_EQ(escape_markup(""), "");
}

TEST(PacTest, DirectAndProxyScriptsDifferOnlyInTheReturnLine) {
  const std::string direct = build_pac_direct();
  EXPECT_EQ(direct, "function FindProxyForURL(url, host) {\n    return \"DIRECT\";\n}\n");
  EXPECT_EQ(direct.size(), 61u);
  EXPECT_EQ(build_pac("10.0.0.5", 8080),
            "function FindProxyForURL(url, host) {\n    return \"PROXY 10.0.0.5:8080; DIRECT\";\n}\n");
  EXPECT_EQ(build_pac("[fe80::1]", 1),
            "function FindProxyForURL(url, host) {\n    return \"PROXY [fe80::1]:1; DIRECT\";\n}\n");
}

TEST(SanitizeProxyHostTest, AcceptsAddressesAndPlainNamesOnly) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "192.168.1.20"},
      {"fe80::1", "[fe80::1]"},
      {"FE80:0:0:0:0:0:0:1", "[fe80::1]"},
      {"my-mac.local", "my-mac.local"},
      {"My-Mac", "My-Mac"},
      {std::string(253, 'a'), std::string(253, 'a')},
      {"", std::nullopt},
      {std::string(254, 'a'), std::nullopt},
      {"my mac", std::nullopt},
      {"host;alert(1)", std::nullopt},
      {"host\"", std::nullopt},
      {"host'", std::nullopt},
      {"fe80::1%en0", std::nullopt},
      {"[fe80::1]", std::nullopt},
      {"hôte", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_proxy_host(c.input), c.expected) << c.input;
}

TEST(InstallPageTest, EscapedNameAppearsOnceInTheTrustStep) {
  const std::string page = install_html("A&B <'x'>");
  EXPECT_NE(page.find("Enable full trust for \"A&amp;B &lt;&#39;x&#39;&gt;\"</div>"), std::string::npos);
  EXPECT_EQ(page.find("A&B"), std::string::npos);
  EXPECT_EQ(page.find("{ca_name}"), std::string::npos);
  // Everything else is the fixed template.
  const std::string plain = install_html("N");
  EXPECT_EQ(page.size() - plain.size(), std::string("A&amp;B &lt;&#39;x&#39;&gt;").size() - 1);
  EXPECT_NE(install_html("Zürich CA").find("\"Zürich CA\""), std::string::npos);
}

TEST(InstallPageTest, HoldsTheLinksStepsAndPacScriptInOrder) {
  const std::string page = install_html("Corvane CA");
  ASSERT_TRUE(page.starts_with("<!DOCTYPE html>\n<html>\n<head>\n"));
  ASSERT_TRUE(page.ends_with("</body>\n</html>\n"));
  const std::vector<std::string> in_order = {
      R"(<meta name="viewport" content="width=device-width, initial-scale=1">)",
      "<title>Install Corvane Certificate</title>",
      "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; padding: 20px; "
      "max-width: 600px; margin: 0 auto; }",
      ".buttons { display: flex; flex-direction: column; gap: 10px; margin: 20px 0; }",
      "<h1>Corvane Certificate Installation</h1>",
      "<p>To intercept HTTPS traffic, you need to install the Corvane CA certificate.</p>",
      R"(<a href="/profile.mobileconfig" class="btn">Download iOS / iPadOS Profile</a>)",
      R"(<a href="/cert" class="btn btn-android">Download CA Certificate (.cer)</a>)",
      "<h2>iOS Installation Steps:</h2>",
      R"(<div class="step"><strong>1.</strong> Tap "Download iOS / iPadOS Profile" above</div>)",
      "<strong>2.</strong> Go to Settings \u2192 Profile Downloaded",
      "<strong>4.</strong> Go to Settings \u2192 General \u2192 About \u2192 Certificate Trust Settings",
      R"(<strong>5.</strong> Enable full trust for "Corvane CA")",
      R"(<div class="steps" style="margin-top: 20px;">)",
      "<h2>Android Installation Steps:</h2>",
      "<strong>2.</strong> Go to Settings \u2192 Security \u2192 Encryption &amp; credentials",
      "<strong>3.</strong> Tap \"Install a certificate\" \u2192 \"CA certificate\"",
      "<strong>4.</strong> Select the downloaded certificate",
      "<h2>Desktop Installation Steps:</h2>",
      "<strong>macOS:</strong> Download the CA certificate, open it in Keychain Access, then set Trust "
      "\u2192 "
      "Always Trust.",
      "<strong>Linux:</strong> Download the CA certificate and add it to your system or browser trust store.",
      "<h2>Proxy Auto-Config (PAC):</h2>",
      "<p><strong>iOS / iPadOS:</strong> Settings \u2192 Wi-Fi \u2192 (i) \u2192 Configure Proxy \u2192 "
      "Automatic \u2192 paste PAC URL below.</p>",
      "<p><strong>Desktop:</strong> Use this URL in your operating system, browser, or app PAC / automatic "
      "proxy settings.</p>",
      R"(<div class="step"><strong>PAC URL:</strong> <code id="pac-url">/proxy.pac</code></div>)",
      "document.getElementById('pac-url').textContent = window.location.origin + '/proxy.pac';",
  };
  std::size_t at = 0;
  for (const std::string& part : in_order) {
    const std::size_t found = page.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
    at = found + part.size();
  }
}

TEST(MobileconfigTest, LaysOutTheProfileWithFreshUpperCaseUuids) {
  const std::string base64 = base::base64_encode(std::vector<uint8_t>(100, 7));
  const auto [first, first_ids] = without_uuids(build_mobileconfig(base64, "A&B <"));
  const auto [second, second_ids] = without_uuids(build_mobileconfig(base64, "A&B <"));
  EXPECT_EQ(first, profile_text(base64, "A&amp;B &lt;"));
  EXPECT_EQ(second, first);
  ASSERT_EQ(first_ids.size(), 2u);
  ASSERT_EQ(second_ids.size(), 2u);
  EXPECT_NE(first_ids[0], first_ids[1]);
  EXPECT_NE(first_ids, second_ids);
  EXPECT_EQ(without_uuids(build_mobileconfig(base64, "Zürich")).first, profile_text(base64, "Zürich"));
}

}  // namespace
}  // namespace corvane::cert_server
