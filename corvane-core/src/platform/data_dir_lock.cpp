// The shared lock on the data directory, held for the life of the process.

#include "platform/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "storage/persistence/private_paths.h"

namespace corvane::platform {

std::string DataDirLockError::message() const {
  if (kind == Kind::InUse) return "another Corvane process is using this data directory";
  return "the data directory could not be locked: " + error.message();
}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DataDirLock, DataDirLockError> DataDirLock::shared(const std::filesystem::path& data_dir) {
  if (const auto made = storage::persistence::create_private_folders(data_dir))
    return std::unexpected(DataDirLockError{DataDirLockError::Kind::Io, made});
  const auto path = data_dir / kInstanceLockFile;
  // Never O_TRUNC: the file holds nothing, and truncating it is a write another holder would see.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, storage::persistence::kPrivateFileMode);
  if (fd < 0)
    return std::unexpected(
        DataDirLockError{DataDirLockError::Kind::Io, std::error_code(errno, std::generic_category())});
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(DataDirLockError{DataDirLockError::Kind::InUse, {}});
    return std::unexpected(
        DataDirLockError{DataDirLockError::Kind::Io, std::error_code(err, std::generic_category())});
  }
  return DataDirLock(fd);
}

}  // namespace corvane::platform
