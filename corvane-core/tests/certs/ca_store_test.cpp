// The CA on disk: generation as openssl sees it, strict PEM, its description, opening and
// regenerating the two slots with owner-only keys, and rotations that never lose the old pair.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "base/logging.h"
#include "base/unicode.h"
#include "certs/manager.h"
#include "certs/manager_test_support.h"
#include "certs/x509.h"
#include "models/json_schema.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace corvane::certs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using testing::file_text;
using testing::put_file;
using testing::quoted;
using testing::run;

const system_clock::time_point kNow = sys_days(year(2024) / 3 / 5) + 10h + 30min;

std::string text_of(const fs::path& path) {
  return run("openssl x509 -noout -text -in " + quoted(path)).output;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string common_name_of(std::string_view der) {
  auto cert = x509::parse_cert(der);
  X509_NAME* name = X509_get_subject_name(cert->get());
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// --- Generation ----------------------------------------------------------------------------------------

TEST(GenerateCa, OpensslSeesAP256RootWithTheNamedParts) {
  testing::ScratchDir dir;
  auto ca = manager::generate_ca_with(manager::kCaValidity, kNow, "build-box");
  ASSERT_TRUE(ca) << ca.error().full_text();
  const auto crt = testing::put_pem(dir.path() / "ca.crt", ca->der);
  const std::string text = text_of(crt);

  const std::string serial = run("openssl x509 -noout -serial -in " + quoted(crt)).output;
  ASSERT_TRUE(std::regex_search(serial, std::regex("^serial=[0-7][0-9A-F]{31}\n$"))) << serial;
  const std::string tail = serial.substr(serial.size() - 9, 8);
  EXPECT_NE(text.find("Subject: CN = \"Corvane Root CA (5 Mar 2024, build-box, " + tail + ")\", O = Corvane"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Not Before: Mar  3 10:30:00 2024 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("Not After : Mar  3 10:30:00 2034 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0"),
            std::string::npos);
  EXPECT_NE(
      text.find("X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign"),
      std::string::npos);
  EXPECT_EQ(text.find("Authority Key Identifier"), std::string::npos);
  EXPECT_EQ(text.find("Extended Key Usage"), std::string::npos);

  // The key identifier is the SHA-256 of the public key info, cut to 20 bytes.
  const std::string digest = run("openssl x509 -noout -pubkey -in " + quoted(crt) +
                                 " | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r")
                                 .output.substr(0, 40);
  std::string ski;
  for (std::size_t i = 0; i < 40; i += 2) ski += (i ? ":" : "") + digest.substr(i, 2);
  for (char& c : ski) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(text.find("X509v3 Subject Key Identifier: \n                " + ski + "\n"), std::string::npos)
      << text;

  const std::string asn1 = run("openssl asn1parse -in " + quoted(crt)).output;
  EXPECT_NE(asn1.find("prim: UTF8STRING        :Corvane\n"), std::string::npos) << asn1;
  EXPECT_EQ(asn1.find("PRINTABLESTRING"), std::string::npos);
  EXPECT_EQ(run("openssl verify -CAfile " + quoted(crt) + " -attime " +
                std::to_string(system_clock::to_time_t(kNow)) + " " + quoted(crt))
                .status,
            0);
}

TEST(GenerateCa, CommonNameKeepsWithin64Characters) {
  struct Case {
    std::optional<std::string> host;
    std::string host_part;  // what the common name holds between date and serial
  };
  const std::string long_ascii(100, 'h');
  std::string long_umlauts;
  for (int i = 0; i < 40; ++i) long_umlauts += "\xC3\xBC";  // ü
  std::string umlauts_23;
  for (int i = 0; i < 24; ++i) umlauts_23 += "\xC3\xBC";
  const Case cases[] = {
      {"box", "box"},
      {"  box \t", "box"},
      {"   ", "unknown-host"},
      {std::nullopt, "unknown-host"},
      {long_ascii, std::string(24, 'h')},  // 64 minus "Corvane Root CA (5 Mar 2024, " and ", XXXXXXXX)"
      {long_umlauts, umlauts_23},
  };
  for (const auto& c : cases) {
    auto ca = manager::generate_ca_with(manager::kCaValidity, kNow, c.host);
    ASSERT_TRUE(ca);
    const std::string cn = common_name_of(ca->der);
    EXPECT_EQ(cn.substr(0, 29), "Corvane Root CA (5 Mar 2024, ");
    EXPECT_EQ(cn.substr(29, cn.size() - 29 - 11), c.host_part) << cn;
    if (c.host_part.size() > 20) {
      EXPECT_EQ(base::count_scalar_values(cn), 64u) << cn;
    }
    auto cert = x509::parse_cert(ca->der);
    const std::string serial = x509::serial_hex(X509_get0_serialNumber(cert->get()));
    EXPECT_EQ(cn.substr(cn.size() - 9), serial.substr(serial.size() - 8) + ")");
  }
}

TEST(GenerateCa, RefusesAnExpiryAfterTheYear9999) {
  auto ca = manager::generate_ca_with(seconds(400LL * 365 * 86400 * 25), kNow, "box");
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().message, "The CA would expire after the year 9999");
}

TEST(GenerateUntrustedCa, SelfSignedWithoutCrlSigningAndAKeyDerivedSerial) {
  testing::ScratchDir dir;
  auto ca = manager::generate_untrusted_ca(kNow);
  ASSERT_TRUE(ca);
  const std::string text = text_of(testing::put_pem(dir.path() / "u.crt", ca->der));
  EXPECT_NE(text.find("Subject: CN = Corvane Untrusted Origin, O = Corvane"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = Corvane Untrusted Origin, O = Corvane"), std::string::npos);
  EXPECT_NE(text.find("Digital Signature, Certificate Sign\n"), std::string::npos);
  EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos);
  auto cert = x509::parse_cert(ca->der);
  auto id = x509::key_identifier(X509_get0_pubkey(cert->get()));
  ASSERT_TRUE(id);
  auto expected = *id;
  expected[0] &= 0x7F;
  auto serial = x509::serial_from_bytes(expected);
  EXPECT_EQ(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert->get()), serial->get()), 0);
}

// --- PEM ------------------------------------------------------------------------------------------------

TEST(Pem, EncodesIn64CharacterLinesAndDecodesStrictly) {
  const std::string der(100, '\x5A');
  const std::string pem = manager::pem_encode_cert(der);
  EXPECT_EQ(pem,
            "-----BEGIN CERTIFICATE-----\n"
            "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa\n"
            "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa\n"
            "WlpaWg==\n"
            "-----END CERTIFICATE-----\n");
  EXPECT_EQ(manager::pem_decode_cert(pem), der);

  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(manager::pem_decode_cert(crlf), der);
  // The label is not looked at.
  EXPECT_EQ(manager::pem_decode_cert("-----BEGIN SOMETHING-----\nWlpa\n-----END-----"), "ZZZ");

  std::string spaced = pem;
  spaced.insert(spaced.find('\n', 30), " ");
  EXPECT_FALSE(manager::pem_decode_cert(spaced));
  EXPECT_FALSE(manager::pem_decode_cert("-----BEGIN CERTIFICATE-----\nWlp\n-----END CERTIFICATE-----\n"));
}

// --- Descriptions ---------------------------------------------------------------------------------------

TEST(FormatTimestamp, Rfc3339WithTheFractionOnlyWhenThere) {
  const auto t = sys_days(year(2024) / 1 / 2) + 3h + 4min + 5s;
  EXPECT_EQ(manager::format_timestamp(t), "2024-01-02T03:04:05Z");
  EXPECT_EQ(manager::format_timestamp(t + 500ms), "2024-01-02T03:04:05.5Z");
  EXPECT_EQ(manager::format_timestamp(t + 123456789ns), "2024-01-02T03:04:05.123456789Z");
  auto far = manager::format_timestamp(sys_days(year(10000) / 1 / 1));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message, "Failed to format certificate timestamp");
}

