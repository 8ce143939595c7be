#pragma once
// Scratch data directories and a CA opened in one, the openssl command as a user runs it, CAs of
// any key type and name made with the TLS library, and a FileOps that fails one chosen operation.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "certs/manager.h"
#include "certs/openssl_handles.h"
#include "support/files.h"

namespace corvane::testing {

namespace fs = std::filesystem;

// A CA opened in a scratch data directory of its own, so that no test touches the real HOME.
struct ScratchCa {
  ScratchDir data;
  std::shared_ptr<certs::CertificateManager> manager;
  ScratchCa() {
    auto opened = certs::CertificateManager::open(data.path());
    if (!opened) throw std::runtime_error(opened.error().full_text());
    manager = *opened;
  }
};

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

inline CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return result;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
  const int raw = pclose(p);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

// Writes DER as this system's PEM and returns the path.
inline fs::path put_pem(const fs::path& path, std::string_view der) {
  put_file(path, certs::manager::pem_encode_cert(der));
  return path;
}

inline std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// A CA made directly with the library: the key type ("P-256", "P-384", "RSA", "ED25519"), the
// subject attributes in order (each in its own RDN unless `multi_valued`), and whether it carries a
// subject key identifier.
struct MadeCa {
  std::string der;
  certs::EvpPkeyPtr key;
};

inline certs::EvpPkeyPtr make_key(const std::string& type) {
  if (type == "RSA") return certs::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  if (type == "ED25519") return certs::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return certs::EvpPkeyPtr(EVP_EC_gen(type.c_str()));
}

inline MadeCa make_ca(const std::string& key_type,
                      const std::vector<std::pair<std::string, std::string>>& subject, bool with_ski = true,
                      bool multi_valued = false) {
  MadeCa ca{{}, make_key(key_type)};
  certs::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (std::size_t i = 0; i < subject.size(); ++i)
    X509_NAME_add_entry_by_txt(name, subject[i].first.c_str(), MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subject[i].second.c_str()), -1, -1,
                               multi_valued && i > 0 ? -1 : 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), ca.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> exts = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                   {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  if (with_ski) exts.emplace_back(NID_subject_key_identifier, "hash");
  for (auto [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  const EVP_MD* md = key_type == "ED25519" ? nullptr : (key_type == "P-384" ? EVP_sha384() : EVP_sha256());
  X509_sign(cert.get(), ca.key.get(), md);
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  ca.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return ca;
}

// Fails the `nth` call (from 1) of operation `op` ("write", "rename", "remove", "sync") whose first
// path has the file name `name`; every other call does the real thing. Records every call.
class FailingFileOps : public certs::manager::FileOps {
 public:
  struct Rule {
    std::string op;
    std::string name;
    int nth = 1;
  };
  explicit FailingFileOps(std::vector<Rule> rules = {}) : rules_(std::move(rules)) {}

  std::error_code write_new(const fs::path& path, std::string_view bytes, fs::perms mode) const override {
    if (should_fail("write", path)) return std::make_error_code(std::errc::io_error);
    return FileOps::write_new(path, bytes, mode);
  }
  std::error_code rename(const fs::path& from, const fs::path& to) const override {
    if (should_fail("rename", from)) return std::make_error_code(std::errc::io_error);
    return FileOps::rename(from, to);
  }
  std::error_code remove(const fs::path& path) const override {
    if (should_fail("remove", path)) return std::make_error_code(std::errc::io_error);
    return FileOps::remove(path);
  }
  std::error_code sync_folder(const fs::path& folder) const override {
    if (should_fail("sync", folder)) return std::make_error_code(std::errc::io_error);
    return FileOps::sync_folder(folder);
  }

  const std::vector<std::string>& calls() const { return calls_; }

 private:
  bool should_fail(const std::string& op, const fs::path& path) const {
    const std::string call = op + " " + path.filename().string();
    calls_.push_back(call);
    const auto seen = std::count(calls_.begin(), calls_.end(), call);
    for (const Rule& rule : rules_)
      if (rule.op == op && rule.name == path.filename().string() && rule.nth == seen) return true;
    return false;
  }

  std::vector<Rule> rules_;
  mutable std::vector<std::string> calls_;
};

}  // namespace corvane::testing
