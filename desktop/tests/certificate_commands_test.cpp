// The root-CA command bodies over a real application state and real CA files: a change is refused
// while the proxy or the certificate server runs or starts and while another change runs, holds
// both claims until it answers, and forgets the recorded acceptances only when it succeeded; import
// of a CA made with the openssl command, removal, and the trust readers over a stand-in trust store.
#include "commands/certificates.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "command_state.h"
#include "commands/cert_server.h"
#include "commands/proxy.h"
#include "network/fair_semaphore.h"
#include "state/app_state_fields.h"
#include "state/hosts/certificate_rejections.h"
#include "support/log_capture.h"

namespace corvane::commands::certificates {
namespace {

using nlohmann::json;
using testing::as_json;

const json kRefusal = {
    {"type", "certificateError"},
    {"message", "Stop the proxy and close certificate sharing before changing the CA certificate."}};

// Stands in for the machine's trust stores.
struct FakeTrust final : certs::trust::CaTrust {
  std::expected<certs::CaInstallReport, certs::trust::InstallFailure> install_ca_to_system(
      const certs::CertificateManager& manager) override {
    installed.push_back(manager.cert_path());
    if (failure) return std::unexpected(certs::trust::InstallFailure{*failure, {}, {}});
    return certs::CaInstallReport{};
  }
  certs::CaTrustStatus ca_trust_status(std::string_view cert_der) override {
    asked_der = std::string(cert_der);
    return certs::CaTrustStatus::Trusted;
  }
  std::optional<certs::BrowserTrustStatus> browser_trust_status(const certs::CertificateManager&) override {
    return certs::BrowserTrustStatus{{{"nssdb", true}}, std::nullopt};
  }
  std::vector<std::filesystem::path> installed;
  std::optional<std::string> failure;
  std::string asked_der;
};

// The port lock comes first: it is taken before the state exists and given back after it is gone.
class CertificateCommandsTest : private testing::CertServerPortLock, public testing::CommandState {
 protected:
  std::filesystem::path certs() const { return data_dir() / "certs"; }
  std::size_t acceptances() const { return state_->certificate_rejections().size(); }
  std::size_t lock_waiters() const { return state_->fields().certificate_operation_lock->waiting(); }
  std::string ca_text() const { return corvane::testing::file_text(certs() / "quorlin-ca.crt"); }
  // Each change command, as the front end sends it.
  std::vector<std::pair<std::string, std::function<boost::asio::awaitable<
                                         std::expected<certs::CaCertificateInfo, error::ProxyError>>()>>>
  changes() {
    return {{"regenerate", [this] { return regenerate_ca_certificate(state_); }},
            {"remove", [this] { return remove_ca_certificate(state_); }},
            {"remove imported", [this] { return remove_imported_ca_certificate(state_); }},
            {"import", [this] {
               return import_ca_certificate(state_, (data_dir() / "none.pem").string(), std::nullopt);
             }}};
  }
  // A CA made outside Corvane, as a user would bring one.
  void make_external_ca(const std::filesystem::path& cert, const std::filesystem::path& key) {
    const std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '{}' -out '{}' "
        "-days 30 -subj '/CN=Corvane Import Test CA' -addext 'basicConstraints=critical,CA:TRUE' "
        "-addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null",
        key.string(), cert.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
};

TEST_F(CertificateCommandsTest, ChangesAreRefusedWhileTheProxyRunsAndAllowedOnceItStopped) {
  ASSERT_TRUE(run(proxy::start_proxy(state_, 0, false)));  // opens, and first makes, the CA
  const std::string ca = ca_text();
  state_->note_certificate_accepted("127.0.0.1", std::nullopt, std::nullopt, "shop.test");
  ASSERT_EQ(acceptances(), 1u);
  for (auto& [name, change] : changes()) EXPECT_EQ(as_json(run(change()).error()), kRefusal) << name;
  EXPECT_EQ(ca_text(), ca);
  EXPECT_EQ(acceptances(), 1u);

  run(proxy::stop_proxy(state_));
  auto changed = run(regenerate_ca_certificate(state_));
  ASSERT_TRUE(changed) << changed.error().user_text();
  EXPECT_NE(ca_text(), ca);
  EXPECT_EQ(acceptances(), 0u);
  EXPECT_EQ(as_json(*changed).at("source"), "generated");
  // A change gives both claims back: the proxy starts again.
  EXPECT_TRUE(run(proxy::start_proxy(state_, 0, false)));
  run(proxy::stop_proxy(state_));
}

TEST_F(CertificateCommandsTest, ChangesAreRefusedWhileCertificateSharingRunsAndThenTheProxyStillStarts) {
  auto sharing = run(cert_server::start_cert_server(state_, std::nullopt));
  ASSERT_TRUE(sharing) << sharing.error().user_text();
  for (auto& [name, change] : changes()) EXPECT_EQ(as_json(run(change()).error()), kRefusal) << name;
  // The refusal gave back the proxy claim it took on its way.
  ASSERT_TRUE(run(proxy::start_proxy(state_, 0, false)));
  run(proxy::stop_proxy(state_));  // also closes certificate sharing
  EXPECT_EQ(state_->get_cert_server_port(), std::nullopt);
  EXPECT_TRUE(run(regenerate_ca_certificate(state_)));
}

TEST_F(CertificateCommandsTest, TheGuardHoldsBothClaimsUntilItGoesAndAStopCannotTakeThemAway) {
  {
    auto guard = CertificateMaintenanceGuard::acquire(state_);
    ASSERT_TRUE(guard);
    EXPECT_EQ(as_json(CertificateMaintenanceGuard::acquire(state_).error()), kRefusal);
    // A proxy stop with nothing running ends in the certificate server's shutdown; the claim it
    // would free is the change's, not a server's.
    run(proxy::stop_proxy(state_));
    auto sharing = run(cert_server::start_cert_server(state_, std::nullopt));
    ASSERT_FALSE(sharing) << "certificate sharing started during a CA change, on port " << *sharing;
    EXPECT_EQ(as_json(sharing.error()), json({{"type", "alreadyRunning"}}));
    auto proxy_start = run(proxy::start_proxy(state_, 0, false));
    ASSERT_FALSE(proxy_start);
    EXPECT_EQ(as_json(proxy_start.error()), json({{"type", "alreadyRunning"}}));
  }
  ASSERT_TRUE(state_->try_claim_proxy());
  ASSERT_TRUE(state_->try_claim_cert_server());
  state_->release_proxy_claim();
  // With only the certificate-server claim taken, a guard is refused and leaves the proxy claim free.
  EXPECT_FALSE(CertificateMaintenanceGuard::acquire(state_));
  EXPECT_TRUE(state_->try_claim_proxy());
}

TEST_F(CertificateCommandsTest, AChangeWaitingForTheLockKeepsEverythingElseOut) {
  auto permit = run(state_->hold_certificate_operation());
  auto change = spawn(regenerate_ca_certificate(state_));
  ASSERT_TRUE(corvane::testing::eventually([&] { return lock_waiters() == 1; }));
  EXPECT_EQ(as_json(run(remove_ca_certificate(state_)).error()), kRefusal);
  EXPECT_EQ(as_json(run(cert_server::start_cert_server(state_, std::nullopt)).error()),
            json({{"type", "alreadyRunning"}}));
  EXPECT_EQ(as_json(run(proxy::start_proxy(state_, 0, false)).error()), json({{"type", "alreadyRunning"}}));
  // A reader waits its turn behind the change and then reports the CA the change made.
  auto info = spawn(get_ca_certificate_info(state_));
  ASSERT_TRUE(corvane::testing::eventually([&] { return lock_waiters() == 2; }));
  permit.release();
  auto changed = change.get();
  ASSERT_TRUE(changed && *changed) << changed->error().user_text();
  auto read = info.get();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->fingerprint_sha256, (*changed)->fingerprint_sha256);
  EXPECT_TRUE(run(cert_server::start_cert_server(state_, std::nullopt)));
  run(cert_server::stop_cert_server(state_));
}

TEST_F(CertificateCommandsTest, AnImportedCaIsActiveUntilItIsRemoved) {
  const auto cert = data_dir() / "ext-cert.pem";
  const auto key = data_dir() / "ext-key.pem";
  make_external_ca(cert, key);
  EXPECT_EQ(get_ca_cert_path(state_), (certs() / "quorlin-ca.crt").string());

  // Without its key the certificate is refused; a file that cannot be read is refused with the
  // reason under the message.
  EXPECT_EQ(
      as_json(run(import_ca_certificate(state_, cert.string(), std::nullopt)).error()),
      json({{"type", "certificateError"},
            {"message", "The certificate file holds no private key. Choose the CA's private key file too"}}));
  auto missing = run(import_ca_certificate(state_, cert.string(), (data_dir() / "gone.pem").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(as_json(missing.error()).at("type"), "certificateError");
  EXPECT_TRUE(missing.error().detail().ends_with(": No such file or directory")) << missing.error().detail();

  state_->note_certificate_accepted("127.0.0.1", std::nullopt, std::nullopt, "shop.test");
  auto imported = run(import_ca_certificate(state_, cert.string(), key.string()));
  ASSERT_TRUE(imported) << imported.error().user_text();
  EXPECT_EQ(as_json(*imported).at("source"), "imported");
  EXPECT_EQ(imported->name, "Corvane Import Test CA");
  EXPECT_EQ(acceptances(), 0u);
  EXPECT_EQ(get_ca_cert_path(state_), (certs() / "imported-ca.crt").string());

  auto removed = run(remove_imported_ca_certificate(state_));
  ASSERT_TRUE(removed) << removed.error().user_text();
  EXPECT_EQ(as_json(*removed).at("source"), "generated");
  EXPECT_EQ(get_ca_cert_path(state_), (certs() / "quorlin-ca.crt").string());
  // The imported certificate alone, without its key, does not make the imported CA the active one.
  std::filesystem::copy_file(cert, certs() / "imported-ca.crt");
  EXPECT_EQ(get_ca_cert_path(state_), (certs() / "quorlin-ca.crt").string());
}

TEST_F(CertificateCommandsTest, TheTrustReadersNeverMakeACaAndTheInstallRunsWhileTheProxyDoes) {
  auto trust = std::make_shared<FakeTrust>();
  build([&](state::AppStateOptions& options) { options.ca_trust = trust; });
  EXPECT_EQ(as_json(*run(get_ca_trust_status(state_))), "notTrusted");
  EXPECT_EQ(*run(get_browser_trust_status(state_)), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(certs() / "quorlin-ca.crt"));

  std::filesystem::create_directories(certs());
  corvane::testing::put_file(certs() / "quorlin-ca.crt", "no certificate in here\n");
  {
    corvane::testing::LogCapture log;
    EXPECT_EQ(as_json(*run(get_ca_trust_status(state_))), "unknown");
    EXPECT_EQ(log.find(spdlog::level::warn, "Failed to read CA certificate for trust check: ").size(), 1u);
  }
  std::filesystem::remove(certs() / "quorlin-ca.crt");

  ASSERT_TRUE(run(proxy::start_proxy(state_, 0, false)));
  auto installed = run(install_ca_certificate(state_));
  ASSERT_TRUE(installed) << installed.error().user_text();
  EXPECT_EQ(as_json(*installed), json::object());
  EXPECT_EQ(trust->installed, std::vector<std::filesystem::path>{certs() / "quorlin-ca.crt"});
  EXPECT_EQ(as_json(*run(get_ca_trust_status(state_))), "trusted");
  EXPECT_EQ(trust->asked_der, **certs::manager::read_ca_cert_der(data_dir()));
  EXPECT_EQ(as_json(**run(get_browser_trust_status(state_))),
            json({{"stores", {{{"store", "nssdb"}, {"trusted", true}}}}}));
  auto info = run(get_ca_certificate_info(state_));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->exists);

  trust->failure = "No certificate store took the CA";
  EXPECT_EQ(as_json(run(install_ca_certificate(state_)).error()),
            json({{"type", "certificateError"}, {"message", "No certificate store took the CA"}}));
  run(proxy::stop_proxy(state_));
}

}  // namespace
}  // namespace corvane::commands::certificates