TEST(CaSourceSchema, OneOfTheTwoSlotsWithTheirDescriptions) {
  models::json_form::SchemaBuilder builder(models::json_form::SchemaMode::Output);
  const auto schema = builder.definition_of<CaSource>();
  const auto expected = nlohmann::json::parse(R"({
    "description": "Which CA a data directory signs with.",
    "oneOf": [
      {"type": "string", "const": "generated", "description": "The CA `Corvane` made for the data directory."},
      {"type": "string", "const": "imported", "description":
        "A CA someone imported (see [`import_ca`]). It signs while both of its\nfiles exist. `Corvane`'s own CA stays beside it, untouched, so removing\nthe imported one goes back to a CA every device that trusted it still\ntrusts."}
    ]})");
  EXPECT_EQ(schema, expected);
}

TEST(CaCertificateInfo, MissingWritesNullsInFieldOrder) {
  EXPECT_EQ(CaCertificateInfo::missing(CaSource::Imported, "/d/certs/imported-ca.crt").to_json(),
            R"({"exists":false,"source":"imported","path":"/d/certs/imported-ca.crt","name":null,)"
            R"("fingerprintSha256":null,"permittedHosts":[],"validFrom":null,"expiresAt":null})");
}

// A CA made by the openssl command in the imported slot of a data directory.
void import_with_openssl(const fs::path& data_dir, const std::string& subject, const std::string& extra,
                         int days = 30) {
  const fs::path certs = manager::certs_dir(data_dir);
  fs::create_directories(certs);
  const auto r = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days " +
                     std::to_string(days) + " -subj '" + subject + "' " + extra + " -keyout " +
                     quoted(certs / "imported-ca.key") + " -out " + quoted(certs / "imported-ca.crt"));
  ASSERT_EQ(r.status, 0) << r.output;
}

