// Importing a user's CA from files openssl made: which pairs are refused and with what text, and an
// import that either lands in the imported slot or leaves the folder as it was.
#include "certs/ca_import.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <random>
#include <stdexcept>

#include "base/unicode.h"
#include "certs/manager.h"
#include "certs/test_ca_support.h"
#include "support/files.h"

namespace corvane::certs::ca_import {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_text;
using testing::put_file;

// What openssl makes for the import cases, once for all of them, in a temporary folder.
class CaFiles {
 public:
  CaFiles() {
    put_file(folder_.path() / "ext.cnf", kExtensions);
    // A SEC1 key of only a version and a private scalar: no [0] curve parameters.
    put_file(folder_.path() / "nocurve.cnf",
             "asn1 = SEQUENCE:sec1\n[sec1]\nversion = INTEGER:1\nkey = FORMAT:HEX,OCTETSTRING:" +
                 std::string(64, '1') + "\n");
    const std::string command =
        "cd '" + folder_.path().string() + "' && sh -e -c '" + kScript + "' > openssl.log 2>&1";
    if (std::system(command.c_str()) != 0) {
      throw std::runtime_error("openssl could not make the test files:\n" +
                               file_text(folder_.path() / "openssl.log"));
    }

    const std::string der = file_text(path("ca.der"));
    put_file(path("ca_trailing.der"), der + "trailing bytes after the certificate");
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    noise[0] = '\x01';  // not a SEQUENCE, so no DER reading can take it
    put_file(path("random.bin"), noise);
    put_file(path("bad_base64.pem"), "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
    put_file(path("no_block.pem"), "-----BEGIN CERTIFICATE without its dashes\n");
    const std::string pem = file_text(path("ca_with_key.pem"));
    put_file(path("one_mib.pem"), pem + std::string(kMaxFileBytes - pem.size(), '\n'));
    put_file(path("over_one_mib.pem"), pem + std::string(kMaxFileBytes + 1 - pem.size(), '\n'));
  }
  fs::path path(std::string_view name) const { return folder_.path() / name; }
  const fs::path& dir() const { return folder_.path(); }

 private:
  static constexpr const char* kExtensions = R"([req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[no_bc]
keyUsage = critical,keyCertSign
[no_cert_sign]
basicConstraints = critical,CA:TRUE
keyUsage = critical,digitalSignature,cRLSign
[client_only]
basicConstraints = critical,CA:TRUE
extendedKeyUsage = clientAuth
[any_purpose]
basicConstraints = critical,CA:TRUE
extendedKeyUsage = anyExtendedKeyUsage
[leaf]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
)";
  // `openssl ec -param_enc explicit` writes the curve as explicit parameters (a specifiedCurve):
  // that is no named curve either, and is refused like a key without parameters. A key without
  // them is built from nocurve.cnf with asn1parse, since no openssl command leaves them out.
  static constexpr const char* kScript = R"(
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$1 -out $2; }
ca() { openssl req -x509 -new -config ext.cnf -key $1 -subj "/CN=$2" -days 30 -extensions $3 -out $4; }
ec P-256 ec.key; ec P-384 p384.key; ec P-521 p521.key; ec P-256 int.key; ec P-256 leaf.key
openssl genpkey -algorithm ED25519 -out ed25519.key
openssl genrsa -traditional -out rsa.key 2048
openssl genrsa -out rsa1024.key 1024
ca ec.key TestCA ca ca.crt
ca p384.key P384CA ca p384.crt
ca ed25519.key Ed25519CA ca ed25519.crt
ca rsa.key RsaCA ca rsa.crt
ca ec.key NoBasicConstraints no_bc no_bc.crt
ca ec.key NoCertSign no_cert_sign no_cert_sign.crt
ca ec.key ClientOnly client_only client_only.crt
ca ec.key AnyPurpose any_purpose any_purpose.crt
openssl req -new -config ext.cnf -key int.key -subj /CN=Intermediate -out int.csr
openssl x509 -req -in int.csr -CA ca.crt -CAkey ec.key -set_serial 2 -days 30 -extfile ext.cnf -extensions ca -out int.crt
openssl req -new -config ext.cnf -key leaf.key -subj /CN=leaf -out leaf.csr
openssl x509 -req -in leaf.csr -CA int.crt -CAkey int.key -set_serial 3 -days 30 -extfile ext.cnf -extensions leaf -out leaf.crt
cat leaf.crt int.crt ca.crt > chain.pem
cat ca.crt ec.key > ca_with_key.pem
sed "s/\$/\r/" ca_with_key.pem > crlf.pem
cat ca.crt ec.key ec.key > two_keys.pem
cat chain.pem rsa.key > chain_and_rsa_key.pem
sed "s/ CERTIFICATE-----/ X509 CERTIFICATE-----/" ca.crt > x509_label.crt
openssl x509 -in ca.crt -outform DER -out ca.der
openssl ec -in ec.key -out sec1.key
openssl ec -in ec.key -outform DER -out sec1.der
openssl ec -in ec.key -param_enc explicit -outform DER -out sec1_explicit.der
openssl pkcs8 -topk8 -nocrypt -inform DER -in sec1_explicit.der -outform DER -out pkcs8_explicit.der
openssl asn1parse -genconf nocurve.cnf -noout -out sec1_nocurve.der
openssl pkcs8 -topk8 -nocrypt -in ec.key -outform DER -out pkcs8.der
openssl rsa -in rsa.key -traditional -outform DER -out pkcs1.der
openssl pkey -in ec.key -aes256 -passout pass:secret -out encrypted_pkcs8.key
openssl rsa -in rsa.key -traditional -aes128 -passout pass:secret -out encrypted_legacy.key
openssl pkcs12 -export -in ca.crt -inkey ec.key -passout pass:secret -out ca.p12
openssl req -x509 -new -config ext.cnf -key ec.key -subj "/CN=RepeatedOu/OU=one/OU=two" -days 30 -extensions ca -out repeated_ou.crt
)";

  testing::ScratchDir folder_;
};

