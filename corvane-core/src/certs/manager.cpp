// The root certificate authority on disk and in memory, and the leaf certificates that TLS interception
// presents.

#include "certs/manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/base64.h"
#include "base/logging.h"
#include "base/unicode.h"
#include "certs/ca_import.h"
#include "certs/ca_issuer_impl.h"
#include "certs/x509.h"
#include "spdlog/spdlog.h"
#include "storage/persistence/private_paths.h"

namespace corvane::certs {

namespace fs = std::filesystem;
using Time = std::chrono::system_clock::time_point;

namespace manager_detail {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger("corvane_core::certs::manager");
  return instance;
}

std::string path_text(const fs::path& path) {
  return base::decode_utf8_lossy(path.native()).to_string();
}

Error io_error(std::string what, const fs::path& path, std::error_code ec) {
  return Error{fmt::format("{} {}", what, path_text(path)), ec.message()};
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The whole file; nothing when it does not exist.
std::expected<std::optional<std::string>, std::error_code> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_error());
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether the file's information can be read: only a missing file counts as absent.
std::expected<bool, Error> file_present(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(io_error("Cannot read the file information of", path, last_error()));
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string_view base_name(CaSource source) {
  return source == CaSource::Imported ? "imported-ca" : "quorlin-ca";
}

std::string_view source_text(CaSource source) {
  return models::json_form::spelling(source);
}

std::expected<void, Error> create_certs_dir(const fs::path& dir) {
  if (const auto ec = storage::persistence::create_private_folders(dir))
    return std::unexpected(io_error("Failed to create the CA folder", dir, ec));
  return {};
}

// The exclusive lock on the CA folder's lock file, held while a pair is created, replaced, removed
// or read. Copies of the program share a data directory, so without it two first starts both
// generate a CA and their renames can interleave into one copy's certificate with the other's key.
// A flock belongs to the open file, so the lock also keeps threads of one process apart; it must
// never be taken twice on one thread.
class CaFolderLock {
 public:
  static std::expected<CaFolderLock, Error> take(const fs::path& dir) {
    const fs::path path = dir / manager::kCaLockFile;
    for (;;) {
      if (auto made = create_certs_dir(dir); !made) return std::unexpected(made.error());
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return std::unexpected(io_error("Failed to open the CA lock", path, last_error()));
      CaFolderLock lock(fd);
      int rc;
      do {
        rc = ::flock(fd, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return std::unexpected(io_error("Failed to lock", path, last_error()));
      // A lock file removed or replaced while this one waited locks nothing the next copy sees:
      // start over on the file that is there now.
      struct stat held {};
      struct stat named {};
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino)
        return lock;
    }
  }

  CaFolderLock(CaFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CaFolderLock& operator=(CaFolderLock&&) = delete;
  ~CaFolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit CaFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// The lock for an operation that only reads or removes: a data directory without a CA folder has
// nothing to keep apart, and gets no folder from it.
std::expected<std::optional<CaFolderLock>, Error> lock_existing(const fs::path& dir) {
  if (!is_folder(dir)) return std::nullopt;
  auto lock = CaFolderLock::take(dir);
  if (!lock) return std::unexpected(lock.error());
  return std::optional<CaFolderLock>(std::move(*lock));
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n)
    pos += base::decode_utf8_step(text, pos).length;
  return std::string(text.substr(0, pos));
}

std::expected<EvpPkeyPtr, Error> up_ref(evp_pkey_st* key) {
  if (!key || EVP_PKEY_up_ref(key) != 1) return std::unexpected(Error{"No key pair was given"});
  return EvpPkeyPtr(key);
}

// The validity window of a CA certificate in its parsed form.
struct CaFacts {
  std::string display_name;
  x509::Time not_before;
  x509::Time not_after;
};

std::expected<CaFacts, Error> ca_facts(std::string_view der) {
  auto cert = x509::parse_cert(der);
  if (!cert)
    return std::unexpected(
        Error{fmt::format("The CA certificate cannot be parsed: {}", cert.error().message)});
  auto name = manager::display_name(der);
  if (!name) return std::unexpected(name.error());
  auto nb = x509::time_of(X509_get0_notBefore(cert->get()));
  auto na = x509::time_of(X509_get0_notAfter(cert->get()));
  if (!nb || !na) return std::unexpected(Error{"The CA certificate cannot be parsed: unreadable validity"});
  return CaFacts{std::move(*name), *nb, *na};
}

}  // namespace
}  // namespace manager_detail

using namespace manager_detail;

KeyPair adopt_key(evp_pkey_st* key) {
  return KeyPair(key, [](evp_pkey_st* k) { EVP_PKEY_free(k); });
}

CaCertificateInfo CaCertificateInfo::missing(CaSource source, const fs::path& cert_path) {
  CaCertificateInfo info;
  info.source = source;
  info.path = path_text(cert_path);
  return info;
}

std::string CaCertificateInfo::to_json() const {
  return models::json_form::write_compact(*this);
}

const std::string& CaIssuer::name_der() const {
  return impl_->name_der;
}
const std::string& CaIssuer::key_identifier() const {
  return impl_->key_id;
}
evp_pkey_st* CaIssuer::key() const {
  return impl_->key.get();
}

namespace manager {

// --- File operations -------------------------------------------------------------------------------

std::error_code FileOps::write_new(const fs::path& path, std::string_view bytes, fs::perms mode) const {
  // A stale file keeps its old mode when truncated, and a link there would be followed: start over.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) ec = last_error();
  std::size_t written = 0;
  while (!ec && written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

std::error_code FileOps::rename(const fs::path& from, const fs::path& to) const {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code FileOps::remove(const fs::path& path) const {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::error_code FileOps::sync_folder(const fs::path& folder) const {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

const FileOps& real_file_ops() {
  static const FileOps ops;
  return ops;
}

// --- Paths and reading ------------------------------------------------------------------------------

fs::path certs_dir(const fs::path& data_dir) {
  return data_dir / "certs";
}

fs::path slot_file(const fs::path& certs_dir, CaSource source, std::string_view extension) {
  return certs_dir / fmt::format("{}.{}", base_name(source), extension);
}

CaSource active_source(const fs::path& certs_dir) {
  return is_regular(slot_file(certs_dir, CaSource::Imported, "crt")) &&
                 is_regular(slot_file(certs_dir, CaSource::Imported, "key"))
             ? CaSource::Imported
             : CaSource::Generated;
}

fs::path ca_cert_file(const fs::path& data_dir) {
  const fs::path dir = certs_dir(data_dir);
  return slot_file(dir, active_source(dir), "crt");
}

std::expected<std::optional<std::string>, Error> read_cert_der(const fs::path& cert_file) {
  auto text = read_whole(cert_file);
  if (!text) return std::unexpected(io_error("Failed to read the CA certificate", cert_file, text.error()));
  if (!*text) return std::nullopt;
  auto der = pem_decode_cert(**text);
  if (!der) return std::unexpected(der.error());
  return std::move(*der);
}

std::expected<std::optional<std::string>, Error> read_ca_cert_der(const fs::path& data_dir) {
  return read_cert_der(ca_cert_file(data_dir));
}

// --- PEM --------------------------------------------------------------------------------------------

std::string pem_encode_cert(std::string_view der) {
  const std::string body =
      base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t pos = 0; pos < body.size(); pos += 64) {
    out.append(body, pos, 64);
    out.push_back('\n');
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

std::expected<std::string, Error> pem_decode_cert(std::string_view pem) {
  std::string joined;
  std::size_t start = 0;
  while (start <= pem.size()) {
    std::size_t end = pem.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = pem.substr(start, last ? std::string_view::npos : end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("-----")) joined.append(line);
    if (last) break;
    start = end + 1;
  }
  auto bytes = base::base64_decode(joined);
  if (!bytes) return std::unexpected(Error{"The CA certificate's PEM cannot be decoded", "invalid Base64"});
  return std::string(bytes->begin(), bytes->end());
}

// --- Generation -------------------------------------------------------------------------------------

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

namespace {

struct CaTemplate {
  std::string common_name;
  X509Ptr cert;
  EvpPkeyPtr key;
};

// A self-signed CA certificate with the common name, organisation "Corvane", validity and the
// extensions given; the serial number is set by the caller first.
std::expected<std::string, Error> finish_self_signed(X509* cert, EVP_PKEY* key, std::string_view common_name,
                                                     x509::Time not_before, x509::Time not_after,
                                                     const char* key_usage) {
  X509_set_version(cert, X509_VERSION_3);
  X509_NAME* name = X509_get_subject_name(cert);
  if (auto r = x509::add_utf8_entry(name, NID_commonName, common_name); !r) return std::unexpected(r.error());
  if (auto r = x509::add_utf8_entry(name, NID_organizationName, "Corvane"); !r)
    return std::unexpected(r.error());
  if (X509_set_issuer_name(cert, name) != 1 || X509_set_pubkey(cert, key) != 1)
    return std::unexpected(x509::library_error("Failed to build the CA certificate"));
  if (auto r = x509::set_time(X509_getm_notBefore(cert), not_before); !r) return std::unexpected(r.error());
  if (auto r = x509::set_time(X509_getm_notAfter(cert), not_after); !r) return std::unexpected(r.error());
  auto id = x509::key_identifier(key);
  if (!id) return std::unexpected(id.error());
  if (auto r = x509::add_config_extension(cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0"); !r)
    return std::unexpected(r.error());
  if (auto r = x509::add_config_extension(cert, NID_key_usage, key_usage); !r)
    return std::unexpected(r.error());
  if (auto r = x509::add_subject_key_identifier(cert, *id); !r) return std::unexpected(r.error());
  if (auto r = x509::sign(cert, key); !r) return std::unexpected(r.error());
  return x509::cert_der(cert);
}

}  // namespace

std::expected<CaPair, Error> generate_ca_with(std::chrono::seconds validity, Time now,
                                              std::optional<std::string> host) {
  using namespace std::chrono;
  auto key = x509::generate_p256();
  if (!key) return std::unexpected(key.error());
  const auto not_after_secs = floor<seconds>(now).time_since_epoch().count() + validity.count();
  if (not_after_secs > base::Timestamp::kMaxSeconds)
    return std::unexpected(Error{"The CA would expire after the year 9999"});

  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(x509::library_error("Failed to build the CA certificate"));
  auto serial = x509::random_serial(16);
  if (!serial) return std::unexpected(serial.error());
  if (X509_set_serialNumber(cert.get(), serial->get()) != 1)
    return std::unexpected(x509::library_error("Failed to build the CA certificate"));

  std::string host_part;
  if (host) host_part = std::string(base::trim_white_space(base::decode_utf8_lossy(*host).text()));
  if (host_part.empty()) host_part = "unknown-host";

  const year_month_day date{floor<days>(now)};
  const std::string prefix =
      fmt::format("Corvane Root CA ({} {} {}, ", static_cast<unsigned>(date.day()),
                  kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()));
  const std::string hex = x509::serial_hex(serial->get());
  const std::string suffix = fmt::format(", {})", hex.substr(hex.size() - 8));
  const auto fixed = base::count_scalar_values(prefix) + base::count_scalar_values(suffix);
  const std::size_t room = fixed >= 64 ? 0 : 64 - fixed;
  const std::string common_name = prefix + first_scalars(host_part, room) + suffix;

  const sys_seconds start = floor<seconds>(now);
  auto der = finish_self_signed(cert.get(), key->get(), common_name, start - days(2), start + validity,
                                "critical,keyCertSign,cRLSign,digitalSignature");
  if (!der) return std::unexpected(der.error());
  return CaPair{std::move(*der), adopt_key(key->release())};
}

std::expected<UntrustedCa, Error> generate_untrusted_ca(Time now) {
  using namespace std::chrono;
  auto key = x509::generate_p256();
  if (!key) return std::unexpected(key.error());
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(x509::library_error("Failed to build the untrusted-origin CA"));
  auto id = x509::key_identifier(key->get());
  if (!id) return std::unexpected(id.error());
  auto serial = x509::serial_from_bytes(*id);
  if (!serial) return std::unexpected(serial.error());
  if (X509_set_serialNumber(cert.get(), serial->get()) != 1)
    return std::unexpected(x509::library_error("Failed to build the untrusted-origin CA"));
  const sys_seconds start = floor<seconds>(now);
  auto der = finish_self_signed(cert.get(), key->get(), "Corvane Untrusted Origin", start - days(2),
                                start + kCaValidity, "critical,keyCertSign,digitalSignature");
  if (!der) return std::unexpected(der.error());
  return UntrustedCa{std::move(*der), adopt_key(key->release())};
}

// --- Rotation and removal ---------------------------------------------------------------------------

std::expected<void, Error> remove_file_if_exists(const fs::path& path, const FileOps& ops) {
  const auto ec = ops.remove(path);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(io_error("Failed to remove", path, ec));
  return {};
}

std::expected<bool, Error> move_to_backup(const fs::path& file, const fs::path& backup, const FileOps& ops) {
  if (auto r = remove_file_if_exists(backup, ops); !r) return std::unexpected(r.error());
  const auto ec = ops.rename(file, backup);
  if (!ec) return true;
  if (ec == std::errc::no_such_file_or_directory) return false;
  return std::unexpected(
      Error{fmt::format("Failed to move {} to {}", path_text(file), path_text(backup)), ec.message()});
}

namespace {

Error rename_error(const fs::path& from, const fs::path& to, std::error_code ec) {
  return Error{fmt::format("Failed to rename {} to {}", path_text(from), path_text(to)), ec.message()};
}

// Puts a backed-up file back in place of `file`, which the failed rotation may have replaced.
std::expected<void, Error> restore_one(const fs::path& file, const fs::path& backup, bool existed,
                                       const FileOps& ops) {
  if (auto r = remove_file_if_exists(file, ops); !r) return r;
  if (!existed) return {};
  if (const auto ec = ops.rename(backup, file)) return std::unexpected(rename_error(backup, file, ec));
  return {};
}

}  // namespace

std::expected<void, Error> persist_ca(const fs::path& dir, CaSource source, std::string_view der,
                                      evp_pkey_st* key, const FileOps& ops) {
  const fs::path crt = slot_file(dir, source, "crt");
  const fs::path key_file = slot_file(dir, source, "key");
  const fs::path crt_tmp = slot_file(dir, source, "crt.tmp");
  const fs::path key_tmp = slot_file(dir, source, "key.tmp");
  const fs::path crt_bak = slot_file(dir, source, "crt.bak");
  const fs::path key_bak = slot_file(dir, source, "key.bak");
  const auto drop_temporaries = [&] {
    (void)ops.remove(crt_tmp);
    (void)ops.remove(key_tmp);
  };

  if (!key) return std::unexpected(Error{"No key pair was given"});
  auto key_pem = x509::pkcs8_pem(key);
  if (!key_pem) return std::unexpected(key_pem.error());

  using fs::perms;
  if (const auto ec = ops.write_new(crt_tmp, pem_encode_cert(der), perms::owner_read | perms::owner_write)) {
    drop_temporaries();
    return std::unexpected(io_error("Failed to write", crt_tmp, ec));
  }
  if (const auto ec = ops.write_new(key_tmp, *key_pem, perms::owner_read | perms::owner_write)) {
    drop_temporaries();
    return std::unexpected(io_error("Failed to write", key_tmp, ec));
  }

  auto had_crt = move_to_backup(crt, crt_bak, ops);
  if (!had_crt) {
    drop_temporaries();
    return std::unexpected(had_crt.error());
  }
  auto had_key = move_to_backup(key_file, key_bak, ops);
  if (!had_key) {
    (void)restore_one(crt, crt_bak, *had_crt, ops);
    drop_temporaries();
    return std::unexpected(had_key.error());
  }

  const auto restore = [&](Error failure) -> std::unexpected<Error> {
    auto crt_restored = restore_one(crt, crt_bak, *had_crt, ops);
    auto key_restored = restore_one(key_file, key_bak, *had_key, ops);
    drop_temporaries();
    (void)ops.sync_folder(dir);
    if (!crt_restored)
      return std::unexpected(
          crt_restored.error().with_context("Failed to restore CA certificate after rotation error"));
    if (!key_restored)
      return std::unexpected(
          key_restored.error().with_context("Failed to restore CA private key after rotation error"));
    return std::unexpected(std::move(failure));
  };
  if (const auto ec = ops.rename(crt_tmp, crt))
    return restore(rename_error(crt_tmp, crt, ec).with_context("Failed to replace CA certificate"));
  if (const auto ec = ops.rename(key_tmp, key_file))
    return restore(rename_error(key_tmp, key_file, ec).with_context("Failed to replace CA private key"));

  // The new pair is in place: the rotation has succeeded whatever follows.
  if (const auto ec = ops.sync_folder(dir))
    logger()->warn("The new CA pair is in place, but its folder could not be synced: {}", ec.message());
  for (const fs::path& backup : {crt_bak, key_bak}) {
    if (auto r = remove_file_if_exists(backup, ops); !r)
      logger()->warn("The new CA pair is in place, but its backup could not be removed: {}",
                     r.error().full_text());
  }
  return {};
}

std::expected<void, Error> remove_ca_slot(const fs::path& dir, CaSource source, const FileOps& ops) {
  for (std::string_view ext : {"key", "crt", "key.tmp", "crt.tmp", "key.bak", "crt.bak"})
    if (auto r = remove_file_if_exists(slot_file(dir, source, ext), ops); !r) return r;
  return {};
}

// --- Operations on the data directory ----------------------------------------------------------------

namespace {

std::expected<CaCertificateInfo, Error> read_info_locked(const fs::path& data_dir) {
  const fs::path dir = certs_dir(data_dir);
  const CaSource source = active_source(dir);
  const fs::path crt = slot_file(dir, source, "crt");
  if (!is_regular(slot_file(dir, source, "key"))) return CaCertificateInfo::missing(source, crt);
  auto der = read_cert_der(crt);
  if (!der) return std::unexpected(der.error());
  if (!*der) return CaCertificateInfo::missing(source, crt);
  auto facts = ca_facts(**der);
  if (!facts) return std::unexpected(facts.error());
  auto valid_from = format_timestamp(facts->not_before);
  if (!valid_from) return std::unexpected(valid_from.error());
  auto expires_at = format_timestamp(facts->not_after);
  if (!expires_at) return std::unexpected(expires_at.error());
  CaCertificateInfo info;
  info.exists = true;
  info.source = source;
  info.path = path_text(crt);
  info.name = std::move(facts->display_name);
  info.fingerprint_sha256 = ca_fingerprint_sha256(**der);
  if (auto constraints = CaNameConstraints::read(**der); constraints && *constraints)
    info.permitted_hosts = std::move((*constraints)->permitted_dns_names);
  info.valid_from = std::move(*valid_from);
  info.expires_at = std::move(*expires_at);
  return info;
}

}  // namespace

std::expected<CaCertificateInfo, Error> regenerate_ca(const fs::path& data_dir) {
  const fs::path dir = certs_dir(data_dir);
  auto lock = CaFolderLock::take(dir);
  if (!lock) return std::unexpected(lock.error());
  auto ca = generate_ca_with(kCaValidity);
  if (!ca) return std::unexpected(ca.error());
  if (auto r = persist_ca(dir, CaSource::Generated, ca->der, ca->key.get()); !r)
    return std::unexpected(r.error());
  logger()->info("CA certificate regenerated");
  return read_info_locked(data_dir);
}

std::expected<CaCertificateInfo, Error> remove_ca_files(const fs::path& data_dir) {
  auto lock = lock_existing(certs_dir(data_dir));
  if (!lock) return std::unexpected(lock.error());
  if (auto r = remove_ca_slot(certs_dir(data_dir), CaSource::Generated); !r)
    return std::unexpected(r.error());
  logger()->info("Local CA certificate and private key removed");
  return read_info_locked(data_dir);
}

std::expected<CaCertificateInfo, Error> remove_imported_ca(const fs::path& data_dir) {
  auto lock = lock_existing(certs_dir(data_dir));
  if (!lock) return std::unexpected(lock.error());
  if (auto r = remove_ca_slot(certs_dir(data_dir), CaSource::Imported); !r) return std::unexpected(r.error());
  logger()->info("Imported CA certificate and private key removed");
  return read_info_locked(data_dir);
}

std::expected<CaCertificateInfo, Error> import_ca(const fs::path& data_dir, std::string_view cert_bytes,
                                                  std::optional<std::string_view> key_bytes) {
  auto prepared = ca_import::prepare_import(cert_bytes, key_bytes, std::chrono::system_clock::now());
  if (!prepared) return std::unexpected(prepared.error());
  auto issuer = ca_issuer(prepared->certificate_der, prepared->key.get());
  if (!issuer) return std::unexpected(issuer.error());
  if (auto r = ensure_issuer_name_round_trips(prepared->certificate_der, *issuer); !r)
    return std::unexpected(r.error());
  const fs::path dir = certs_dir(data_dir);
  auto lock = CaFolderLock::take(dir);
  if (!lock) return std::unexpected(lock.error());
  if (auto r = persist_ca(dir, CaSource::Imported, prepared->certificate_der, prepared->key.get()); !r)
    return std::unexpected(r.error());
  logger()->info("CA certificate imported");
  return read_info_locked(data_dir);
}

std::expected<CaCertificateInfo, Error> read_ca_certificate_info(const fs::path& data_dir) {
  auto lock = lock_existing(certs_dir(data_dir));
  if (!lock) return std::unexpected(lock.error());
  return read_info_locked(data_dir);
}

// --- Descriptions -----------------------------------------------------------------------------------

std::string ca_fingerprint_sha256(std::string_view der) {
  const Sha256 digest = sha256(der);
  std::string out;
  out.reserve(95);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out.push_back(':');
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

std::expected<std::string, Error> format_timestamp_fields(std::chrono::sys_days day,
                                                          std::chrono::seconds time_of_day,
                                                          std::chrono::nanoseconds fraction) {
  using namespace std::chrono;
  const year_month_day date{day};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999)
    return std::unexpected(
        Error{"Failed to format certificate timestamp", fmt::format("the year {} is out of range", year)});
  const hh_mm_ss<seconds> clock{time_of_day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year,
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (const auto nanos = fraction.count(); nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out.push_back('Z');
  return out;
}

std::expected<std::string, Error> display_name(std::string_view cert_der) {
  auto cert = x509::parse_cert(cert_der);
  if (!cert)
    return std::unexpected(
        Error{fmt::format("The CA certificate cannot be parsed: {}", cert.error().message)});
  const X509_NAME* subject = X509_get_subject_name(cert->get());
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const int type = ASN1_STRING_type(value);
    if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING &&
        type != V_ASN1_NUMERICSTRING)
      continue;
    const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                static_cast<std::size_t>(ASN1_STRING_length(value)));
    if (base::is_valid_utf8(text)) return std::string(text);
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(
                  bio.get(), subject, 0,
                  (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN) < 0)
    return std::unexpected(x509::library_error("Failed to write the CA's name"));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// --- Signing identity -------------------------------------------------------------------------------

namespace {

std::expected<CaIssuer, Error> build_issuer(std::string_view ca_der, evp_pkey_st* key) {
  auto cert = x509::parse_cert(ca_der);
  if (!cert)
    return std::unexpected(
        Error{fmt::format("The CA certificate cannot be parsed: {}", cert.error().message)});
  auto owned_key = up_ref(key);
  if (!owned_key) return std::unexpected(owned_key.error());
  if (auto digest = x509::signature_digest(key); !digest) return std::unexpected(digest.error());
  if (X509_check_private_key(cert->get(), key) != 1) {
    ERR_clear_error();
    return std::unexpected(Error{"The private key does not belong to the CA certificate"});
  }

  // One attribute per relative distinguished name, each attribute type once (its last value at its
  // first place), string types kept. A name of another shape does not survive this, which
  // ensure_issuer_name_round_trips reports before such a CA is taken in.
  struct Attribute {
    const ASN1_OBJECT* type;
    const ASN1_STRING* value;
  };
  std::vector<Attribute> attributes;
  const X509_NAME* subject = X509_get_subject_name(cert->get());
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    Attribute attribute{X509_NAME_ENTRY_get_object(entry), X509_NAME_ENTRY_get_data(entry)};
    auto same = std::find_if(attributes.begin(), attributes.end(),
                             [&](const Attribute& a) { return OBJ_cmp(a.type, attribute.type) == 0; });
    if (same != attributes.end()) {
      same->value = attribute.value;
    } else {
      attributes.push_back(attribute);
    }
  }
  X509NamePtr name(X509_NAME_new());
  if (!name) return std::unexpected(x509::library_error("Failed to copy the CA's name"));
  for (const Attribute& a : attributes) {
    if (X509_NAME_add_entry_by_OBJ(name.get(), a.type, ASN1_STRING_type(a.value),
                                   ASN1_STRING_get0_data(a.value), ASN1_STRING_length(a.value), -1, 0) != 1)
      return std::unexpected(x509::library_error("Failed to copy the CA's name"));
  }
  auto encoded = x509::name_der(name.get());
  if (!encoded) return std::unexpected(encoded.error());

  std::string key_id;
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert->get())) {
    key_id.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                  static_cast<std::size_t>(ASN1_STRING_length(ski)));
  } else {
    unsigned char* spki = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert->get()), &spki);
    if (len <= 0) return std::unexpected(x509::library_error("Failed to encode the CA's public key"));
    const Sha256 digest =
        sha256(std::string_view(reinterpret_cast<const char*>(spki), static_cast<std::size_t>(len)));
    OPENSSL_free(spki);
    key_id.assign(reinterpret_cast<const char*>(digest.data()), 20);
  }
  auto impl = std::make_shared<CaIssuer::Impl>();
  impl->cert = std::move(*cert);
  impl->name = std::move(name);
  impl->name_der = std::move(*encoded);
  impl->key_id = std::move(key_id);
  impl->key = std::move(*owned_key);
  return CaIssuer(std::move(impl));
}

}  // namespace

std::expected<CaIssuer, Error> ca_issuer(std::string_view ca_der, evp_pkey_st* key) {
  auto issuer = build_issuer(ca_der, key);
  if (!issuer)
    return std::unexpected(issuer.error().with_context("Corvane cannot sign certificates with this CA"));
  return issuer;
}

std::expected<void, Error> ensure_issuer_name_round_trips(std::string_view ca_der, const CaIssuer& issuer) {
  auto params = leaf_params(std::nullopt);
  params.not_before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  params.not_after = params.not_before + std::chrono::hours(24);
  auto probe = sign_leaf(params, issuer);
  if (!probe) return std::unexpected(probe.error());
  auto probe_cert = x509::parse_cert(probe->der);
  if (!probe_cert)
    return std::unexpected(Error{
        fmt::format("A certificate signed by the CA cannot be parsed: {}", probe_cert.error().message)});
  auto ca_cert = x509::parse_cert(ca_der);
  if (!ca_cert)
    return std::unexpected(
        Error{fmt::format("The CA certificate cannot be parsed: {}", ca_cert.error().message)});
  auto issuer_name = x509::name_der(X509_get_issuer_name(probe_cert->get()));
  auto subject_name = x509::name_der(X509_get_subject_name(ca_cert->get()));
  if (!issuer_name || !subject_name || *issuer_name != *subject_name)
    return std::unexpected(Error{
        "Corvane cannot copy this CA's name exactly into the certificates it signs, so clients would refuse "
        "every one of them. The usual cause is a name that repeats an attribute, such as DC or OU"});
  return {};
}

}  // namespace manager

// --- Opening ----------------------------------------------------------------------------------------

CertificateManager::CertificateManager(Parts parts, const base::Clock& clock)
    : ca_der_(std::move(parts.ca_der)),
      issuer_(std::move(parts.issuer)),
      ca_key_(std::move(parts.ca_key)),
      display_name_(std::move(parts.display_name)),
      untrusted_ca_(std::move(parts.untrusted_ca)),
      untrusted_issuer_(std::move(parts.untrusted_issuer)),
      cert_path_(std::move(parts.cert_path)),
      ca_not_before_(parts.ca_not_before),
      ca_not_after_(parts.ca_not_after),
      source_(parts.source),
      clock_(clock) {}

std::expected<std::shared_ptr<CertificateManager>, Error> CertificateManager::open(const fs::path& data_dir,
                                                                                   const base::Clock& clock) {
  using namespace manager;
  const fs::path dir = certs_dir(data_dir);
  // Held until the pair is read or made: a copy that waited here reads the pair the other one made.
  auto taken = CaFolderLock::take(dir);
  if (!taken) return std::unexpected(taken.error());
  std::optional<CaFolderLock> lock(std::move(*taken));
  const CaSource source = active_source(dir);
  const fs::path crt = slot_file(dir, source, "crt");
  const fs::path key_file = slot_file(dir, source, "key");
  if (is_regular(slot_file(dir, CaSource::Imported, "crt")) !=
      is_regular(slot_file(dir, CaSource::Imported, "key")))
    logger()->warn(
        "The imported CA is missing its certificate or its key, so Corvane's own CA signs instead. Import "
        "the CA "
        "again to sign with it");

  auto crt_present = file_present(crt);
  if (!crt_present) return std::unexpected(crt_present.error());
  auto key_present = file_present(key_file);
  if (!key_present) return std::unexpected(key_present.error());

  std::string der;
  KeyPair key;
  if (*crt_present && *key_present) {
    logger()->info("Loading existing CA certificate source={}", source_text(source));
    auto cert_text = read_whole(crt);
    if (!cert_text || !*cert_text)
      return std::unexpected(io_error(
          "Failed to read the CA certificate", crt,
          cert_text ? std::make_error_code(std::errc::no_such_file_or_directory) : cert_text.error()));
    auto decoded = pem_decode_cert(**cert_text);
    if (!decoded) return std::unexpected(decoded.error());
    der = std::move(*decoded);
    auto key_text = read_whole(key_file);
    if (!key_text || !*key_text)
      return std::unexpected(
          io_error("Failed to read the CA private key", key_file,
                   key_text ? std::make_error_code(std::errc::no_such_file_or_directory) : key_text.error()));
    auto loaded = x509::key_from_pkcs8_pem(**key_text);
    if (!loaded) return std::unexpected(loaded.error());
    key = adopt_key(loaded->release());
    std::error_code ec;
    const auto perms = fs::status(key_file, ec).permissions();
    if (ec) return std::unexpected(io_error("Cannot read the permissions of", key_file, ec));
    const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    if ((perms & fs::perms::mask) != owner_only) {
      fs::permissions(key_file, owner_only, fs::perm_options::replace, ec);
      if (ec) return std::unexpected(io_error("Cannot restrict the permissions of", key_file, ec));
    }
  } else {
    logger()->info("Generating new CA certificate");
    auto ca = generate_ca_with(kCaValidity, clock.wall_now());
    if (!ca) return std::unexpected(ca.error());
    if (auto r = persist_ca(dir, CaSource::Generated, ca->der, ca->key.get()); !r)
      return std::unexpected(r.error());
    logger()->info("CA certificate saved to {:?}", slot_file(dir, CaSource::Generated, "crt").string());
    der = std::move(ca->der);
    key = std::move(ca->key);
  }
  lock.reset();
  const CaSource signing = *crt_present && *key_present ? source : CaSource::Generated;

  auto issuer = ca_issuer(der, key.get());
  if (!issuer) return std::unexpected(issuer.error());
  auto facts = ca_facts(der);
  if (!facts) return std::unexpected(facts.error());
  const Time now = clock.wall_now();
  if (const x509::Time at = std::chrono::floor<std::chrono::seconds>(now);
      at < facts->not_before || at > facts->not_after) {
    logger()->warn(
        "The CA is not valid now, so clients refuse every certificate it signs source={} valid_from={} "
        "valid_until={}",
        source_text(signing), x509::display_time(facts->not_before), x509::display_time(facts->not_after));
  }
  auto untrusted = generate_untrusted_ca(now);
  if (!untrusted) return std::unexpected(untrusted.error());
  auto untrusted_issuer = ca_issuer(untrusted->der, untrusted->key.get());
  if (!untrusted_issuer) return std::unexpected(untrusted_issuer.error());

  Parts parts{std::move(der),
              std::move(*issuer),
              std::move(key),
              std::move(facts->display_name),
              std::move(*untrusted),
              std::move(*untrusted_issuer),
              slot_file(dir, signing, "crt"),
              facts->not_before,
              facts->not_after,
              signing};
  return std::make_shared<CertificateManager>(std::move(parts), clock);
}

}  // namespace corvane::certs
