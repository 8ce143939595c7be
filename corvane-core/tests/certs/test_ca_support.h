#pragma once
// A certificate authority made in the test: EC P-256 keys, leaves with the names and validity
// window a case needs, PEM and DER forms.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace corvane::testing {

struct IssuedCert {
  std::string cert_pem;
  std::string key_pem;
  std::string der;
};

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

inline std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bio_text(bio);
}

inline std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

inline std::string der_of(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

struct CertSpec {
  std::string common_name = "origin";
  std::string san = "DNS:localhost,IP:127.0.0.1";  // empty: no subject-alternative-name extension
  std::chrono::seconds not_before{-3600};          // relative to now
  std::chrono::seconds not_after{3600 * 24};
};

class TestCa {
 public:
  explicit TestCa(std::string name = "Corvane Test CA") {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), serial_++);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600L * 24 * 30);
    X509_NAME* n = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert_, n);
    X509_set_pubkey(cert_, key_);
    add_ext(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(cert_, key_, EVP_sha256());
  }
  ~TestCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string pem() const { return pem_of(cert_); }

  IssuedCert issue(const CertSpec& spec) { return make(spec, false); }
  // A leaf that signs itself (its issuer is its subject).
  IssuedCert self_signed(const CertSpec& spec) { return make(spec, true); }

 private:
  static void add_ext(X509* issuer, X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  IssuedCert make(const CertSpec& spec, bool self) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial_++);
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(spec.not_before.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(spec.not_after.count()));
    X509_NAME* n = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, self ? n : X509_get_subject_name(cert_));
    X509_set_pubkey(cert, key);
    if (!spec.san.empty()) add_ext(self ? cert : cert_, cert, NID_subject_alt_name, spec.san);
    add_ext(self ? cert : cert_, cert, NID_ext_key_usage, "serverAuth");
    X509_sign(cert, self ? key : key_, EVP_sha256());
    IssuedCert out{pem_of(cert), pem_of(key), der_of(cert)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  long serial_ = 1;
};

}  // namespace corvane::testing
