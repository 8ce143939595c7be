#pragma once
// The root certificate authority on disk and in memory, and the leaf certificates that TLS
// interception presents.
//
// The "certs" folder of the data directory holds two CA slots: Corvane's own CA ("quorlin-ca",
// generated on first use) and an optional imported one ("imported-ca"), which signs while both of
// its files exist. A CA pair is replaced by a rotation that keeps the previous pair as ".bak" files
// until the new one is in place, and puts it back when a step fails.
//
// Every file operation here is synchronous: callers run it on the blocking pool under the
// application state's certificate-operation lock. Other copies of the program on the same data
// directory are kept apart by the lock file "ca.lock" in the certs folder (kCaLockFile). A
// CertificateManager is shared by the proxy's tasks for one proxy run; only its leaf cache changes.
//
// The TLS library stays out of this header: keys and configurations are opaque handles.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/sharded_map.h"
#include "certs/error.h"
#include "certs/name_constraints.h"
#include "certs/upstream_verify.h"
#include "models/json_form.h"

struct evp_pkey_st;
struct ssl_ctx_st;

namespace corvane::certs {

// Which slot signs.
enum class CaSource { Generated, Imported };

}  // namespace corvane::certs

namespace corvane::models::json_form {

template <>
struct EnumForm<certs::CaSource> {
  static constexpr std::string_view kName = "CaSource";
  static constexpr std::array<std::string_view, 2> kSpellings = {"generated", "imported"};
  static constexpr std::string_view kDoc[] = {"Which CA a data directory signs with."};
  static constexpr std::string_view kGeneratedDoc[] = {"The CA `Corvane` made for the data directory."};
  static constexpr std::string_view kImportedDoc[] = {
      "A CA someone imported (see [`import_ca`]). It signs while both of its",
      "files exist. `Corvane`'s own CA stays beside it, untouched, so removing",
      "the imported one goes back to a CA every device that trusted it still",
      "trusts.",
  };
  static constexpr std::array<Lines, 2> kValueDocs = {kGeneratedDoc, kImportedDoc};
};

}  // namespace corvane::models::json_form

namespace corvane::certs {

// A key pair of the TLS library, freed with it.
using KeyPair = std::shared_ptr<evp_pkey_st>;
// Takes over one reference to `key`.
KeyPair adopt_key(evp_pkey_st* key);

// Facts about the active CA, for the front end and the MCP tools.
struct CaCertificateInfo {
  bool exists = false;
  CaSource source = CaSource::Generated;
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> fingerprint_sha256;
  std::vector<std::string> permitted_hosts;
  std::optional<std::string> valid_from;
  std::optional<std::string> expires_at;

  // The value for a slot without a usable pair.
  static CaCertificateInfo missing(CaSource source, const std::filesystem::path& cert_path);
  // Compact JSON, keys in field order.
  std::string to_json() const;

  static constexpr std::string_view kName = "CaCertificateInfo";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"exists"}, self.exists);
    visit(Field{"source"}, self.source);
    visit(Field{"path"}, self.path);
    visit(Field{"name"}, self.name);
    visit(Field{"fingerprintSha256"}, self.fingerprint_sha256);
    visit(Field{"permittedHosts"}, self.permitted_hosts);
    visit(Field{"validFrom"}, self.valid_from);
    visit(Field{"expiresAt"}, self.expires_at);
  }
  bool operator==(const CaCertificateInfo&) const = default;
};

// A CA certificate with its key pair.
struct CaPair {
  std::string der;
  KeyPair key;
};

// The CA that signs leaves for origins whose own certificate was refused for its issuer. It lives
// only in memory, made anew for every manager; no device trusts it.
struct UntrustedCa {
  std::string der;
  KeyPair key;
};

