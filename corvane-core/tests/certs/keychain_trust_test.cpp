// The keychain layer against canned `security` runs: the command lines it sends, how it reads what
// comes back, and the texts it logs and fails with.
#include "certs/keychain_trust.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "certs/manager.h"
#include "certs/manager_test_support.h"
#include "models/json_form.h"
#include "platform/command_runner.h"
#include "platform/property_list.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace corvane::certs::trust::keychain {
namespace {

namespace fs = std::filesystem;
using platform::CommandLine;
using platform::CommandOutput;
using platform::CommandResult;
using Runner = platform::RecordingCommandRunner;
using corvane::testing::ScratchDir;

constexpr std::chrono::seconds kTrustLimit{300};
const std::string kSecurity = "/usr/bin/security";
const std::vector<std::string> kSystemWide{"/usr/bin/security", "add-trusted-cert", "-d"};
const std::vector<std::string> kForUser{"/usr/bin/security", "add-trusted-cert", "-r"};

CommandLine system_wide_line(const std::string& cert) {
  return {kSecurity,
          {"add-trusted-cert", "-d", "-r", "trustRoot", "-p", "ssl", "-p", "basic", "-k",
           "/Library/Keychains/System.keychain", cert},
          kTrustLimit};
}

CommandLine for_user_line(const std::string& login_keychain, const std::string& cert) {
  return {kSecurity,
          {"add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-p", "basic", "-k", login_keychain, cert},
          kTrustLimit};
}

struct InstallCase {
  std::string name;
  Runner::Responder system_wide;
  Runner::Responder for_user;
  std::string home;
  std::vector<CommandLine> lines;
  std::optional<Error> error;  // none: installed
  std::vector<std::string> logged;
};

TEST(KeychainTrustTest, InstallTriesSystemWideThenTheLoginKeychain) {
  // Spaces in the paths stay inside their own arguments.
  const std::string cert = "/Users/Jo Doe/Library/Application Support/Corvane/ca.pem";
  const std::string login = "/Users/Jo Doe/Library/Keychains/login.keychain-db";
  const std::string denied =
      "SecTrustSettingsSetTrustSettings: The authorization was denied since no user "
      "interaction was possible. (1)";
  const std::string fallback_log = "System-wide trust failed (" + denied + "), trying user keychain...";
  const std::string user_log = "CA certificate installed and trusted for current user";
  const std::vector<InstallCase> cases{
      {"system-wide works: the login keychain is never touched",
       Runner::exits(0),
       Runner::exits(0),
       "/Users/Jo Doe",
       {system_wide_line(cert)},
       std::nullopt,
       {"CA certificate installed and trusted system-wide"}},
      {"refused system-wide, trusted for the user",
       Runner::exits(1, "", "  " + denied + "\n"),
       Runner::exits(0),
       "/Users/Jo Doe",
       {system_wide_line(cert), for_user_line(login, cert)},
       std::nullopt,
       {fallback_log, user_log}},
      {"HOME unset: the keychain path has nothing in front",
       Runner::exits(1, "", denied),
       Runner::exits(0),
       "",
       {system_wide_line(cert), for_user_line("/Library/Keychains/login.keychain-db", cert)},
       std::nullopt,
       {fallback_log, user_log}},
      {"a system-wide run ended by a signal is a failed attempt",
       Runner::killed_by(SIGKILL,
                         "\xff"
                         "bad\n"),
       Runner::exits(0),
       "/Users/Jo Doe",
       {system_wide_line(cert), for_user_line(login, cert)},
       std::nullopt,
       {"System-wide trust failed (\xef\xbf\xbd"
        "bad), trying user keychain...",
        user_log}},
      {"a system-wide run stopped at its limit is a failed attempt",
       Runner::hangs(),
       Runner::exits(0),
       "/Users/Jo Doe",
       {system_wide_line(cert), for_user_line(login, cert)},
       std::nullopt,
       {"System-wide trust failed ('/usr/bin/security' did not finish within 300 seconds and was stopped), "
        "trying user keychain...",
        user_log}},
      {"both refused",
       Runner::exits(1, "", denied),
       Runner::exits(1, "", "\tSecKeychainOpen: The specified keychain could not be found.\n"),
       "/Users/Jo Doe",
       {system_wide_line(cert), for_user_line(login, cert)},
       Error("Failed to install trusted certificate: SecKeychainOpen: The specified keychain could not be "
             "found.. Please install manually via Keychain Access."),
       {fallback_log}},
      {"both refused, the second saying only white space",
       Runner::exits(1, "", denied),
       Runner::killed_by(SIGTERM, " \r\n\t "),
       "/Users/Jo Doe",
       {system_wide_line(cert), for_user_line(login, cert)},
       Error("Failed to install trusted certificate: . Please install manually via Keychain Access."),
       {fallback_log}},
      {"the second stopped at its limit",
       Runner::exits(1, "", denied),
       Runner::hangs(),
       "/Users/Jo Doe",
       {system_wide_line(cert), for_user_line(login, cert)},
       Error("Failed to install trusted certificate: '/usr/bin/security' did not finish within 300 seconds "
             "and was stopped. Please install manually via Keychain Access."),
       {fallback_log}},
      {"the tool cannot start: no second attempt",
       Runner::cannot_start(ENOENT),
       Runner::exits(0),
       "/Users/Jo Doe",
       {system_wide_line(cert)},
       Error("Failed to run security add-trusted-cert",
             "Failed to execute '/usr/bin/security': No such file or directory"),
       {}},
      {"the second run cannot start",
       Runner::exits(1, "", denied),
       Runner::cannot_start(EACCES),
       "/Users/Jo Doe",
       {system_wide_line(cert), for_user_line(login, cert)},
       Error("Failed to run security add-trusted-cert for user keychain",
             "Failed to execute '/usr/bin/security': Permission denied"),
       {fallback_log}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runner runner;
    runner.on(kSystemWide, c.system_wide);
    runner.on(kForUser, c.for_user);
    corvane::testing::LogCapture logs;
    const auto got = install_ca_to_system(runner, cert, c.home);
    EXPECT_EQ(runner.lines(), c.lines);
    EXPECT_EQ(logs.at(spdlog::level::info), c.logged);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().full_text();
      EXPECT_EQ(models::json_form::write_compact(*got), "{}");
    }
  }
}

// A scoped value of HOME; none unsets it.
class HomeVariable {
 public:
  explicit HomeVariable(const char* value) {
    if (const char* old = ::getenv("HOME")) saved_ = old;
    value ? ::setenv("HOME", value, 1) : ::unsetenv("HOME");
  }
  ~HomeVariable() { saved_ ? ::setenv("HOME", saved_->c_str(), 1) : ::unsetenv("HOME"); }
  HomeVariable(const HomeVariable&) = delete;
  HomeVariable& operator=(const HomeVariable&) = delete;

