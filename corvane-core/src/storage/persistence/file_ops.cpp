// The file-system calls the persistence layer makes, behind one small interface so that tests can fail any
// single step (see faulty_file_ops.h) and check that the target stays as it was.

#include "storage/persistence/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace corvane::storage::persistence {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::error_code result_of(int rc) {
  return rc == 0 ? std::error_code{} : last_error();
}

std::atomic<FileOps*>& current_ops() {
  static std::atomic<FileOps*> ops{&posix_file_ops()};
  return ops;
}

}  // namespace

std::expected<int, std::error_code> PosixFileOps::open(const fs::path& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

std::expected<std::size_t, std::error_code> PosixFileOps::read(int fd, std::span<char> into) {
  const ssize_t n = ::read(fd, into.data(), into.size());
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> PosixFileOps::write(int fd, std::span<const char> bytes) {
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

std::error_code PosixFileOps::sync(int fd) {
#if defined(__APPLE__)
  // fsync only reaches the drive; F_FULLFSYNC also empties the drive's own cache.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
  if (errno == EINTR) return last_error();
    // Some file systems (network shares) refuse F_FULLFSYNC; fsync is the best they offer.
#endif
  return result_of(::fsync(fd));
}

std::error_code PosixFileOps::close(int fd) {
  return result_of(::close(fd));
}

std::error_code PosixFileOps::rename(const fs::path& from, const fs::path& to) {
  return result_of(::rename(from.c_str(), to.c_str()));
}

std::error_code PosixFileOps::rename_noreplace(const fs::path& from, const fs::path& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
    // The file system cannot rename without replacing. A hard link fails on an existing name in one
    // step, which keeps the promise; the old name is dropped once the new one stands.
#endif
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  if (::unlink(from.c_str()) != 0) {
    const auto error = last_error();
    ::unlink(to.c_str());
    return error;
  }
  return {};
}

std::error_code PosixFileOps::sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code error;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a folder at all; their renames are as durable as they get.
    if (errno != EINVAL && errno != ENOTSUP) error = last_error();
    break;
  }
  ::close(fd);
  return error;
}

std::expected<bool, std::error_code> PosixFileOps::is_directory(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return S_ISDIR(st.st_mode);
}

std::error_code PosixFileOps::unlink(const fs::path& path) {
  return result_of(::unlink(path.c_str()));
}

std::error_code PosixFileOps::remove_all(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  return error;
}

std::error_code write_all(FileOps& ops, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ops.write(fd, std::span<const char>(bytes.data(), bytes.size()));
    if (!written) {
      if (written.error() == std::errc::interrupted) continue;
      return written.error();
    }
    // write(2) gives 0 only for an empty request; anything else would loop for ever.
    if (*written == 0) return {EIO, std::system_category()};
    bytes.remove_prefix(*written);
  }
  return {};
}

std::error_code sync_file(FileOps& ops, int fd) {
  for (;;) {
    const auto error = ops.sync(fd);
    if (error != std::errc::interrupted) return error;
  }
}

PosixFileOps& posix_file_ops() {
  static PosixFileOps ops;
  return ops;
}

FileOps& file_ops() {
  return *current_ops().load(std::memory_order_acquire);
}

ScopedFileOps::ScopedFileOps(FileOps& ops) : previous_(current_ops().exchange(&ops)) {}

ScopedFileOps::~ScopedFileOps() {
  current_ops().store(previous_);
}

}  // namespace corvane::storage::persistence