// The signing identity of a CA: its subject name rebuilt from the parsed attributes, its key
// identifier and its key pair. Cheap to copy.
class CaIssuer {
 public:
  struct Impl;
  explicit CaIssuer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  // The subject name as this signer writes it into the issuer field of what it signs (DER).
  const std::string& name_der() const;
  // The certificate's subject key identifier, or the first 20 bytes of the SHA-256 of its subject
  // public key info when it has none.
  const std::string& key_identifier() const;
  evp_pkey_st* key() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// What a leaf certificate says besides its fixed parts (organisation "Corvane", key usage, server
// authentication, the key identifiers and basic constraints with CA FALSE).
struct LeafParams {
  // At most 64 Unicode scalar values; absent leaves the organisation alone in the subject.
  std::optional<std::string> common_name;
  // The subject alternative names in order; none leaves the extension out.
  std::vector<PresentedName> alt_names;
  std::chrono::sys_seconds not_before{};
  std::chrono::sys_seconds not_after{};
};

// A signed leaf: its DER bytes and its new key pair.
struct SignedLeaf {
  std::string der;
  KeyPair key;
};

// A TLS server configuration of one leaf: TLS 1.2 and 1.3, no client authentication, the chain and
// the leaf's key, and ALPN choosing "h2", else "http/1.1", else refusing the handshake with a fatal
// no_application_protocol alert. A client that offers no ALPN gets HTTP/1.1. Shared by every
// connection to the host; TLS objects are made from native() concurrently.
class ServerTlsConfig {
 public:
  struct Impl;
  explicit ServerTlsConfig(std::unique_ptr<Impl> impl);
  ~ServerTlsConfig();
  ServerTlsConfig(const ServerTlsConfig&) = delete;
  ServerTlsConfig& operator=(const ServerTlsConfig&) = delete;

  ssl_ctx_st* native() const;
  // The certificates presented, leaf first, as DER.
  const std::vector<std::string>& chain() const;

 private:
  std::unique_ptr<Impl> impl_;
};

using ServerTlsConfigPtr = std::shared_ptr<const ServerTlsConfig>;

// One leaf-cache entry.
struct CachedConfig {
  struct Window {
    std::chrono::system_clock::time_point valid_from;
    std::chrono::system_clock::time_point renew_at;
  };
  // Absent: never stale; the entry stays until it is evicted.
  std::optional<Window> window;
  ServerTlsConfigPtr config;