TEST(ReadCaCertificateInfo, DescribesTheActiveSlot) {
  testing::ScratchDir dir;
  auto manager = CertificateManager::open(dir.path());
  ASSERT_TRUE(manager) << manager.error().full_text();
  auto info = manager::read_ca_certificate_info(dir.path());
  ASSERT_TRUE(info) << info.error().full_text();
  const fs::path crt = dir.path() / "certs" / "quorlin-ca.crt";
  EXPECT_TRUE(info->exists);
  EXPECT_EQ(info->source, CaSource::Generated);
  EXPECT_EQ(info->path, crt.string());
  EXPECT_EQ(info->name, (*manager)->display_name());
  EXPECT_TRUE(info->name->starts_with("Corvane Root CA ("));
  const std::string openssl_fingerprint =
      run("openssl x509 -noout -fingerprint -sha256 -in " + quoted(crt)).output;
  ASSERT_EQ(info->fingerprint_sha256->size(), 95u);
  EXPECT_EQ(openssl_fingerprint, "sha256 Fingerprint=" + *info->fingerprint_sha256 + "\n");
  EXPECT_TRUE(std::regex_match(*info->valid_from, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(*info->valid_from, manager::format_timestamp((*manager)->ca_not_before()));
  EXPECT_EQ(*info->expires_at, manager::format_timestamp((*manager)->ca_not_after()));
  EXPECT_TRUE(info->permitted_hosts.empty());

  // Without its key the slot counts as empty, certificate or not.
  fs::remove(dir.path() / "certs" / "quorlin-ca.key");
  EXPECT_EQ(manager::read_ca_certificate_info(dir.path()),
            CaCertificateInfo::missing(CaSource::Generated, crt));
}

TEST(ReadCaCertificateInfo, NameConstraintsAndANameWithoutCommonName) {
  testing::ScratchDir dir;
  import_with_openssl(
      dir.path(), "/O=Acme/OU=Lab",
      "-addext 'nameConstraints=critical,permitted;DNS:Example.COM.,permitted;IP:10.0.0.0/255.0.0.0,"
      "permitted;DNS:.Corp.Test'",
      2'900'000);  // beyond what a nanosecond time point holds
  auto info = manager::read_ca_certificate_info(dir.path());
  ASSERT_TRUE(info) << info.error().full_text();
  EXPECT_EQ(info->source, CaSource::Imported);
  EXPECT_EQ(info->name, "O=Acme, OU=Lab");
  EXPECT_EQ(info->permitted_hosts, (std::vector<std::string>{"example.com", ".corp.test"}));
  EXPECT_TRUE(info->expires_at->starts_with("99")) << *info->expires_at;
  auto opened = CertificateManager::open(dir.path());
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_EQ(manager::format_timestamp((*opened)->ca_not_after()), *info->expires_at);
  EXPECT_TRUE((*opened)->get_server_config("far.test"));
}

// --- Opening --------------------------------------------------------------------------------------------

class OpenCa : public ::testing::Test {
 public:
  fs::path certs() const { return dir.path() / "certs"; }
  fs::path own(std::string_view ext) const { return manager::slot_file(certs(), CaSource::Generated, ext); }
  fs::path imported(std::string_view ext) const {
    return manager::slot_file(certs(), CaSource::Imported, ext);
  }

 protected:
  testing::ScratchDir dir;
  testing::LogCapture logs{base::named_logger("corvane_core::certs::manager"), spdlog::level::info};
};

TEST_F(OpenCa, FirstOpenMakesTheFolderAndAnOwnerOnlyKey) {
  auto first = CertificateManager::open(dir.path() / "nested" / "data");
  ASSERT_TRUE(first) << first.error().full_text();
  const fs::path certs = dir.path() / "nested" / "data" / "certs";
  EXPECT_EQ(mode_of(certs / "quorlin-ca.key"), 0600u);
  EXPECT_TRUE(file_text(certs / "quorlin-ca.key").starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(run("openssl pkey -noout -in " + quoted(certs / "quorlin-ca.key")).status, 0);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(certs)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"ca.lock", "quorlin-ca.crt", "quorlin-ca.key"}));
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Generating new CA certificate"));
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "CA certificate saved to \"" + (certs / "quorlin-ca.crt").string() + "\""));

  auto second = CertificateManager::open(dir.path() / "nested" / "data");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->ca_der(), (*first)->ca_der());
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Loading existing CA certificate source=generated"));
  EXPECT_EQ((*second)->cert_path(), certs / "quorlin-ca.crt");
  EXPECT_NE((*second)->untrusted_ca().der, (*first)->untrusted_ca().der);
}

