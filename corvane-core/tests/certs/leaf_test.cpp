// Leaf certificates: their parts as openssl verifies them, host forms, renewal and eviction, an
// untrusted origin's faults copied onto its leaf, and real handshakes offering AEAD suites alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/logging.h"
#include "certs/manager.h"
#include "certs/manager_test_support.h"
#include "certs/x509.h"
#include "support/log_capture.h"

namespace corvane::certs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using testing::quoted;
using testing::run;

const system_clock::time_point kStart = sys_days(year(2024) / 1 / 1);

std::string at_time(system_clock::time_point t) {
  return " -attime " + std::to_string(system_clock::to_time_t(t));
}

// A manager over a fresh data directory, dated by a manual clock.
class Leaves : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    auto m = CertificateManager::open(dir.path() / "data", clock);
    ASSERT_TRUE(m) << m.error().full_text();
    manager = std::move(*m);
    ca_file = testing::put_pem(dir.path() / "ca.crt", manager->ca_der());
  }
  ServerTlsConfigPtr config(std::string_view host) {
    auto c = manager->get_server_config(host);
    EXPECT_TRUE(c) << c.error().full_text();
    return c ? *c : nullptr;
  }
  fs::path leaf_file(const ServerTlsConfig& c, std::size_t index = 0) {
    return testing::put_pem(dir.path() / ("leaf" + std::to_string(index) + ".crt"), c.chain().at(index));
  }
  std::string text(const ServerTlsConfig& c, std::size_t index = 0) {
    return run("openssl x509 -noout -text -in " + quoted(leaf_file(c, index))).output;
  }
  testing::CommandResult verify(const ServerTlsConfig& c, const std::string& options, const fs::path& ca) {
    const fs::path leaf = leaf_file(c);
    return run("openssl verify -purpose sslserver" + at_time(clock.wall_now()) + " " + options + " -CAfile " +
               quoted(ca) + " " + quoted(leaf));
  }
  x509::Time not_before(const ServerTlsConfig& c) {
    return *x509::time_of(X509_get0_notBefore(x509::parse_cert(c.chain()[0])->get()));
  }
  x509::Time not_after(const ServerTlsConfig& c) {
    return *x509::time_of(X509_get0_notAfter(x509::parse_cert(c.chain()[0])->get()));
  }

  testing::ScratchDir dir;
  base::ManualClock clock{kStart};
  std::shared_ptr<CertificateManager> manager;
  fs::path ca_file;
};

TEST_F(Leaves, OpensslVerifiesAServerLeafWithItsParts) {
  auto c = config("www.example.test");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->chain().size(), 2u);
  EXPECT_EQ(c->chain()[1], manager->ca_der());
  const auto verified = verify(*c, "-verify_hostname www.example.test", ca_file);
  EXPECT_EQ(verified.status, 0) << verified.output;

  const std::string t = text(*c);
  EXPECT_NE(t.find("Subject: CN = www.example.test, O = Corvane"), std::string::npos) << t;
  EXPECT_NE(t.find("X509v3 Subject Alternative Name: \n                DNS:www.example.test\n"),
            std::string::npos);
  EXPECT_NE(t.find("X509v3 Key Usage: critical\n                Digital Signature\n"), std::string::npos);
  EXPECT_NE(t.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"),
            std::string::npos);
  EXPECT_NE(t.find("X509v3 Basic Constraints: critical\n                CA:FALSE\n"), std::string::npos);
  EXPECT_NE(t.find("Not Before: Dec 30 00:00:00 2023 GMT"), std::string::npos);
  EXPECT_NE(t.find("Not After : Jan  2 00:00:00 2024 GMT"), std::string::npos);
  EXPECT_NE(t.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);

  // The CA flag is written out: the extension's value is 30 03 01 01 00, not an empty SEQUENCE.
  const std::string asn1 = run("openssl asn1parse -in " + quoted(leaf_file(*c))).output;
  const auto bc = asn1.find(":X509v3 Basic Constraints");
  ASSERT_NE(bc, std::string::npos);
  EXPECT_NE(asn1.find("[HEX DUMP]:3003010100", bc), std::string::npos) << asn1;

  // Key identifiers: 20 bytes of the SHA-256 of the public key info; the authority's is the CA's own.
  auto leaf = x509::parse_cert(c->chain()[0]);
  auto ca = x509::parse_cert(manager->ca_der());
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(leaf->get());
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(leaf->get());
  ASSERT_TRUE(ski && aki);
  EXPECT_EQ(ASN1_STRING_cmp(aki, X509_get0_subject_key_id(ca->get())), 0);
  auto id = x509::key_identifier(X509_get0_pubkey(leaf->get()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)), ASN1_STRING_length(ski)),
            std::string(reinterpret_cast<const char*>(id->data()), 20));
  auto serial_bytes = *id;
  serial_bytes[0] &= 0x7F;
  EXPECT_EQ(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(leaf->get()), x509::serial_from_bytes(serial_bytes)->get()), 0);
}