X509Ptr first_certificate(const fs::path& pem_file) {
  const std::string pem = file_text(pem_file);
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::chrono::system_clock::time_point time_of(const ASN1_TIME* time) {
  std::tm tm{};
  ASN1_TIME_to_tm(time, &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Both files through read_ca_file, then prepare_import; the error's text on failure.
std::expected<ImportedCa, std::string> import_files(const fs::path& cert_file,
                                                    const std::optional<fs::path>& key_file,
                                                    std::chrono::system_clock::time_point now) {
  auto cert = read_ca_file(cert_file);
  if (!cert) return std::unexpected(cert.error().full_text());
  std::optional<std::string> key;
  if (key_file) {
    auto bytes = read_ca_file(*key_file);
    if (!bytes) return std::unexpected(bytes.error().full_text());
    key = std::move(*bytes);
  }
  auto imported = prepare_import(*cert, key ? std::optional<std::string_view>(*key) : std::nullopt, now);
  if (!imported) return std::unexpected(imported.error().full_text());
  return std::move(*imported);
}

constexpr std::string_view kCannotSign =
    "Corvane cannot sign with this private key. It signs with RSA keys of at least 2048 bits, ECDSA P-256 "
    "and P-384 keys, and Ed25519 keys";
constexpr std::string_view kEncrypted =
    "The private key is encrypted. Decrypt it first, for example with `openssl pkey -in ca.key -out "
    "ca-decrypted.key`, and choose the decrypted file";

TEST(CaImport, Table) {
  const CaFiles files;
  const X509Ptr ca = first_certificate(files.path("ca.crt"));
  ASSERT_TRUE(ca);
  const auto not_before = time_of(X509_get0_notBefore(ca.get()));
  const auto not_after = time_of(X509_get0_notAfter(ca.get()));
  const auto now = std::chrono::system_clock::now();

  struct Case {
    std::string name;
    std::string cert_file;
    std::string key_file;  // empty: none
    std::string imports;   // the file whose first certificate is imported; empty when refused
    std::string error;     // "{dir}" stands for the folder of the files
    std::optional<std::chrono::system_clock::time_point> at = std::nullopt;
  };
  const Case cases[] = {
      {"PKCS#8 key beside the certificate", "ca_with_key.pem", "", "ca.crt", ""},
      {"PKCS#1 RSA 2048 key", "rsa.crt", "rsa.key", "rsa.crt", ""},
      {"PKCS#1 RSA key in DER", "rsa.crt", "pkcs1.der", "rsa.crt", ""},
      {"SEC1 key with its named curve", "ca.crt", "sec1.key", "ca.crt", ""},
      {"SEC1 key in DER with its named curve", "ca.crt", "sec1.der", "ca.crt", ""},
      {"PKCS#8 key in DER", "ca.crt", "pkcs8.der", "ca.crt", ""},
      {"P-384", "p384.crt", "p384.key", "p384.crt", ""},
      {"Ed25519", "ed25519.crt", "ed25519.key", "ed25519.crt", ""},
      {"DER certificate with bytes after it", "ca_trailing.der", "ec.key", "ca.crt", ""},
      {"X509 CERTIFICATE label", "x509_label.crt", "ec.key", "ca.crt", ""},
      {"CRLF line ends", "crlf.pem", "", "ca.crt", ""},
      {"chain of leaf, intermediate and CA", "chain.pem", "ec.key", "ca.crt", ""},
      {"key file wins over the certificate file's key", "chain_and_rsa_key.pem", "ec.key", "ca.crt", ""},
      {"any purpose", "any_purpose.crt", "ec.key", "any_purpose.crt", ""},
      {"exactly 1 MiB", "one_mib.pem", "", "ca.crt", ""},
      {"first second of validity", "ca.crt", "ec.key", "ca.crt", "", not_before},
      {"last second of validity", "ca.crt", "ec.key", "ca.crt", "", not_after},

      {"more than 1 MiB", "over_one_mib.pem", "", "",
       "{dir}/over_one_mib.pem is larger than 1 MiB, so it is not a certificate or a key"},
      {"missing file", "absent.crt", "", "", "Cannot open {dir}/absent.crt: No such file or directory"},
      {"two keys", "two_keys.pem", "", "", "The certificate file holds more than one private key"},
      {"encrypted PKCS#8", "ca.crt", "encrypted_pkcs8.key", "", std::string(kEncrypted)},
      {"encrypted legacy PEM", "ca.crt", "encrypted_legacy.key", "", std::string(kEncrypted)},
      {"PKCS#12", "ca.p12", "", "",
       "PKCS #12 files (.p12, .pfx) are not supported. Convert it to PEM first, for example with `openssl "
       "pkcs12 -in ca.p12 -nodes -out ca.pem`, and choose ca.pem"},
      {"random bytes", "random.bin", "", "",
       "The certificate file is neither a PEM nor a DER certificate or key"},
      {"random key file", "ca.crt", "random.bin", "",
       "The key file is neither a PEM nor a DER certificate or key"},
      {"broken PEM", "bad_base64.pem", "ec.key", "",
       "The certificate file is not valid PEM: bad base64 decode"},
      {"PEM marker without a block", "no_block.pem", "ec.key", "",
       "The certificate file is not valid PEM: no start line"},
      {"no certificate", "ec.key", "", "", "The certificate file holds no certificate"},
      {"key file without a key", "ca.crt", "ca.crt", "", "The key file holds no private key"},
      {"no key at all", "ca.crt", "", "",
       "The certificate file holds no private key. Choose the CA's private key file too"},
      {"RSA 1024", "ca.crt", "rsa1024.key", "", std::string(kCannotSign)},
      {"P-521", "ca.crt", "p521.key", "", std::string(kCannotSign)},
      {"SEC1 in DER without curve parameters", "ca.crt", "sec1_nocurve.der", "", std::string(kCannotSign)},
      {"SEC1 in DER with explicit curve parameters", "ca.crt", "sec1_explicit.der", "",
       std::string(kCannotSign)},
      {"PKCS#8 with explicit curve parameters", "ca.crt", "pkcs8_explicit.der", "", std::string(kCannotSign)},
      {"key of another certificate", "ca.crt", "rsa.key", "",
       "The private key does not belong to the CA certificate"},
      {"key of none in a chain", "chain.pem", "rsa.key", "",
       "The private key belongs to none of the 3 certificates in the file"},
      {"no basic constraints", "no_bc.crt", "ec.key", "",
       "The certificate is not a CA: its basic constraints do not allow signing"},
      {"key usage without certificate signing", "no_cert_sign.crt", "ec.key", "",
       "The CA's key usage does not allow it to sign certificates"},
      {"client authentication only", "client_only.crt", "ec.key", "",
       "The CA's extended key usage does not include TLS server authentication, so clients would refuse "
       "every certificate it signs"},
      {"expired", "ca.crt", "ec.key", "", "The CA certificate is expired or not valid yet", not_after + 1s},
      {"not valid yet", "ca.crt", "ec.key", "", "The CA certificate is expired or not valid yet",
       not_before - 1s},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<fs::path> key_file =
        c.key_file.empty() ? std::nullopt : std::optional<fs::path>(files.path(c.key_file));
    auto imported = import_files(files.path(c.cert_file), key_file, c.at.value_or(now));
    if (c.imports.empty()) {
      std::string expected = c.error;
      if (const auto at = expected.find("{dir}"); at != std::string::npos)
        expected.replace(at, 5, files.dir().string());
      EXPECT_EQ(imported ? std::string("imported") : imported.error(), expected);
      continue;
    }
    const X509Ptr cert = first_certificate(files.path(c.imports));
    if (!imported || !cert) {
      ADD_FAILURE() << (imported ? "no certificate in " + c.imports : imported.error());
      continue;
    }
    EXPECT_EQ(imported->certificate_der, corvane::testing::der_of(cert.get()));
    EXPECT_EQ(X509_check_private_key(cert.get(), imported->key.get()), 1);
  }
}

TEST(CaImport, ReadCaFileOpensOnlyRegularFiles) {
  const testing::ScratchDir folder;
  const fs::path fifo = folder.path() / "ca.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer blocks a plain open for ever; should the read wait, a writer ends it.
  auto read = std::async(std::launch::async, [&] { return read_ca_file(fifo); });
  if (read.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "reading a FIFO waited for a writer";
    ::close(::open(fifo.c_str(), O_WRONLY));
  }
  const auto from_fifo = read.get();
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().full_text(), "Cannot open " + fifo.string() + ": not a regular file");

  const auto from_folder = read_ca_file(folder.path());
  ASSERT_FALSE(from_folder);
  EXPECT_EQ(from_folder.error().full_text(),
            "Cannot open " + folder.path().string() + ": not a regular file");

  // The open would stop at the NUL and read the folder's real.pem.
  std::ofstream(folder.path() / "real.pem") << "-----BEGIN CERTIFICATE-----\n";
  const std::string cut = (folder.path() / "real.pem").string() + std::string("\0.crt", 5);
  const auto from_cut = read_ca_file(cut);
  ASSERT_FALSE(from_cut);
  EXPECT_EQ(from_cut.error().full_text(),
            "CA file path must not contain control characters: " + base::debug_quoted(cut));
}

// The whole import on a data directory: the imported slot signs from the next opening on, and a
// refusal after the checks of the files (here the name round trip) leaves the folder as it was.
TEST(CaImport, ImportsIntoTheImportedSlotOrLeavesTheFolderAsItWas) {
  const CaFiles files;
  const testing::ScratchDir data;
  auto own = CertificateManager::open(data.path());
  ASSERT_TRUE(own) << own.error().full_text();
  const fs::path certs = manager::certs_dir(data.path());
  const auto before = std::vector<fs::directory_entry>(fs::directory_iterator(certs), {});

  const auto refused = manager::import_ca(data.path(), file_text(files.path("repeated_ou.crt")),
                                          file_text(files.path("ec.key")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().full_text(),
      "Corvane cannot copy this CA's name exactly into the certificates it signs, so clients would refuse "
      "every one of them. The usual cause is a name that repeats an attribute, such as DC or OU");
  EXPECT_EQ(std::vector<fs::directory_entry>(fs::directory_iterator(certs), {}).size(), before.size());
  EXPECT_FALSE(fs::exists(certs / "imported-ca.crt"));

  const auto info = manager::import_ca(data.path(), file_text(files.path("ca_with_key.pem")), std::nullopt);
  ASSERT_TRUE(info) << info.error().full_text();
  EXPECT_TRUE(info->exists);
  EXPECT_EQ(info->source, CaSource::Imported);
  EXPECT_EQ(info->name, "TestCA");
  EXPECT_EQ(file_text(certs / "imported-ca.crt"), manager::pem_encode_cert(file_text(files.path("ca.der"))));
  EXPECT_EQ(fs::status(certs / "imported-ca.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(certs / "quorlin-ca.crt"));  // the own CA stays beside it

  auto reopened = CertificateManager::open(data.path());
  ASSERT_TRUE(reopened) << reopened.error().full_text();
  auto leaf = (*reopened)->get_server_config("imported.example");
  ASSERT_TRUE(leaf) << leaf.error().full_text();
  ASSERT_EQ((*leaf)->chain().size(), 2u);
  EXPECT_EQ((*leaf)->chain()[1], file_text(files.path("ca.der")));
}

}  // namespace
}  // namespace corvane::certs::ca_import
