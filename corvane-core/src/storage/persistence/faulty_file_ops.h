#pragma once
// File operations for tests: passes every call through to other operations (the real ones by default)
// and fails the Nth call of a chosen operation with a chosen errno, without making it. A hook can also
// run just before a call, to look at the disk at that moment or to let another thread in.

#include "storage/persistence/file_ops.h"

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>

namespace corvane::storage::persistence {

enum class FileOp {
  Open,
  Read,
  Write,
  Sync,
  Close,
  Rename,
  RenameNoReplace,
  SyncDir,
  IsDirectory,
  Unlink,
  RemoveAll,
};
inline constexpr std::size_t kFileOpCount = 11;

class FaultyFileOps final : public FileOps {
 public:
  explicit FaultyFileOps(FileOps& inner);
  FaultyFileOps();  // over the operating system's calls

  // The nth call of `op` from now on (1 is the next one) fails with `error_number`.
  void fail_nth(FileOp op, std::size_t nth, int error_number);
  // Every call of `op` from now on fails with `error_number`.
  void fail_always(FileOp op, int error_number);
  // Writes pass at most this many bytes to the inner call (0: no limit).
  void limit_write_size(std::size_t max_bytes);
  // Runs before each call of `op` (outside this object's lock).
  void before(FileOp op, std::function<void()> hook);
  // How many calls of `op` were made, failed ones included.
  std::size_t calls(FileOp op) const;

  std::expected<int, std::error_code> open(const fs::path& path, int flags, unsigned mode) override;
  std::expected<std::size_t, std::error_code> read(int fd, std::span<char> into) override;
  std::expected<std::size_t, std::error_code> write(int fd, std::span<const char> bytes) override;
  std::error_code sync(int fd) override;
  std::error_code close(int fd) override;
  std::error_code rename(const fs::path& from, const fs::path& to) override;
  std::error_code rename_noreplace(const fs::path& from, const fs::path& to) override;
  std::error_code sync_dir(const fs::path& dir) override;
  std::expected<bool, std::error_code> is_directory(const fs::path& path) override;
  std::error_code unlink(const fs::path& path) override;
  std::error_code remove_all(const fs::path& path) override;

 private:
  struct Plan {
    std::size_t calls = 0;
    std::size_t fail_at = 0;  // call number that fails; 0: none
    bool fail_every = false;
    int error_number = 0;
    std::function<void()> hook;
  };

  // Counts the call, runs its hook, and gives the injected error if this call is to fail.
  std::error_code enter(FileOp op);

  FileOps& inner_;
  mutable std::mutex mutex_;
  std::array<Plan, kFileOpCount> plans_{};
  std::size_t write_limit_ = 0;
};

}  // namespace corvane::storage::persistence
