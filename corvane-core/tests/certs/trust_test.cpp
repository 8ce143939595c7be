// Trusting the CA in the NSS stores of Chromium and each Firefox profile with certutil: partial and
// total failures, hangs, and the trust status read back from the listing.
#include "certs/trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/unicode.h"
#include "certs/manager.h"
#include "certs/manager_test_support.h"
#include "models/json_form.h"
#include "platform/command_runner.h"
#include "support/files.h"

namespace corvane::certs::trust {
namespace {

namespace fs = std::filesystem;
using platform::CommandLine;
using platform::RecordingCommandRunner;
using testing::ScratchDir;

using TestCa = corvane::testing::ScratchCa;

CommandLine certutil_line(std::vector<std::string> args) {
  return CommandLine{"certutil", std::move(args), kCertutilTimeLimit};
}

void make_real_store(platform::CommandRunner& runner, const fs::path& dir) {
  fs::create_directories(dir);
  const auto made = runner.run_output(certutil_line({"-N", "-d", "sql:" + dir.string(), "--empty-password"}));
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_bytes : made.error().text());
}

TEST(CaTrustInstallTest, RealCertutilTrustsTheCaInTheChromiumStoreAndEachFirefoxProfile) {
  TestCa ca;
  ScratchDir home;
  const auto runner = platform::make_command_runner();
  const fs::path profile = home.path() / ".mozilla/firefox/ab12.default-release";
  make_real_store(*runner, profile);
  fs::create_directories(home.path() / ".mozilla/firefox/Crash Reports");  // no cert9.db: not a profile

  const auto report =
      install_ca_to_system(*runner, home.path(), ca.manager->cert_path(), ca.manager->display_name());
  ASSERT_TRUE(report) << report.error().message;
  const fs::path shared = home.path() / ".pki/nssdb";
  ASSERT_TRUE(report->browsers);
  EXPECT_EQ(report->browsers->installed, (std::vector<std::string>{shared.string(), profile.string()}));
  EXPECT_TRUE(report->browsers->failed.empty());
  EXPECT_FALSE(report->browsers->tool_missing);
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, fs::perms::owner_all);

  for (const auto& store : {shared, profile}) {
    const auto listed = runner->run_output(certutil_line({"-L", "-d", "sql:" + store.string()}));
    ASSERT_TRUE(listed && listed->success());
    EXPECT_EQ(listed_trust_flags(listed->stdout_bytes, ca.manager->display_name()), "C,,")
        << listed->stdout_bytes;
  }
  const auto status =
      browser_trust_status(*runner, home.path(), ca.manager->ca_der(), ca.manager->display_name());
  EXPECT_EQ(models::json_form::write_compact(status), R"({"stores":[{"store":")" + shared.string() +
                                                          R"(","trusted":true},{"store":")" +
                                                          profile.string() + R"(","trusted":true}]})");

  // Another CA under the same nickname is not ours.
  TestCa other;
  const auto foreign =
      browser_trust_status(*runner, home.path(), other.manager->ca_der(), ca.manager->display_name());
  ASSERT_EQ(foreign.stores.size(), 2u);
  EXPECT_EQ(foreign.stores[0].trusted, false);
}

TEST(CaTrustInstallTest, WithoutCertutilNoStoreTakesTheCaAndTheFailureSaysWhatToDo) {
  ScratchDir home;
  RecordingCommandRunner runner;  // knows no program: certutil cannot start
  const auto report = install_ca_to_system(runner, home.path(), "/data/certs/quorlin-ca.crt", "Corvane CA");
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().browsers.tool_missing);
  EXPECT_TRUE(report.error().browsers.installed.empty());
  EXPECT_TRUE(report.error().browsers.failed.empty());
  EXPECT_EQ(
      report.error().message,
      "Could not trust the CA in any certificate store (certutil is not installed (install it with: sudo apt "
      "install libnss3-tools)); to trust it system-wide, copy /data/certs/quorlin-ca.crt into "
      "/usr/local/share/ca-certificates/ as a file ending in .crt and run update-ca-certificates as root.");
  ASSERT_EQ(runner.lines().size(), 1u);

  const auto status = browser_trust_status(runner, home.path(), "der", "Corvane CA");
  EXPECT_TRUE(status.stores.empty());  // nothing was created
  EXPECT_EQ(models::json_form::write_compact(status), R"({"stores":[]})");
}

TEST(CaTrustInstallTest, OneStoreFailingIsReportedAndTheOthersStillTakeTheCa) {
  ScratchDir home;
  const fs::path shared = home.path() / ".pki/nssdb";
  const fs::path profile = home.path() / ".mozilla/firefox/x.default";
  testing::put_file(shared / "cert9.db", "");
  testing::put_file(profile / "cert9.db", "");
  RecordingCommandRunner runner;
  runner.on({"certutil", "-d", "sql:" + shared.string()},
            RecordingCommandRunner::exits(255, "", "  certutil: function failed: SEC_ERROR_BAD_DATABASE\n"));
  runner.on({"certutil"}, RecordingCommandRunner::exits(0));

  const auto report = install_ca_to_system(runner, home.path(), "/c/ca.crt", "Corvane CA (host)");
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(models::json_form::write_compact(*report),
            R"({"browsers":{"installed":[")" + profile.string() + R"("],"failed":[{"store":")" +
                shared.string() +
                R"(","error":"certutil: function failed: SEC_ERROR_BAD_DATABASE"}],"toolMissing":false}})");
  EXPECT_EQ(runner.lines(), (std::vector<CommandLine>{
                                certutil_line({"-d", "sql:" + shared.string(), "-A", "-t", "C,,", "-n",
                                               "Corvane CA (host)", "-i", "/c/ca.crt"}),
                                certutil_line({"-d", "sql:" + profile.string(), "-A", "-t", "C,,", "-n",
                                               "Corvane CA (host)", "-i", "/c/ca.crt"}),
                            }));
}

