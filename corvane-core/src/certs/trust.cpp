// Trusting the root CA on this machine, and reading whether it is trusted.

#include "certs/trust.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <system_error>

#include "base/unicode.h"
#include "certs/manager.h"
#include "certs/openssl_handles.h"
#include "certs/x509.h"
#include "platform/command_runner.h"

namespace corvane::certs::trust {
namespace fs = std::filesystem;
namespace {

using platform::CommandLine;
using platform::CommandResult;

struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

CommandLine certutil(std::vector<std::string> args) {
  return CommandLine{"certutil", std::move(args), kCertutilTimeLimit};
}

std::string nss_dir_arg(const fs::path& store) {
  return "sql:" + store.string();
}

bool certutil_missing(const CommandResult& result) {
  return !result && result.error().kind == platform::CommandError::Kind::CannotStart &&
         result.error().os_error == ENOENT;
}

// Why a certutil run did not succeed.
std::string certutil_failure(const CommandResult& result) {
  if (!result) return result.error().text();
  std::string text = platform::trimmed_stderr(*result);
  if (text.empty()) text = "certutil failed (" + result->status.text() + ")";
  return text;
}

// The sentence of a failed installation: why each store refused, then what the user can do.
std::string install_failure_message(const BrowserStoresReport& report, const fs::path& cert_path) {
  std::string reasons;
  const auto add = [&reasons](std::string_view reason) {
    if (!reasons.empty()) reasons += "; ";
    reasons += reason;
  };
  if (report.tool_missing) {
    add(fmt::format("certutil is not installed (install it with: {})", kCertutilInstallCommand));
  }
  for (const auto& failure : report.failed) add(failure.store + ": " + failure.error);
  if (reasons.empty()) add("no certificate store was found");
  return fmt::format(
      "Could not trust the CA in any certificate store ({}); to trust it system-wide, copy {} into "
      "/usr/local/share/ca-certificates/ as a file ending in .crt and run update-ca-certificates as root.",
      reasons, cert_path.string());
}

bool holds_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Every certificate in PEM text (certutil -a), as DER.
std::vector<std::string> pem_certificates_der(std::string_view pem) {
  std::vector<std::string> found;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return found;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (auto der = x509::cert_der(cert.get())) found.push_back(std::move(*der));
  }
  ERR_clear_error();
  return found;
}

}  // namespace

fs::path home_directory() {
  const char* home = ::getenv("HOME");
  return home == nullptr ? fs::path() : fs::path(home);
}

fs::path shared_nss_store(const fs::path& home) {
  return home / ".pki" / "nssdb";
}

std::vector<fs::path> firefox_stores(const fs::path& home) {
  std::vector<fs::path> stores;
  std::error_code ec;
  fs::directory_iterator it(home / ".mozilla" / "firefox", ec);
  if (ec) return stores;
  for (const auto& entry : it) {
    std::error_code entry_ec;
    if (entry.is_directory(entry_ec) && holds_file(entry.path() / "cert9.db")) stores.push_back(entry.path());
  }
  std::sort(stores.begin(), stores.end());
  return stores;
}

std::expected<CaInstallReport, InstallFailure> install_ca_to_system(platform::CommandRunner& runner,
                                                                    const fs::path& home,
                                                                    const fs::path& cert_path,
                                                                    std::string_view ca_name) {
  BrowserStoresReport report;
  if (home.empty()) {
    report.failed.push_back(BrowserStoreFailure{"~/.pki/nssdb", "HOME is not set"});
    return std::unexpected(InstallFailure{install_failure_message(report, cert_path), report, {}});
  }

  std::vector<fs::path> stores;
  const fs::path shared = shared_nss_store(home);
  if (holds_file(shared / "cert9.db")) {
    stores.push_back(shared);
  } else {
    // Chromium makes this store on its first start; a CA put there first is trusted from then on.
    std::error_code ec;
    fs::create_directories(shared, ec);
    if (!ec) fs::permissions(shared, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
      report.failed.push_back(
          BrowserStoreFailure{shared.string(), "could not create the store: " + ec.message()});
    } else {
      const auto created = runner.run_output(certutil({"-N", "-d", nss_dir_arg(shared), "--empty-password"}));
      if (certutil_missing(created)) {
        report.tool_missing = true;
      } else if (!created || !created->success()) {
        report.failed.push_back(
            BrowserStoreFailure{shared.string(), "could not create the store: " + certutil_failure(created)});
      } else {
        stores.push_back(shared);
      }
    }
  }
  if (!report.tool_missing) {
    for (auto& profile : firefox_stores(home)) stores.push_back(std::move(profile));
  }

  for (const auto& store : stores) {
    if (report.tool_missing) break;
    const auto added = runner.run_output(certutil(
        {"-d", nss_dir_arg(store), "-A", "-t", "C,,", "-n", std::string(ca_name), "-i", cert_path.string()}));
    if (certutil_missing(added)) {
      report.tool_missing = true;
    } else if (added && added->success()) {
      spdlog::info("CA certificate added to the NSS store {}", store.string());
      report.installed.push_back(store.string());
    } else {
      report.failed.push_back(BrowserStoreFailure{store.string(), certutil_failure(added)});
    }
  }

  if (report.installed.empty()) {
    return std::unexpected(InstallFailure{install_failure_message(report, cert_path), report, {}});
  }
  return CaInstallReport{std::move(report)};
}