 private:
  std::optional<std::string> saved_;
};

using TestCa = corvane::testing::ScratchCa;

TEST(KeychainTrustTest, TheManagersCaIsInstalledUnderHome) {
  TestCa ca;
  const std::string cert = ca.manager->cert_path().string();
  struct Case {
    const char* home;
    std::string login_keychain;
  };
  for (const auto& c : {Case{"/Users/jo", "/Users/jo/Library/Keychains/login.keychain-db"},
                        Case{nullptr, "/Library/Keychains/login.keychain-db"},
                        Case{"/Users/\xff", "/Library/Keychains/login.keychain-db"}}) {
    HomeVariable home(c.home);
    Runner runner;
    runner.on(kSystemWide, Runner::exits(1));
    runner.on(kForUser, Runner::exits(0));
    ASSERT_TRUE(install_ca_to_system(*ca.manager, runner));
    EXPECT_EQ(runner.lines(),
              (std::vector<CommandLine>{system_wide_line(cert), for_user_line(c.login_keychain, cert)}));
  }
}

// Exported trust settings holding `settings` (the XML of one array's entries) for one certificate.
std::string exported_settings(std::string_view digest, std::string_view settings) {
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>trustList</key>
  <dict>
    <key>{}</key>
    <dict>
      <key>issuerName</key><data>MAA=</data>
      <key>trustSettings</key>
      <array>{}</array>
    </dict>
  </dict>
  <key>trustVersion</key><integer>1</integer>
</dict>
</plist>
)",
      digest, settings);
}

std::string entry(std::string_view policy_name, std::string_view result) {
  std::string xml = "<dict><key>kSecTrustSettingsPolicy</key><data>KoZIhvdjZAED</data>";
  if (!policy_name.empty()) xml += fmt::format("<key>kSecTrustSettingsPolicyName</key>{}", policy_name);
  if (!result.empty()) xml += fmt::format("<key>kSecTrustSettingsResult</key>{}", result);
  return xml + "</dict>";
}

const std::string kSsl = "<string>sslServer</string>";
const std::string kBasic = "<string>basicX509</string>";
std::string result(long long value) {
  return fmt::format("<integer>{}</integer>", value);
}

