// File operations for tests.

#include "storage/persistence/faulty_file_ops.h"

#include <algorithm>

namespace corvane::storage::persistence {

FaultyFileOps::FaultyFileOps(FileOps& inner) : inner_(inner) {}

FaultyFileOps::FaultyFileOps() : inner_(posix_file_ops()) {}

void FaultyFileOps::fail_nth(FileOp op, std::size_t nth, int error_number) {
  std::lock_guard lock(mutex_);
  auto& plan = plans_[static_cast<std::size_t>(op)];
  plan.fail_at = plan.calls + nth;
  plan.fail_every = false;
  plan.error_number = error_number;
}

void FaultyFileOps::fail_always(FileOp op, int error_number) {
  std::lock_guard lock(mutex_);
  auto& plan = plans_[static_cast<std::size_t>(op)];
  plan.fail_every = true;
  plan.error_number = error_number;
}

void FaultyFileOps::limit_write_size(std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  write_limit_ = max_bytes;
}

void FaultyFileOps::before(FileOp op, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  plans_[static_cast<std::size_t>(op)].hook = std::move(hook);
}

std::size_t FaultyFileOps::calls(FileOp op) const {
  std::lock_guard lock(mutex_);
  return plans_[static_cast<std::size_t>(op)].calls;
}

std::error_code FaultyFileOps::enter(FileOp op) {
  std::function<void()> hook;
  std::error_code injected;
  {
    std::lock_guard lock(mutex_);
    auto& plan = plans_[static_cast<std::size_t>(op)];
    ++plan.calls;
    if (plan.fail_every || plan.calls == plan.fail_at) {
      injected = std::error_code(plan.error_number, std::system_category());
    }
    hook = plan.hook;
  }
  if (hook) hook();
  return injected;
}

std::expected<int, std::error_code> FaultyFileOps::open(const fs::path& path, int flags, unsigned mode) {
  if (auto error = enter(FileOp::Open)) return std::unexpected(error);
  return inner_.open(path, flags, mode);
}

std::expected<std::size_t, std::error_code> FaultyFileOps::read(int fd, std::span<char> into) {
  if (auto error = enter(FileOp::Read)) return std::unexpected(error);
  return inner_.read(fd, into);
}

std::expected<std::size_t, std::error_code> FaultyFileOps::write(int fd, std::span<const char> bytes) {
  if (auto error = enter(FileOp::Write)) return std::unexpected(error);
  std::size_t limit = 0;
  {
    std::lock_guard lock(mutex_);
    limit = write_limit_;
  }
  if (limit != 0) bytes = bytes.first(std::min(limit, bytes.size()));
  return inner_.write(fd, bytes);
}

std::error_code FaultyFileOps::sync(int fd) {
  if (auto error = enter(FileOp::Sync)) return error;
  return inner_.sync(fd);
}

std::error_code FaultyFileOps::close(int fd) {
  // An injected close failure still closes the descriptor, as close(2) does on most errors.
  const auto error = enter(FileOp::Close);
  const auto real = inner_.close(fd);
  return error ? error : real;
}

std::error_code FaultyFileOps::rename(const fs::path& from, const fs::path& to) {
  if (auto error = enter(FileOp::Rename)) return error;
  return inner_.rename(from, to);
}

std::error_code FaultyFileOps::rename_noreplace(const fs::path& from, const fs::path& to) {
  if (auto error = enter(FileOp::RenameNoReplace)) return error;
  return inner_.rename_noreplace(from, to);
}

std::error_code FaultyFileOps::sync_dir(const fs::path& dir) {
  if (auto error = enter(FileOp::SyncDir)) return error;
  return inner_.sync_dir(dir);
}

std::expected<bool, std::error_code> FaultyFileOps::is_directory(const fs::path& path) {
  if (auto error = enter(FileOp::IsDirectory)) return std::unexpected(error);
  return inner_.is_directory(path);
}

std::error_code FaultyFileOps::unlink(const fs::path& path) {
  if (auto error = enter(FileOp::Unlink)) return error;
  return inner_.unlink(path);
}

std::error_code FaultyFileOps::remove_all(const fs::path& path) {
  if (auto error = enter(FileOp::RemoveAll)) return error;
  return inner_.remove_all(path);
}

}  // namespace corvane::storage::persistence