TEST_F(Leaves, HostFormsAndTheirNames) {
  struct Case {
    std::string host;
    std::string subject;
    std::string alt_name;
    std::string verify_option;
  };
  const std::string host64 = std::string(59, 'a') + ".test";
  const std::string host65 = std::string(60, 'a') + ".test";
  const Case cases[] = {
      {"127.0.0.1", "Subject: CN = 127.0.0.1, O = Corvane", "IP Address:127.0.0.1", "-verify_ip 127.0.0.1"},
      {"[::1]", "Subject: CN = [::1], O = Corvane", "IP Address:0:0:0:0:0:0:0:1", "-verify_ip ::1"},
      {"api.example.test", "Subject: CN = api.example.test, O = Corvane", "DNS:api.example.test",
       "-verify_hostname api.example.test"},
      {host64, "Subject: CN = " + host64 + ", O = Corvane", "DNS:" + host64, "-verify_hostname " + host64},
      {host65, "Subject: O = Corvane\n", "DNS:" + host65, "-verify_hostname " + host65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto cfg = config(c.host);
    ASSERT_TRUE(cfg);
    const std::string t = text(*cfg);
    EXPECT_NE(t.find(c.subject), std::string::npos) << t;
    EXPECT_NE(t.find("X509v3 Subject Alternative Name: \n                " + c.alt_name + "\n"),
              std::string::npos)
        << t;
    const auto verified = verify(*cfg, c.verify_option, ca_file);
    EXPECT_EQ(verified.status, 0) << verified.output;
  }
}

TEST_F(Leaves, ANonAsciiHostIsRefusedAndNothingIsCached) {
  for (std::string host : {"b\xC3\xBC"
                           "cher.test",
                           "\xFF.test"}) {
    auto c = manager->get_server_config(host);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("IA5"), std::string::npos) << c.error().message;
  }
  EXPECT_EQ(manager->cached_count(), 0u);
}

TEST_F(Leaves, ServedFor12HoursThenRenewedWithANewKey) {
  auto first = config("renew.test");
  EXPECT_EQ(config("renew.test"), first);
  clock.advance(12h - 1s);
  EXPECT_EQ(config("renew.test"), first);
  clock.advance(1s);
  auto renewed = config("renew.test");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, first);
  EXPECT_EQ(manager->cached_count(), 1u);
  auto old_leaf = x509::parse_cert(first->chain()[0]);
  auto new_leaf = x509::parse_cert(renewed->chain()[0]);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(old_leaf->get()), X509_get0_pubkey(new_leaf->get())), 1);

  // A clock set back more than two days before the entry was made does not use it either.
  clock.set_wall(clock.wall_now() - 48h - 1s);
  EXPECT_NE(config("renew.test"), renewed);
}

TEST_F(Leaves, The513thHostEvictsTheFirst) {
  std::vector<ServerTlsConfigPtr> configs;
  for (int i = 0; i < 513; ++i) configs.push_back(config("host" + std::to_string(i) + ".test"));
  EXPECT_EQ(manager->cached_count(), CertificateManager::kMaxCachedConfigs);
  EXPECT_EQ(config("host1.test"), configs[1]);
  EXPECT_EQ(config("host512.test"), configs[512]);
  auto again = config("host0.test");
  EXPECT_NE(again, configs[0]);
  EXPECT_EQ(manager->cached_count(), CertificateManager::kMaxCachedConfigs);
  // Eviction goes by first insertion, not by use: bringing host0 back pushed out host1.
  EXPECT_EQ(config("host2.test"), configs[2]);
  EXPECT_NE(config("host1.test"), configs[1]);
}

TEST_F(Leaves, RacingMissesAllGetTheWinnersConfig) {
  constexpr int kThreads = 8;
  std::vector<std::vector<ServerTlsConfigPtr>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int h = 0; h < 4; ++h)
        seen[t].push_back(*manager->get_server_config("race" + std::to_string(h) + ".test"));
    });
  for (auto& thread : threads) thread.join();
  for (int h = 0; h < 4; ++h)
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t][h], seen[0][h]);
  EXPECT_EQ(manager->cached_count(), 4u);
}