TEST_F(OpenCa, AWiderKeyModeIsNarrowedTo0600) {
  ASSERT_TRUE(CertificateManager::open(dir.path()));
  fs::permissions(own("key"), fs::perms(0644));
  ASSERT_TRUE(CertificateManager::open(dir.path()));
  EXPECT_EQ(mode_of(own("key")), 0600u);
}

TEST_F(OpenCa, AnUnreadablePairIsAnErrorNotANewCa) {
  struct Case {
    std::string what;
    std::function<void(const OpenCa&)> spoil;
  };
  const Case cases[] = {
      {"key is a folder",
       [](const OpenCa& t) {
         fs::remove(t.own("key"));
         fs::create_directory(t.own("key"));
       }},
      {"certificate is a folder",
       [](const OpenCa& t) {
         fs::remove(t.own("crt"));
         fs::create_directory(t.own("crt"));
       }},
      {"key is a link to itself",
       [](const OpenCa& t) {
         fs::remove(t.own("key"));
         fs::create_symlink(t.own("key"), t.own("key"));
       }},
      {"key is not PEM", [](const OpenCa& t) { put_file(t.own("key"), "garbage"); }},
      {"certificate is not PEM",
       [](const OpenCa& t) { put_file(t.own("crt"), "-----BEGIN CERTIFICATE-----\n#\n"); }},
      {"key belongs elsewhere",
       [](const OpenCa& t) {
         auto other = manager::generate_ca_with(manager::kCaValidity);
         put_file(t.own("key"), *x509::pkcs8_pem(other->key.get()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(certs());
    ASSERT_TRUE(CertificateManager::open(dir.path()));
    c.spoil(*this);
    const std::string crt_before = file_text(own("crt"));
    auto opened = CertificateManager::open(dir.path());
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().message.empty());
    EXPECT_EQ(file_text(own("crt")), crt_before);
    EXPECT_FALSE(fs::exists(own("crt.bak")));
  }
}

TEST_F(OpenCa, ALoneCertificateIsReplacedByANewPair) {
  ASSERT_TRUE(CertificateManager::open(dir.path()));
  const std::string old_crt = file_text(own("crt"));
  fs::remove(own("key"));
  auto opened = CertificateManager::open(dir.path());
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_NE(file_text(own("crt")), old_crt);
  EXPECT_TRUE(fs::exists(own("key")));
  EXPECT_FALSE(fs::exists(own("crt.bak")));
}

TEST_F(OpenCa, ImportedSlotSignsOnlyWithBothFiles) {
  ASSERT_TRUE(CertificateManager::open(dir.path()));
  auto other = manager::generate_ca_with(manager::kCaValidity, system_clock::now(), "imported-box");
  put_file(imported("crt"), manager::pem_encode_cert(other->der));

  auto half = CertificateManager::open(dir.path());
  ASSERT_TRUE(half);
  EXPECT_EQ((*half)->source(), CaSource::Generated);
  EXPECT_TRUE(
      logs.contains(spdlog::level::warn,
                    "The imported CA is missing its certificate or its key, so Corvane's own CA signs "
                    "instead. Import the CA again to sign with it"));
  EXPECT_EQ(manager::read_ca_certificate_info(dir.path())->source, CaSource::Generated);

  ASSERT_TRUE(manager::persist_ca(certs(), CaSource::Imported, other->der, other->key.get()));
  auto full = CertificateManager::open(dir.path());
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)->source(), CaSource::Imported);
  EXPECT_EQ((*full)->ca_der(), other->der);
  EXPECT_EQ((*full)->cert_path(), imported("crt"));

  // Removing the own slot changes nothing that signs; removing the imported one goes back to an own CA.
  auto info = manager::remove_ca_files(dir.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->source, CaSource::Imported);
  EXPECT_FALSE(fs::exists(own("crt")));
  EXPECT_EQ((*CertificateManager::open(dir.path()))->ca_der(), other->der);
  info = manager::remove_imported_ca(dir.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->source, CaSource::Generated);
  EXPECT_FALSE(info->exists);
  auto fresh = CertificateManager::open(dir.path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->source(), CaSource::Generated);
  EXPECT_NE((*fresh)->ca_der(), other->der);
}

TEST_F(OpenCa, RegenerateReplacesTheOwnPair) {
  ASSERT_TRUE(CertificateManager::open(dir.path()));
  const std::string before = file_text(own("crt"));
  auto info = manager::regenerate_ca(dir.path());
  ASSERT_TRUE(info) << info.error().full_text();
  EXPECT_TRUE(info->exists);
  EXPECT_NE(file_text(own("crt")), before);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "CA certificate regenerated"));
  EXPECT_EQ(mode_of(own("key")), 0600u);
}

