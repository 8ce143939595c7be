#pragma once
// The file-system calls the persistence layer makes, behind one small interface so that tests can fail
// any single step (see faulty_file_ops.h) and check that the target stays as it was.
//
// Calls are thin: they make one system call each and report errno as a std::error_code. Retrying an
// interrupted call and continuing a short write are the caller's job, so a fake can exercise both.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace corvane::storage::persistence {

namespace fs = std::filesystem;

class FileOps {
 public:
  virtual ~FileOps() = default;

  // open(2); flags and mode as for the system call. Returns the descriptor.
  virtual std::expected<int, std::error_code> open(const fs::path& path, int flags, unsigned mode) = 0;
  // One read(2); 0 means end of file.
  virtual std::expected<std::size_t, std::error_code> read(int fd, std::span<char> into) = 0;
  // One write(2); may write fewer bytes than given.
  virtual std::expected<std::size_t, std::error_code> write(int fd, std::span<const char> bytes) = 0;
  // Flushes the file's content to stable storage, through the drive's cache where the platform can.
  virtual std::error_code sync(int fd) = 0;
  virtual std::error_code close(int fd) = 0;
  // Renames, replacing whatever is at `to` in one step.
  virtual std::error_code rename(const fs::path& from, const fs::path& to) = 0;
  // Renames only if nothing is at `to`; otherwise fails with EEXIST and changes nothing.
  virtual std::error_code rename_noreplace(const fs::path& from, const fs::path& to) = 0;
  // Flushes a folder's entries, so that a rename inside it survives a power cut.
  virtual std::error_code sync_dir(const fs::path& dir) = 0;
  // Whether something is at the path (following links), and whether it is a folder.
  virtual std::expected<bool, std::error_code> is_directory(const fs::path& path) = 0;
  virtual std::error_code unlink(const fs::path& path) = 0;
  // Removes a file, or a folder with everything in it; nothing there is not an error.
  virtual std::error_code remove_all(const fs::path& path) = 0;
};

// The operating system's calls.
class PosixFileOps final : public FileOps {
 public:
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
};

// Writes every byte, continuing short writes and retrying interrupted ones.
std::error_code write_all(FileOps& ops, int fd, std::string_view bytes);
// Flushes the file to stable storage, retrying an interrupted flush.
std::error_code sync_file(FileOps& ops, int fd);

// The one instance of the operating system's calls.
PosixFileOps& posix_file_ops();

// The calls every persistence operation goes through: the operating system's unless a test installed
// others with ScopedFileOps.
FileOps& file_ops();

// Installs other file operations for its lifetime. Install before any persistence work starts and
// remove after it has ended; the swap itself is not synchronised with calls in flight.
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

}  // namespace corvane::storage::persistence