TEST(LeafWindow, ClampedToTheCaAndRefusedOutsideIt) {
  testing::ScratchDir dir;
  base::ManualClock clock{kStart};
  const fs::path certs = manager::certs_dir(dir.path());
  fs::create_directories(certs);

  auto short_lived = manager::generate_ca_with(3h, kStart, "box");
  ASSERT_TRUE(manager::persist_ca(certs, CaSource::Generated, short_lived->der, short_lived->key.get()));
  auto m = CertificateManager::open(dir.path(), clock);
  ASSERT_TRUE(m);
  auto leaf = (*m)->get_server_config("soon.test");
  ASSERT_TRUE(leaf);
  EXPECT_EQ(*x509::time_of(X509_get0_notAfter(x509::parse_cert((*leaf)->chain()[0])->get())), kStart + 3h);
  EXPECT_EQ((*m)->ca_not_after(), kStart + 3h);

  testing::LogCapture logs(base::named_logger("corvane_core::certs::manager"), spdlog::level::info);
  auto expired = manager::generate_ca_with(1h, kStart - days(30), "box");
  ASSERT_TRUE(manager::persist_ca(certs, CaSource::Generated, expired->der, expired->key.get()));
  m = CertificateManager::open(dir.path(), clock);
  ASSERT_TRUE(m);
  EXPECT_EQ(
      logs.find(spdlog::level::warn, "The CA is not valid now, so clients refuse every certificate it signs")
          .size(),
      1u);
  auto refused = (*m)->get_server_config("late.test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Cannot sign a certificate for late.test: the CA is valid only from 2023-11-30 0:00:00.0 "
            "+00:00:00 until "
            "2023-12-02 1:00:00.0 +00:00:00");
  EXPECT_EQ((*m)->cached_count(), 0u);
}

// --- Untrusted origins ----------------------------------------------------------------------------------

OriginCertProblem problem_with(OriginCertFault fault, std::uint8_t fingerprint_byte = 0xAB) {
  OriginCertProblem p;
  p.detail = "test";
  p.fault = std::move(fault);
  p.fingerprint.fill(fingerprint_byte);
  return p;
}

TEST_F(Leaves, AnExpiredOriginGetsItsExactDatesFromTheActiveCaAlone) {
  OriginCertFault fault;
  fault.validity = std::make_pair(kStart - days(30), kStart - days(1));
  auto c = manager->get_server_config_for_untrusted_origin("old.test", problem_with(fault));
  ASSERT_TRUE(c) << c.error().full_text();
  ASSERT_EQ((*c)->chain().size(), 1u);
  EXPECT_EQ(not_before(**c), kStart - days(30));
  EXPECT_EQ(not_after(**c), kStart - days(1));
  const auto verified = verify(**c, "", ca_file);
  EXPECT_NE(verified.status, 0);
  EXPECT_NE(verified.output.find("certificate has expired"), std::string::npos) << verified.output;
  EXPECT_NE(text(**c).find("Subject: CN = old.test, O = Corvane"), std::string::npos);

  // Kept without renewal, and apart from the plain leaf of the same host.
  clock.advance(days(100));
  EXPECT_EQ(manager->get_server_config_for_untrusted_origin("old.test", problem_with(fault)), c);
  EXPECT_NE(config("old.test"), *c);
  EXPECT_EQ(manager->cached_count(), 2u);
}

TEST_F(Leaves, NamesThatDoNotCoverTheHostAreCopied) {
  OriginCertFault fault;
  fault.names = std::vector<PresentedName>{
      PresentedName::dns("a.other.test"), PresentedName::dns("caf\xC3\xA9.test"),
      PresentedName::ip({10, 0, 0, 1}),   PresentedName::dns("b.other.test"),
      PresentedName::dns("c.other.test"), PresentedName::dns("d.other.test"),
      PresentedName::dns("e.other.test"), PresentedName::dns("f.other.test"),
      PresentedName::dns("g.other.test"),
  };
  auto c = manager->get_server_config_for_untrusted_origin("mine.test", problem_with(fault));
  ASSERT_TRUE(c) << c.error().full_text();
  const std::string t = text(**c);
  EXPECT_NE(t.find("Subject: O = Corvane\n"), std::string::npos) << t;
  EXPECT_NE(
      t.find("DNS:a.other.test, IP Address:10.0.0.1, DNS:b.other.test, DNS:c.other.test, DNS:d.other.test, "
             "DNS:e.other.test, DNS:f.other.test\n"),
      std::string::npos)
      << t;
  EXPECT_EQ(not_after(**c), kStart + seconds(2'592'000));
  const auto verified = verify(**c, "-verify_hostname mine.test", ca_file);
  EXPECT_NE(verified.output.find("hostname mismatch"), std::string::npos) << verified.output;

  // Served for 15 days.
  const auto again = [&] {
    return *manager->get_server_config_for_untrusted_origin("mine.test", problem_with(fault));
  };
  clock.advance(days(15) - 1s);
  EXPECT_EQ(again(), *c);
  clock.advance(1s);
  EXPECT_NE(again(), *c);
}