// --- Rotation -------------------------------------------------------------------------------------------

class Rotation : public OpenCa {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CertificateManager::open(dir.path()));
    old_crt = file_text(own("crt"));
    old_key = file_text(own("key"));
    auto made = manager::generate_ca_with(manager::kCaValidity);
    ASSERT_TRUE(made);
    next = std::move(*made);
  }
  std::expected<void, Error> rotate(const manager::FileOps& ops) {
    return manager::persist_ca(certs(), CaSource::Generated, next.der, next.key.get(), ops);
  }
  void expect_previous_pair() {
    EXPECT_EQ(file_text(own("crt")), old_crt);
    EXPECT_EQ(file_text(own("key")), old_key);
  }

  std::string old_crt, old_key;
  CaPair next;
};

TEST_F(Rotation, AFailureAtEachStepLeavesThePreviousPair) {
  using Rule = testing::FailingFileOps::Rule;
  struct Case {
    Rule rule;
    std::string message;
  };
  const Case cases[] = {
      {{"write", "quorlin-ca.crt.tmp"}, "Failed to write " + own("crt.tmp").string()},
      {{"write", "quorlin-ca.key.tmp"}, "Failed to write " + own("key.tmp").string()},
      {{"remove", "quorlin-ca.crt.bak"}, "Failed to remove " + own("crt.bak").string()},
      {{"rename", "quorlin-ca.crt"},
       "Failed to move " + own("crt").string() + " to " + own("crt.bak").string()},
      {{"remove", "quorlin-ca.key.bak"}, "Failed to remove " + own("key.bak").string()},
      {{"rename", "quorlin-ca.key"},
       "Failed to move " + own("key").string() + " to " + own("key.bak").string()},
      {{"rename", "quorlin-ca.crt.tmp"}, "Failed to replace CA certificate"},
      {{"rename", "quorlin-ca.key.tmp"}, "Failed to replace CA private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.op + " " + c.rule.name);
    testing::FailingFileOps ops({c.rule});
    auto r = rotate(ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().cause.empty(), false);
    expect_previous_pair();
    for (std::string_view ext : {"crt.tmp", "key.tmp", "crt.bak", "key.bak"})
      EXPECT_FALSE(fs::exists(own(ext))) << ext;
  }
  // The real operations then rotate as usual.
  ASSERT_TRUE(rotate(manager::real_file_ops()));
  EXPECT_EQ(manager::pem_decode_cert(file_text(own("crt"))), next.der);
}

TEST_F(Rotation, AFailedRestoreIsReportedAndItsBackupsStayUntilRemoval) {
  testing::FailingFileOps ops({{"rename", "quorlin-ca.key.tmp"}, {"rename", "quorlin-ca.crt.bak"}});
  auto r = rotate(ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to restore CA certificate after rotation error");
  EXPECT_EQ(file_text(own("crt.bak")), old_crt);
  EXPECT_EQ(file_text(own("key")), old_key);

  ASSERT_TRUE(manager::remove_ca_slot(certs(), CaSource::Generated));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(certs())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{std::string(manager::kCaLockFile)});
}

TEST_F(Rotation, ABackupThatCannotBeRemovedStillCountsAsSuccess) {
  // The first removal of a backup clears a stale one; the second follows the renames.
  testing::FailingFileOps ops({{"remove", "quorlin-ca.crt.bak", 2}});
  ASSERT_TRUE(rotate(ops));
  EXPECT_EQ(manager::pem_decode_cert(file_text(own("crt"))), next.der);
  EXPECT_EQ(file_text(own("crt.bak")), old_crt);
  EXPECT_FALSE(fs::exists(own("key.bak")));
  EXPECT_EQ(logs.find(spdlog::level::warn, "The new CA pair is in place, but its backup could not be removed")
                .size(),
            1u);
  EXPECT_EQ(ops.calls().back(), "remove quorlin-ca.key.bak");
  EXPECT_NE(std::find(ops.calls().begin(), ops.calls().end(), "sync certs"), ops.calls().end());

  // The next rotation clears it.
  ASSERT_TRUE(rotate(manager::real_file_ops()));
  EXPECT_FALSE(fs::exists(own("crt.bak")));
}

TEST_F(Rotation, StaleTemporaryFilesAreReplacedNotFollowed) {
  const fs::path outside = dir.path() / "outside";
  put_file(outside, "keep me");
  fs::create_symlink(outside, own("key.tmp"));
  put_file(own("crt.tmp"), "stale");
  fs::permissions(own("crt.tmp"), fs::perms(0666));
  ASSERT_TRUE(rotate(manager::real_file_ops()));
  EXPECT_EQ(file_text(outside), "keep me");
  EXPECT_EQ(mode_of(own("key")), 0600u);
  EXPECT_EQ(mode_of(own("crt")), 0600u);
  EXPECT_FALSE(fs::is_symlink(own("key")));
  auto opened = CertificateManager::open(dir.path());
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_EQ((*opened)->ca_der(), next.der);
}

// --- Signing identity -----------------------------------------------------------------------------------

TEST(CaIssuer, KeyIdentifierFromTheExtensionOrThePublicKey) {
  auto with = testing::make_ca("P-256", {{"CN", "With"}}, true);
  auto without = testing::make_ca("P-256", {{"CN", "Without"}}, false);
  auto a = manager::ca_issuer(with.der, with.key.get());
  auto b = manager::ca_issuer(without.der, without.key.get());
  ASSERT_TRUE(a && b);
  auto cert = x509::parse_cert(with.der);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert->get());
  EXPECT_EQ(a->key_identifier(), std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                                             ASN1_STRING_length(ski)));  // SHA-1 from the openssl "hash" rule
  auto id = x509::key_identifier(without.key.get());
  EXPECT_EQ(b->key_identifier(), std::string(reinterpret_cast<const char*>(id->data()), 20));

  auto mismatched = manager::ca_issuer(with.der, without.key.get());
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message, "Corvane cannot sign certificates with this CA");
}