TEST(CaTrustInstallTest, EveryStoreFailingGivesEachReasonAndAHangIsAFailedAttempt) {
  ScratchDir home;
  RecordingCommandRunner runner;
  runner.on({"certutil", "-N"}, RecordingCommandRunner::exits(1));
  const auto report = install_ca_to_system(runner, home.path(), "/c/ca.crt", "CA");
  ASSERT_FALSE(report);
  const std::string shared = (home.path() / ".pki/nssdb").string();
  EXPECT_EQ(
      report.error().message,
      "Could not trust the CA in any certificate store (" + shared +
          ": could not create the store: certutil failed (exit status 1)); to trust it system-wide, copy "
          "/c/ca.crt into /usr/local/share/ca-certificates/ as a file ending in .crt and run "
          "update-ca-certificates as root.");

  RecordingCommandRunner hanging;
  hanging.on({"certutil"}, RecordingCommandRunner::hangs());
  testing::put_file(home.path() / ".pki/nssdb/cert9.db", "");
  const auto hung = install_ca_to_system(hanging, home.path(), "/c/ca.crt", "CA");
  ASSERT_FALSE(hung);
  ASSERT_EQ(hung.error().browsers.failed.size(), 1u);
  EXPECT_EQ(hung.error().browsers.failed[0].error,
            "'certutil' did not finish within 120 seconds and was stopped");
}

TEST(CaTrustStatusTest, TrustedOnlyWhenTheSameCertificateIsInTheStore) {
  TestCa ca;
  TestCa other;
  ScratchDir store;
  const auto runner = platform::make_command_runner();
  // A bundle file with another CA and ours, and a hashed folder holding ours alone.
  testing::put_file(store.path() / "bundle.pem", manager::pem_encode_cert(other.manager->ca_der()) +
                                                     manager::pem_encode_cert(ca.manager->ca_der()));
  const auto hash =
      runner->run_output(CommandLine{"openssl",
                                     {"x509", "-hash", "-noout", "-in", ca.manager->cert_path().string()},
                                     std::chrono::seconds(30)});
  ASSERT_TRUE(hash && hash->success());
  const std::string hash_name = std::string(base::trim_white_space(hash->stdout_bytes)) + ".0";
  testing::put_file(store.path() / "hashed" / hash_name, manager::pem_encode_cert(ca.manager->ca_der()));

  const TrustStoreLocation bundle{store.path() / "bundle.pem", store.path() / "none"};
  const TrustStoreLocation folder{store.path() / "none.pem", store.path() / "hashed"};
  const TrustStoreLocation empty{store.path() / "none.pem", store.path() / "none"};
  EXPECT_EQ(ca_trust_status(ca.manager->ca_der(), bundle), CaTrustStatus::Trusted);
  EXPECT_EQ(ca_trust_status(ca.manager->ca_der(), folder), CaTrustStatus::Trusted);
  EXPECT_EQ(ca_trust_status(ca.manager->ca_der(), empty), CaTrustStatus::NotTrusted);
  EXPECT_EQ(ca_trust_status(other.manager->ca_der(), folder), CaTrustStatus::NotTrusted);
  EXPECT_EQ(ca_trust_status("not a certificate", bundle), CaTrustStatus::NotTrusted);
  EXPECT_EQ(models::json_form::write_compact(CaTrustStatus::NotTrusted), R"("notTrusted")");
}

TEST(CaTrustStatusTest, TrustFlagsAreReadFromTheListingByWholeNickname) {
  const std::string listing =
      "\nCertificate Nickname                                         Trust Attributes\n"
      "                                                             SSL,S/MIME,JAR/XPI\n\n"
      "Corvane CA (old)                                             ,,   \n"
      "Corvane CA                                                   CT,C,C\n";
  EXPECT_EQ(listed_trust_flags(listing, "Corvane CA"), "CT,C,C");
  EXPECT_EQ(listed_trust_flags(listing, "Corvane CA (old)"), ",,");
  EXPECT_EQ(listed_trust_flags(listing, "Corvane"), std::nullopt);
  EXPECT_EQ(listed_trust_flags("", "Corvane CA"), std::nullopt);
}

TEST(CaTrustStatusTest, EmptyReportIsAnEmptyObject) {
  EXPECT_EQ(models::json_form::write_compact(CaInstallReport{}), "{}");
  BrowserTrustStatus status{{BrowserStoreTrust{"/s", std::nullopt}}, std::string(kCertutilInstallCommand)};
  EXPECT_EQ(
      models::json_form::write_compact(status),
      R"({"stores":[{"store":"/s","trusted":null}],"certutilInstallCommand":"sudo apt install libnss3-tools"})");
}

}  // namespace
}  // namespace corvane::certs::trust
