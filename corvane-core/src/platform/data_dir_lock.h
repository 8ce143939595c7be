#pragma once
// The shared lock on the data directory, held for the life of the process. Shared locks of several
// copies of this program coexist; a process that holds an exclusive lock on "instance.lock" (a
// maintenance tool, say) keeps a new copy from taking one.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvane::platform {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";

struct DataDirLockError {
  enum class Kind { InUse, Io };
  Kind kind = Kind::Io;
  std::error_code error;  // for Io: what creating the folder, opening or locking said

  std::string message() const;
};

class DataDirLock {
 public:
  // Creates the folder (0700) when missing, opens "instance.lock" (0600, never truncated) and takes
  // a shared, non-blocking lock on it.
  static std::expected<DataDirLock, DataDirLockError> shared(const std::filesystem::path& data_dir);

  DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  // Closing the descriptor lets the lock go.
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvane::platform