std::expected<CaInstallReport, InstallFailure> install_ca_to_system(const CertificateManager& manager,
                                                                    platform::CommandRunner& runner) {
  return install_ca_to_system(runner, home_directory(), manager.cert_path(), manager.display_name());
}

TrustStoreLocation TrustStoreLocation::openssl_default() {
  const auto from_env = [](const char* name, const char* fallback) {
    const char* value = ::getenv(name);
    return fs::path(value != nullptr ? value : fallback);
  };
  return TrustStoreLocation{from_env(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
                            from_env(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

CaTrustStatus ca_trust_status(std::string_view cert_der, const TrustStoreLocation& location) {
  auto cert = x509::parse_cert(cert_der);
  if (!cert) return CaTrustStatus::NotTrusted;
  std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
  if (!store) return CaTrustStatus::NotTrusted;
  // Either half may be missing on a machine; the other still answers.
  if (holds_file(location.file)) X509_STORE_load_file(store.get(), location.file.c_str());
  std::error_code ec;
  if (fs::is_directory(location.folder, ec)) X509_STORE_load_path(store.get(), location.folder.c_str());
  ERR_clear_error();

  std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr) != 1)
    return CaTrustStatus::NotTrusted;
  std::unique_ptr<STACK_OF(X509), X509StackFree> same_subject(
      X509_STORE_CTX_get1_certs(ctx.get(), X509_get_subject_name(cert->get())));
  ERR_clear_error();
  if (!same_subject) return CaTrustStatus::NotTrusted;
  for (int i = 0; i < sk_X509_num(same_subject.get()); ++i) {
    if (X509_cmp(sk_X509_value(same_subject.get(), i), cert->get()) == 0) return CaTrustStatus::Trusted;
  }
  return CaTrustStatus::NotTrusted;
}

std::optional<std::string> listed_trust_flags(std::string_view listing, std::string_view nickname) {
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    // The nickname is padded with spaces to a column, then the flags follow as one word.
    line = base::trim_white_space(line);
    const auto gap = line.find_last_of(" \t");
    if (gap == std::string_view::npos) continue;
    if (base::trim_white_space(line.substr(0, gap)) == nickname) return std::string(line.substr(gap + 1));
  }
  return std::nullopt;
}

BrowserTrustStatus browser_trust_status(platform::CommandRunner& runner, const fs::path& home,
                                        std::string_view cert_der, std::string_view ca_name) {
  BrowserTrustStatus status;
  std::vector<fs::path> stores;
  if (!home.empty()) {
    if (holds_file(shared_nss_store(home) / "cert9.db")) stores.push_back(shared_nss_store(home));
    for (auto& profile : firefox_stores(home)) stores.push_back(std::move(profile));
  }
  bool missing = false;
  for (const auto& store : stores) {
    BrowserStoreTrust entry{store.string(), std::nullopt};
    if (!missing) {
      const auto listed = runner.run_output(certutil({"-L", "-d", nss_dir_arg(store)}));
      missing = certutil_missing(listed);
      if (listed && listed->success()) {
        const auto flags = listed_trust_flags(listed->stdout_bytes, ca_name);
        // "C" in the first (TLS) field: a trusted issuer of server certificates.
        const bool trusted_issuer =
            flags && flags->substr(0, flags->find(',')).find('C') != std::string::npos;
        entry.trusted = false;
        if (trusted_issuer) {
          // The nickname may be an older CA's: the certificate itself must be ours.
          const auto shown =
              runner.run_output(certutil({"-L", "-d", nss_dir_arg(store), "-n", std::string(ca_name), "-a"}));
          if (!shown || !shown->success()) {
            entry.trusted.reset();
          } else {
            const auto certs = pem_certificates_der(shown->stdout_bytes);
            entry.trusted = std::find(certs.begin(), certs.end(), cert_der) != certs.end();
          }
        }
      }
    }
    status.stores.push_back(std::move(entry));
  }
  if (missing) status.certutil_install_command = std::string(kCertutilInstallCommand);
  return status;
}

}  // namespace corvane::certs::trust