TEST(CaIssuer, SignatureFollowsTheSignersKey) {
  struct Case {
    std::string key_type;
    std::string algorithm;
  };
  const Case cases[] = {{"P-256", "ecdsa-with-SHA256"},
                        {"P-384", "ecdsa-with-SHA384"},
                        {"RSA", "sha256WithRSAEncryption"},
                        {"ED25519", "ED25519"}};
  testing::ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_type);
    auto ca = testing::make_ca(c.key_type, {{"CN", "Signer " + c.key_type}, {"O", "Elsewhere"}});
    auto issuer = manager::ca_issuer(ca.der, ca.key.get());
    ASSERT_TRUE(issuer) << issuer.error().full_text();
    EXPECT_TRUE(manager::ensure_issuer_name_round_trips(ca.der, *issuer));
    auto params = manager::leaf_params("leaf.test");
    params.alt_names.push_back(PresentedName::dns("leaf.test"));
    params.not_before = floor<seconds>(system_clock::now()) - 1h;
    params.not_after = params.not_before + 2h;
    auto leaf = manager::sign_leaf(params, *issuer);
    ASSERT_TRUE(leaf) << leaf.error().full_text();
    const auto ca_file = testing::put_pem(dir.path() / "ca.crt", ca.der);
    const auto leaf_file = testing::put_pem(dir.path() / "leaf.crt", leaf->der);
    EXPECT_NE(text_of(leaf_file).find("Signature Algorithm: " + c.algorithm), std::string::npos);
    const auto verified =
        run("openssl verify -purpose sslserver -CAfile " + quoted(ca_file) + " " + quoted(leaf_file));
    EXPECT_EQ(verified.status, 0) << verified.output;
  }
}

