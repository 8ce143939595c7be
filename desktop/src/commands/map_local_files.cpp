// The bodies of the Map Local file commands.

#include "commands/map_local_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/limits.h"
#include "base/path_input.h"
#include "base/unicode.h"
#include "commands/blocking_job.h"
#include "storage/persistence/path_writer.h"

namespace corvane::commands::map_local_files {

namespace {

using Kind = MapLocalFileErrorKind;

MapLocalFileError no_path() {
  return {Kind::NotFound, "No file path was provided", std::nullopt};
}
MapLocalFileError not_a_file() {
  return {Kind::NotAFile, "This path is not a regular file", std::nullopt};
}
MapLocalFileError too_large(uint64_t size, uint64_t limit) {
  return {Kind::TooLarge, fmt::format("{} bytes exceeds the {} byte limit", size, limit), size};
}
MapLocalFileError from_errno(int err) {
  return MapLocalFileError::from_io(std::error_code(err, std::system_category()));
}
MapLocalFileError job_failed(std::string text) {
  return {Kind::Unreadable, std::move(text), std::nullopt};
}

bool blank(std::string_view path) {
  return base::trim_white_space(path).empty();
}

// Blank or holding a control character: no file to touch.
std::optional<MapLocalFileError> unusable(std::string_view path) {
  if (blank(path)) return no_path();
  if (auto plain = base::check_path_input(path, "Map Local file"); !plain)
    return MapLocalFileError{Kind::NotFound, std::move(plain.error()), std::nullopt};
  return std::nullopt;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

MapLocalFileError MapLocalFileError::from_io(const std::error_code& ec) {
  Kind kind = Kind::Unreadable;
  if (ec == std::errc::no_such_file_or_directory)
    kind = Kind::NotFound;
  else if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    kind = Kind::PermissionDenied;
  else if (ec == std::errc::is_a_directory)
    kind = Kind::NotAFile;
  return {kind, ec.message(), std::nullopt};
}

std::expected<models::Bytes, MapLocalFileError> read_bounded(const std::string& path, uint64_t limit_bytes) {
  if (auto refused = unusable(path)) return std::unexpected(std::move(*refused));
  struct stat meta {};
  if (::stat(path.c_str(), &meta) != 0) return std::unexpected(from_errno(errno));
  if (!S_ISREG(meta.st_mode)) return std::unexpected(not_a_file());
  if (static_cast<uint64_t>(meta.st_size) > limit_bytes)
    return std::unexpected(too_large(static_cast<uint64_t>(meta.st_size), limit_bytes));
  // Without blocking, so a path swapped for a FIFO after the look above cannot hold the worker.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(from_errno(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(from_errno(errno));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(not_a_file());
  models::Bytes out;
  out.reserve(
      static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(opened.st_size), limit_bytes)));
  std::array<uint8_t, 64 * 1024> chunk{};
  while (out.size() <= limit_bytes) {
    const std::size_t want = std::min<uint64_t>(chunk.size(), limit_bytes + 1 - out.size());
    const ssize_t got = ::read(fd.get(), chunk.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (got == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + got);
  }
  if (out.size() > limit_bytes) {
    // The metadata said less; the real size is at least what was read.
    const uint64_t seen = std::max<uint64_t>(out.size(), static_cast<uint64_t>(opened.st_size));
    return std::unexpected(too_large(seen, limit_bytes));
  }
  return out;
}

std::optional<std::string> utf8_fault(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char c = s[i + k];
      const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
      if (c < low || c > high) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

Answer<std::string> read_map_local_file(base::BlockingPool& pool, std::string path) {
  auto reading = run_job(pool, [path = std::move(path)]() -> std::expected<std::string, MapLocalFileError> {
    auto bytes = read_bounded(path, base::kCommandLimits.map_local_text_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::string text(bytes->begin(), bytes->end());
    if (auto fault = utf8_fault(text))
      return std::unexpected(MapLocalFileError{Kind::NotText, *fault, std::nullopt});
    return text;
  });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(job_failed(std::move(read.error())));
  co_return std::move(*read);
}

Answer<models::Bytes> read_map_local_file_bytes(base::BlockingPool& pool, std::string path) {
  auto reading = run_job(pool, [path = std::move(path)] {
    return read_bounded(path, base::kCommandLimits.map_local_raw_bytes);
  });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(job_failed(std::move(read.error())));
  co_return std::move(*read);
}

Answer<void> write_map_local_file(base::BlockingPool& pool, std::string path, std::string content) {
  if (auto refused = unusable(path)) co_return std::unexpected(std::move(*refused));
  const uint64_t limit = base::kCommandLimits.map_local_text_bytes;
  if (content.size() > limit) co_return std::unexpected(too_large(content.size(), limit));
  auto writing = run_job(
      pool,
      [path = std::move(path), content = std::move(content)]() -> std::expected<void, MapLocalFileError> {
        struct stat meta {};
        if (::stat(path.c_str(), &meta) == 0) {
          if (!S_ISREG(meta.st_mode)) return std::unexpected(not_a_file());
        } else if (errno != ENOENT) {
          return std::unexpected(from_errno(errno));
        }
        auto written = storage::persistence::write_atomic(path, content);
        if (!written) return std::unexpected(MapLocalFileError::from_io(written.error()));
        return {};
      });
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return std::unexpected(job_failed(std::move(wrote.error())));
  co_return std::move(*wrote);
}

}  // namespace corvane::commands::map_local_files