TEST_F(Leaves, AnUntrustedIssuerIsShownWithAChainToTheUntrustedCa) {
  OriginCertFault fault;
  fault.untrusted_issuer = true;
  auto c = manager->get_server_config_for_untrusted_origin("self.test", problem_with(fault));
  ASSERT_TRUE(c) << c.error().full_text();
  ASSERT_EQ((*c)->chain().size(), 2u);
  EXPECT_EQ((*c)->chain()[1], manager->untrusted_ca().der);
  EXPECT_NE(text(**c, 1).find("Subject: CN = Corvane Untrusted Origin, O = Corvane"), std::string::npos);
  EXPECT_NE(verify(**c, "-verify_hostname self.test", ca_file).status, 0);
  const auto untrusted_file = testing::put_pem(dir.path() / "untrusted.crt", manager->untrusted_ca().der);
  const auto verified = verify(**c, "-verify_hostname self.test", untrusted_file);
  EXPECT_EQ(verified.status, 0) << verified.output;

  // Another origin certificate for the same host is another entry.
  EXPECT_NE(*manager->get_server_config_for_untrusted_origin("self.test", problem_with(fault, 0xCD)), *c);
  EXPECT_EQ(
      manager->get_server_config_for_untrusted_origin("b\xC3\xBC.test", problem_with(fault)).has_value(),
      false);
}

// --- A real handshake -----------------------------------------------------------------------------------

// Accepts one TLS connection with the configuration and records the protocol it agreed on.
class OneShotTlsServer {
 public:
  explicit OneShotTlsServer(ServerTlsConfigPtr config) : config_(std::move(config)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotTlsServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Waits for the connection to end.
  std::pair<bool, std::string> result() {
    thread_.join();
    return {handshake_ok_, alpn_};
  }

 private:
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    SslPtr ssl(SSL_new(config_->native()));
    SSL_set_fd(ssl.get(), fd);
    handshake_ok_ = SSL_accept(ssl.get()) == 1;
    if (handshake_ok_) {
      const unsigned char* proto = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(ssl.get(), &proto, &len);
      alpn_.assign(reinterpret_cast<const char*>(proto), len);
      char buf[256];
      while (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
      }
      SSL_shutdown(ssl.get());
    }
    ::close(fd);
  }

  ServerTlsConfigPtr config_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  bool handshake_ok_ = false;
  std::string alpn_;
};

TEST_F(Leaves, OpensslClientVerifiesTheLeafAndAgreesOnAProtocol) {
  struct Case {
    std::string alpn_option;
    bool handshake;
    std::string server_alpn;
    std::string client_says;
  };
  const Case cases[] = {
      {"-alpn h2", true, "h2", "ALPN protocol: h2"},
      {"-alpn http/1.1,h2", true, "h2", "ALPN protocol: h2"},
      {"-alpn http/1.1", true, "http/1.1", "ALPN protocol: http/1.1"},
      {"", true, "", "No ALPN negotiated"},
      {"-alpn spdy/3,h3", false, "", "no application protocol"},
  };
  auto c = config("tls.test");
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.alpn_option);
    OneShotTlsServer server(c);
    const auto client =
        run("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
            " -servername tls.test -verify_hostname tls.test -verify_return_error -CAfile " +
            quoted(ca_file) + at_time(clock.wall_now()) + " " + tc.alpn_option + " </dev/null");
    const auto [ok, alpn] = server.result();
    EXPECT_EQ(ok, tc.handshake);
    EXPECT_EQ(alpn, tc.server_alpn);
    EXPECT_NE(client.output.find(tc.client_says), std::string::npos) << client.output;
    if (tc.handshake) {
      EXPECT_NE(client.output.find("Verify return code: 0 (ok)"), std::string::npos) << client.output;
    }
  }
}

// The leaf's TLS 1.2 offer is AEAD alone, as TLS 1.3's is: a client that asks only for a CBC suite
// (with SHA-1 or SHA-256 for its MAC) gets no handshake.
TEST_F(Leaves, ATls12ClientGetsAnAeadSuiteOrNoHandshake) {
  struct Case {
    std::string options;
    bool handshake;
  };
  const Case cases[] = {
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", false},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"-tls1_3", true},
  };
  auto c = config("tls.test");
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.options);
    OneShotTlsServer server(c);
    const auto client = run("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                            " -servername tls.test -CAfile " + quoted(ca_file) + at_time(clock.wall_now()) +
                            " " + tc.options + " </dev/null");
    EXPECT_EQ(server.result().first, tc.handshake) << client.output;
  }
}

}  // namespace
}  // namespace corvane::certs