constexpr std::string_view kDigest = "0563B8630D62D75ABBC8AB1E4BDFB5A899B24D43";

TEST(KeychainTrustTest, TheTlsDecisionOfOneDomain) {
  struct Case {
    std::string name;
    std::string plist;
    std::optional<CaTrustStatus> expected;
  };
  const auto settings = [](std::string xml) { return exported_settings(kDigest, xml); };
  const std::vector<Case> cases{
      {"trust root", settings(entry(kSsl, result(1))), CaTrustStatus::Trusted},
      {"trust as root", settings(entry(kSsl, result(2))), CaTrustStatus::Trusted},
      {"deny", settings(entry(kSsl, result(3))), CaTrustStatus::Denied},
      {"no policy name applies to TLS", settings(entry("", result(3))), CaTrustStatus::Denied},
      {"no result trusts as root", settings(entry(kSsl, "")), CaTrustStatus::Trusted},
      {"an unreadable result trusts as root", settings(entry(kSsl, "<string>3</string>")),
       CaTrustStatus::Trusted},
      {"another policy is skipped", settings(entry(kBasic, result(3)) + entry(kSsl, result(1))),
       CaTrustStatus::Trusted},
      {"a policy name that is no text is another policy", settings(entry("<integer>1</integer>", result(3))),
       std::nullopt},
      {"only another policy: no decision", settings(entry(kBasic, result(1))), std::nullopt},
      {"invalid and unspecified are skipped", settings(entry(kSsl, result(0)) + entry(kSsl, result(4))),
       std::nullopt},
      {"the first deciding entry wins",
       settings(entry(kSsl, result(4)) + entry(kSsl, result(3)) + entry(kSsl, result(1))),
       CaTrustStatus::Denied},
      {"beyond 32 bits is skipped, not cut to 1", settings(entry(kSsl, result(4294967297))), std::nullopt},
      {"a negative result is skipped", settings(entry(kSsl, result(-1))), std::nullopt},
      {"an entry that is no dictionary decides nothing", settings("<string>x</string>"), std::nullopt},
      {"an empty array", settings(""), std::nullopt},
      {"the digest in small letters is the same certificate",
       exported_settings("0563b8630d62d75abbc8ab1e4bdfb5a899b24d43", entry(kSsl, result(1))),
       CaTrustStatus::Trusted},
      {"another certificate's settings",
       exported_settings("1111111111111111111111111111111111111111", entry(kSsl, result(1))), std::nullopt},
      {"no settings array",
       "<plist><dict><key>trustList</key><dict><key>" + std::string(kDigest) +
           "</key><dict/></dict></dict></plist>",
       std::nullopt},
      {"no trust list", "<plist><dict><key>trustVersion</key><integer>1</integer></dict></plist>",
       std::nullopt},
      {"a trust list that is no dictionary", "<plist><dict><key>trustList</key><array/></dict></plist>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exported = platform::parse_property_list(c.plist);
    ASSERT_TRUE(exported);
    EXPECT_EQ(tls_trust_decision(*exported, kDigest), c.expected);
  }
}

// A `security trust-settings-export` that writes `plist` to the file it is given, and succeeds.
Runner::Responder writes(std::string plist) {
  return [plist = std::move(plist)](const CommandLine& line) -> CommandResult {
    corvane::testing::put_file(line.args.back(), plist);
    return CommandOutput{};
  };
}

// The certificate's SHA-1 as the openssl command prints it, without the colons.
std::string openssl_sha1(const fs::path& pem) {
  const auto ran = platform::make_command_runner()->run_output(CommandLine{
      "openssl", {"x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha1"}, std::chrono::seconds(10)});
  if (!ran || !ran->success()) return {};
  std::string digest = ran->stdout_bytes.substr(ran->stdout_bytes.find('=') + 1);
  std::erase(digest, ':');
  std::erase(digest, '\n');
  return digest;
}

TEST(KeychainTrustTest, TheUserDomainDecidesBeforeTheAdminDomain) {
  TestCa ca;
  const std::string digest = openssl_sha1(ca.manager->cert_path());
  ASSERT_EQ(digest.size(), 40u);
  const std::string trusts = exported_settings(digest, entry(kSsl, result(1)));
  const std::string denies = exported_settings(digest, entry(kSsl, result(3)));
  const std::string other_policy = exported_settings(digest, entry(kBasic, result(3)));
  const std::vector<std::string> user{kSecurity, "trust-settings-export"};
  const std::vector<std::string> admin{kSecurity, "trust-settings-export", "-d"};
  struct Case {
    std::string name;
    Runner::Responder user;
    Runner::Responder admin;
    CaTrustStatus expected;
    std::size_t runs;
  };
  const std::vector<Case> cases{
      {"a user distrust stands over an admin trust", writes(denies), writes(trusts), CaTrustStatus::Denied,
       1},
      {"user trusted", writes(trusts), writes(denies), CaTrustStatus::Trusted, 1},
      {"another policy in the user domain leaves it to the admin", writes(other_policy), writes(denies),
       CaTrustStatus::Denied, 2},
      {"no user settings at all",
       Runner::exits(1, "", "SecTrustSettingsCopyCertificates: No Trust Settings were found."),
       writes(trusts), CaTrustStatus::Trusted, 2},
      {"a file that is no property list", writes("garbage"), writes(trusts), CaTrustStatus::Trusted, 2},
      {"success without a file", Runner::exits(0), writes(trusts), CaTrustStatus::Trusted, 2},
      {"the tool hangs, then is missing", Runner::hangs(), Runner::cannot_start(ENOENT),
       CaTrustStatus::NotTrusted, 2},
      {"neither domain decides", writes(other_policy), Runner::killed_by(SIGKILL), CaTrustStatus::NotTrusted,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    Runner runner;
    runner.on(admin, c.admin);
    runner.on(user, c.user);
    EXPECT_EQ(ca_trust_status(runner, ca.manager->ca_der(), scratch.path()), c.expected);
    const auto lines = runner.lines();
    ASSERT_EQ(lines.size(), c.runs);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& line = lines[i];
      EXPECT_EQ(line.program, kSecurity);
      EXPECT_EQ(line.time_limit, std::chrono::seconds(10));
      // The user domain takes no flag; the admin domain is -d. The file is new, in a private folder.
      ASSERT_EQ(line.args.size(), i == 0 ? 2u : 3u);
      EXPECT_EQ(line.args.front(), "trust-settings-export");
      if (i == 1) {
        EXPECT_EQ(line.args[1], "-d");
      }
      const fs::path file = line.args.back();
      EXPECT_EQ(file.filename(), "settings.plist");
      EXPECT_EQ(file.parent_path().parent_path(), scratch.path());
    }
    // Nothing is left behind.
    EXPECT_TRUE(fs::is_empty(scratch.path()));
  }
}

TEST(KeychainTrustTest, BytesThatAreNoCertificateAreNotTrustedWithoutAsking) {
  TestCa ca;
  Runner runner;
  runner.on({kSecurity}, writes(exported_settings(kDigest, entry(kSsl, result(1)))));
  for (const std::string& der :
       {std::string(), std::string("not a certificate"), ca.manager->ca_der() + "x"}) {
    EXPECT_EQ(ca_trust_status(runner, der), CaTrustStatus::NotTrusted);
  }
  EXPECT_TRUE(runner.lines().empty());
  // A scratch folder that cannot hold the export: no answer, no run.
  EXPECT_EQ(ca_trust_status(runner, ca.manager->ca_der(), "/nonexistent/corvane"), CaTrustStatus::NotTrusted);
  EXPECT_TRUE(runner.lines().empty());
}

TEST(KeychainTrustTest, TheBuildChoosesItsLayerAndTheKeychainOneHasNoBrowserStores) {
  TestCa ca;
  auto runner = std::make_shared<Runner>();
  const auto keychain = make_keychain_trust(runner);
  const auto failed = keychain->install_ca_to_system(*ca.manager);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to run security add-trusted-cert");
  EXPECT_EQ(failed.error().cause, "Failed to execute '/usr/bin/security': No such file or directory");
  EXPECT_FALSE(keychain->browser_trust_status(*ca.manager).has_value());
  ASSERT_EQ(runner->lines().size(), 1u);
  EXPECT_EQ(runner->lines()[0].program, kSecurity);

  // The NSS layer runs certutil instead, and answers for its stores.
  HomeVariable home(ca.data.path().c_str());
  auto nss_runner = std::make_shared<Runner>();
  const auto nss = make_nss_trust(nss_runner);
  EXPECT_FALSE(nss->install_ca_to_system(*ca.manager));
  ASSERT_FALSE(nss_runner->lines().empty());
  EXPECT_EQ(nss_runner->lines()[0].program, "certutil");
  EXPECT_TRUE(nss->browser_trust_status(*ca.manager).has_value());
}

}  // namespace
}  // namespace corvane::certs::trust::keychain