  // An entry valid from now minus 2 days until now plus `renew_after`.
  static CachedConfig renewing(ServerTlsConfigPtr config, std::chrono::system_clock::time_point now,
                               std::chrono::seconds renew_after);
  bool usable_at(std::chrono::system_clock::time_point now) const {
    return !window || (window->valid_from <= now && now < window->renew_at);
  }
};

namespace manager {

// The file operations of a rotation and a removal. Tests override single operations to fail; the
// real ones are the defaults.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates `path` afresh with permission bits `mode`, writes `bytes`, syncs them to disk and
  // closes it. A stale file there is removed first, and a link there is never followed.
  virtual std::error_code write_new(const std::filesystem::path& path, std::string_view bytes,
                                    std::filesystem::perms mode) const;
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // A missing file reports no_such_file_or_directory.
  virtual std::error_code remove(const std::filesystem::path& path) const;
  // Makes the renames inside `folder` durable.
  virtual std::error_code sync_folder(const std::filesystem::path& folder) const;
};
const FileOps& real_file_ops();

inline constexpr std::chrono::seconds kCaValidity{315'360'000};  // 3650 days
// In the certs folder: every operation below that creates, replaces, removes or reads a pair holds
// an exclusive lock on it, so copies of the program sharing a data directory take turns. persist_ca
// and remove_ca_slot take none: their callers hold it.
inline constexpr std::string_view kCaLockFile = "ca.lock";

std::filesystem::path certs_dir(const std::filesystem::path& data_dir);
// "quorlin-ca" or "imported-ca", a dot and `extension` ("crt", "key", "crt.tmp", ...).
std::filesystem::path slot_file(const std::filesystem::path& certs_dir, CaSource source,
                                std::string_view extension);

// Imported when both files of the imported slot are regular files, else generated.
CaSource active_source(const std::filesystem::path& certs_dir);
std::filesystem::path ca_cert_file(const std::filesystem::path& data_dir);
// The DER bytes of a PEM certificate file; nothing when the file does not exist.
std::expected<std::optional<std::string>, Error> read_cert_der(const std::filesystem::path& cert_file);
std::expected<std::optional<std::string>, Error> read_ca_cert_der(const std::filesystem::path& data_dir);

// One CERTIFICATE block: Base64 lines of 64 characters, every line ending in a line feed.
std::string pem_encode_cert(std::string_view der);
// Lines split at line feeds (a carriage return before one dropped), lines beginning with five
// dashes dropped, the rest joined and decoded as canonical Base64. No other white space is allowed.
std::expected<std::string, Error> pem_decode_cert(std::string_view pem);

// The machine's host name; nothing when it cannot be read.
std::optional<std::string> host_name();
// A new own CA: P-256, "Corvane Root CA (date, host, serial)" and "Corvane", valid from `now` minus
// 2 days for `validity`.
std::expected<CaPair, Error> generate_ca_with(
    std::chrono::seconds validity,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    std::optional<std::string> host = host_name());
std::expected<UntrustedCa, Error> generate_untrusted_ca(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes the pair into the slot of `source` by a rotation: the new files are written beside the old
// ones and synced, the old pair becomes ".bak", the new one is renamed into place and the folder
// synced. A failing step leaves the previous pair. Once the new pair is in place the rotation has
// succeeded; a backup that cannot be removed is logged and left for the next rotation or removal.
std::expected<void, Error> persist_ca(const std::filesystem::path& certs_dir, CaSource source,
                                      std::string_view der, evp_pkey_st* key,
                                      const FileOps& ops = real_file_ops());
// Removes an existing `backup`, then renames `file` to it; returns whether `file` existed.
std::expected<bool, Error> move_to_backup(const std::filesystem::path& file,
                                          const std::filesystem::path& backup,
                                          const FileOps& ops = real_file_ops());
std::expected<void, Error> remove_file_if_exists(const std::filesystem::path& path,
                                                 const FileOps& ops = real_file_ops());
// Removes key, crt, key.tmp, crt.tmp, key.bak and crt.bak; the first failure other than a missing
// file ends it.
std::expected<void, Error> remove_ca_slot(const std::filesystem::path& certs_dir, CaSource source,
                                          const FileOps& ops = real_file_ops());

std::expected<CaCertificateInfo, Error> regenerate_ca(const std::filesystem::path& data_dir);
std::expected<CaCertificateInfo, Error> remove_ca_files(const std::filesystem::path& data_dir);
std::expected<CaCertificateInfo, Error> remove_imported_ca(const std::filesystem::path& data_dir);
std::expected<CaCertificateInfo, Error> read_ca_certificate_info(const std::filesystem::path& data_dir);
// Imports the CA a user chose (its certificate file, and its key file when separate): every check
// of the import, the signing identity and its name round trip, then the pair goes into the imported
// slot, which signs from the next opening on. A refusal leaves the certs folder as it was.
std::expected<CaCertificateInfo, Error> import_ca(const std::filesystem::path& data_dir,
                                                  std::string_view cert_bytes,
                                                  std::optional<std::string_view> key_bytes);

// 32 upper-case hexadecimal pairs joined with ":".
std::string ca_fingerprint_sha256(std::string_view der);
// RFC 3339 in UTC, a fraction only when it is not zero. Any precision: certificate times are
// whole seconds up to the year 9999, beyond what a nanosecond time point holds.
std::expected<std::string, Error> format_timestamp_fields(std::chrono::sys_days day,
                                                          std::chrono::seconds time_of_day,
                                                          std::chrono::nanoseconds fraction);
template <class Duration>
std::expected<std::string, Error> format_timestamp(std::chrono::sys_time<Duration> when) {
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when - day);
  return format_timestamp_fields(day, seconds,
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(when - day - seconds));
}
// The first usable common name of the subject, else the subject in one-line form.
std::expected<std::string, Error> display_name(std::string_view cert_der);

// The signing identity of a CA certificate and its key pair. Errors carry the context "Corvane
// cannot sign certificates with this CA".
std::expected<CaIssuer, Error> ca_issuer(std::string_view ca_der, evp_pkey_st* key);
// The leaf parameters with `common_name` kept when it has at most 64 characters.
LeafParams leaf_params(std::optional<std::string_view> common_name);
// A leaf with a new P-256 key, signed by `issuer`.
std::expected<SignedLeaf, Error> sign_leaf(const LeafParams& params, const CaIssuer& issuer);
// Signs a probe leaf and refuses a CA whose subject name does not come out byte for byte as the
// probe's issuer name.
std::expected<void, Error> ensure_issuer_name_round_trips(std::string_view ca_der, const CaIssuer& issuer);
// The subject alternative name for a host: an address (brackets dropped) or an ASCII DNS name.
std::expected<PresentedName, Error> host_alt_name(std::string_view host);
// The TLS server configuration for a chain (leaf first) and the leaf's key.
std::expected<ServerTlsConfigPtr, Error> build_server_tls_config(std::vector<std::string> chain_der,
                                                                 evp_pkey_st* leaf_key);

}  // namespace manager