TEST(CaIssuer, NameRoundTripRefusesNamesItCannotCopy) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> subject;
    bool multi_valued;
    bool copies;
  };
  const Case cases[] = {
      {"plain", {{"CN", "Lab CA"}, {"O", "Lab"}, {"OU", "Dev"}}, false, true},
      {"printable strings", {{"C", "DE"}, {"CN", "Printable"}}, false, true},
      {"a repeated OU", {{"CN", "Lab CA"}, {"OU", "One"}, {"OU", "Two"}}, false, false},
      {"a repeated DC", {{"DC", "example"}, {"DC", "com"}, {"CN", "Lab"}}, false, false},
      {"a multi-valued RDN", {{"CN", "Lab CA"}, {"O", "Lab"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ca = testing::make_ca("P-256", c.subject, true, c.multi_valued);
    auto issuer = manager::ca_issuer(ca.der, ca.key.get());
    ASSERT_TRUE(issuer);
    auto r = manager::ensure_issuer_name_round_trips(ca.der, *issuer);
    EXPECT_EQ(r.has_value(), c.copies);
    if (!r) {
      EXPECT_EQ(r.error().message,
                "Corvane cannot copy this CA's name exactly into the certificates it signs, so clients would "
                "refuse "
                "every one of them. The usual cause is a name that repeats an attribute, such as DC or OU");
    }
  }
}

}  // namespace
}  // namespace corvane::certs