// The open CA and its leaf cache.
class CertificateManager {
 public:
  static constexpr std::size_t kMaxCachedConfigs = 512;

  // Opens the active CA, generating and saving an own CA when the active slot has no pair. A pair
  // that exists but cannot be read, or whose files cannot even be looked at, is an error: a new CA
  // never replaces one the user may trust because of a passing failure. `clock` dates the leaves
  // and must outlive the manager.
  static std::expected<std::shared_ptr<CertificateManager>, Error> open(
      const std::filesystem::path& data_dir, const base::Clock& clock = base::real_clock());

  // A leaf for `host` signed by the active CA: valid for at most one day within the CA's window,
  // served for 12 hours.
  std::expected<ServerTlsConfigPtr, Error> get_server_config(std::string_view host) const;
  // A leaf that shows the client the fault the origin's certificate has: signed by the untrusted
  // CA for an issuer fault, with the origin's names and dates when those did not fit.
  std::expected<ServerTlsConfigPtr, Error> get_server_config_for_untrusted_origin(
      std::string_view host, const OriginCertProblem& problem) const;
  // Notes a key's first insertion and evicts the oldest key beyond kMaxCachedConfigs.
  void record_insertion_and_evict(const std::string& key) const;

  const std::string& ca_der() const { return ca_der_; }
  const CaIssuer& issuer() const { return issuer_; }
  evp_pkey_st* ca_key() const { return ca_key_.get(); }
  const std::string& display_name() const { return display_name_; }
  const UntrustedCa& untrusted_ca() const { return untrusted_ca_; }
  const std::filesystem::path& cert_path() const { return cert_path_; }
  std::chrono::sys_seconds ca_not_before() const { return ca_not_before_; }
  std::chrono::sys_seconds ca_not_after() const { return ca_not_after_; }
  CaSource source() const { return source_; }
  std::size_t cached_count() const { return leaf_cache_.size(); }

  struct Parts;
  CertificateManager(Parts parts, const base::Clock& clock);

 private:
  ServerTlsConfigPtr insert(const std::string& key, CachedConfig entry,
                            std::chrono::system_clock::time_point now) const;

  std::string ca_der_;
  CaIssuer issuer_;
  KeyPair ca_key_;
  std::string display_name_;
  UntrustedCa untrusted_ca_;
  CaIssuer untrusted_issuer_;
  std::filesystem::path cert_path_;
  std::chrono::sys_seconds ca_not_before_;
  std::chrono::sys_seconds ca_not_after_;
  CaSource source_;
  const base::Clock& clock_;
  mutable base::ShardedMap<std::string, CachedConfig> leaf_cache_;
  mutable std::mutex insertion_mu_;
  mutable std::deque<std::string> insertion_order_;
};

struct CertificateManager::Parts {
  std::string ca_der;
  CaIssuer issuer;
  KeyPair ca_key;
  std::string display_name;
  UntrustedCa untrusted_ca;
  CaIssuer untrusted_issuer;
  std::filesystem::path cert_path;
  std::chrono::sys_seconds ca_not_before;
  std::chrono::sys_seconds ca_not_after;
  CaSource source;
};

}  // namespace corvane::certs
