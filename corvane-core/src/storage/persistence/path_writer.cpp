// One writer per state file.

#include "storage/persistence/path_writer.h"

#include "base/uuid.h"
#include "storage/persistence/file_ops.h"
#include "storage/persistence/load.h"
#include "storage/persistence/log.h"
#include "storage/persistence/path_key.h"
#include "storage/persistence/private_paths.h"
#include "storage/persistence/quarantine.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

namespace corvane::storage::persistence {

namespace {

struct WriterTable {
  std::mutex mutex;
  // Keyed by path components, so a folder's writers are one ordered range.
  std::map<std::vector<std::string>, std::shared_ptr<PathWriter>> writers;
};

WriterTable& writers_table() {
  static WriterTable table;
  return table;
}

bool is_errno(const std::error_code& error, int value) {
  return error == std::error_condition(value, std::generic_category());
}

constexpr std::string_view kTemporaryMarker = ".corvane-tmp-";

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (c == '-')) return false;
    if (!hyphen_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = split_file_name(path).first;
  return folder.empty() ? fs::path(".") : folder;
}

// Flushes the folder after a rename, so that the rename survives a power cut. The new content is in
// place and read by everyone already, so a failed flush does not make the write fail: a caller that
// undid its change on that failure would disagree with the file it had just written.
void flush_folder_of(FileOps& ops, const fs::path& path) {
  if (const auto error = ops.sync_dir(folder_of(path)))
    logger()->warn("Wrote {}, but could not flush its folder: {}", display_path(path), error.message());
}

// The content goes to the temporary file, is flushed, and takes the target's place by one rename.
std::error_code write_atomic_in_place(const fs::path& path, std::string_view bytes, const fs::path& temp) {
  FileOps& ops = file_ops();
  // Everything written through here lives in the data directory, which is the owner's alone.
  const auto fd = ops.open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (!fd) {
    ops.unlink(temp);
    return fd.error();
  }
  std::error_code error = write_all(ops, *fd, bytes);
  if (!error) error = sync_file(ops, *fd);
  // Linux closes the descriptor even when close reports EINTR, and the data is already flushed.
  if (const auto closed = ops.close(*fd); !error && closed && !is_errno(closed, EINTR)) error = closed;
  if (!error) error = ops.rename(temp, path);
  if (error) {
    ops.unlink(temp);
    return error;
  }
  flush_folder_of(ops, path);
  return {};
}

}  // namespace

bool PathWriter::Hold::is_stale(std::uint64_t sequence) const {
  return sequence < writer_->committed_ || sequence < writer_->floor_.load();
}

std::error_code PathWriter::Hold::set_aside_unusable(const fs::path& path) {
  if (writer_->unusable_ == Unusable::No) return {};
  // A file or a folder is set aside alike (a folder would refuse the rename over it); if the path is
  // gone, there is nothing to keep.
  if (const auto found = file_ops().is_directory(path); !found && is_absence(found.error())) {
    writer_->unusable_ = Unusable::No;
    return {};
  }
  const char* kind = writer_->unusable_ == Unusable::Corrupt ? "corrupt" : "unreadable";
  const auto moved = move_aside(path, kind, std::chrono::system_clock::now());
  if (!moved) {
    logger()->error("Kept {} in place, which could not be loaded: failed to move it aside to {}: {}",
                    display_path(path), display_path(moved.error().tried), moved.error().error.message());
    return moved.error().error;
  }
  logger()->warn("Moved {}, which could not be loaded, aside to {} before replacing it", display_path(path),
                 display_path(*moved));
  writer_->unusable_ = Unusable::No;
  return {};
}

std::expected<CommitOutcome, std::error_code> PathWriter::commit(std::uint64_t sequence, const fs::path& path,
                                                                 std::string_view bytes) {
  Hold hold(*this);
  if (hold.is_stale(sequence)) return CommitOutcome::Superseded;
  if (auto error = hold.set_aside_unusable(path)) return std::unexpected(error);
  if (auto error = write_atomic_in_place(path, bytes, temporary_path(path))) return std::unexpected(error);
  hold.mark_committed(sequence);
  return CommitOutcome::Written;
}

void PathWriter::discard_pending() {
  const std::uint64_t next = next_sequence_.load();
  std::uint64_t current = floor_.load();
  while (current < next && !floor_.compare_exchange_weak(current, next)) {
  }
  std::lock_guard wait_for_write_in_progress(mutex_);
}

std::shared_ptr<PathWriter> path_writer(const fs::path& path) {
  auto key = path_components(path);
  WriterTable& table = writers_table();
  std::lock_guard lock(table.mutex);
  auto& slot = table.writers[std::move(key)];
  if (!slot) slot = std::make_shared<PathWriter>();
  return slot;
}

std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes) {
  if (auto error = write_atomic_in_place(path, bytes, temporary_path(path))) return std::unexpected(error);
  return {};
}

std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes,
                                                  const fs::path& temp) {
  if (auto error = write_atomic_in_place(path, bytes, temp)) return std::unexpected(error);
  return {};
}

std::expected<void, std::error_code> replace_atomic(const fs::path& target, const fs::path& staged) {
  const auto writer = path_writer(target);
  const std::uint64_t sequence = writer->take_sequence();
  auto hold = writer->hold();
  if (hold.is_stale(sequence)) {
    hold.release();
    warn_superseded(display_path(target));
    return {};
  }
  if (auto error = hold.set_aside_unusable(target)) return std::unexpected(error);
  FileOps& ops = file_ops();
  if (auto error = ops.rename(staged, target)) return std::unexpected(error);
  hold.mark_committed(sequence);
  flush_folder_of(ops, target);
  return {};
}

void discard_pending_writes(const fs::path& folder) {
  const auto prefix = path_components(folder);
  std::vector<std::shared_ptr<PathWriter>> under;
  {
    WriterTable& table = writers_table();
    std::lock_guard lock(table.mutex);
    for (auto it = table.writers.lower_bound(prefix); it != table.writers.end(); ++it) {
      const auto& key = it->first;
      if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) break;
      under.push_back(it->second);
    }
  }
  // Outside the table lock: the two kinds of lock are never nested.
  for (const auto& writer : under) writer->discard_pending();
}

std::expected<void, std::string> remove_file_if_present(const fs::path& path) {
  const auto error = file_ops().unlink(path);
  if (!error || is_errno(error, ENOENT)) return {};
  return std::unexpected(fmt::format("{}: {}", display_path(path), error.message()));
}

std::expected<void, std::string> remove_dir_if_present(const fs::path& path) {
  const auto error = file_ops().remove_all(path);
  if (!error || is_errno(error, ENOENT)) return {};
  return std::unexpected(fmt::format("{}: {}", display_path(path), error.message()));
}

void warn_superseded(std::string_view what) {
  logger()->warn("Skipped superseded write of {}; a newer one had already landed", what);
}

fs::path temporary_path(const fs::path& target) {
  const auto [folder, name] = split_file_name(target);
  return folder / fmt::format("{}{}{}", name, kTemporaryMarker, base::new_uuid_v4());
}

bool is_temporary_name(std::string_view file_name) {
  if (file_name.size() <= kTemporaryMarker.size() + 36) return false;
  const std::size_t marker = file_name.size() - 36 - kTemporaryMarker.size();
  return file_name.substr(marker, kTemporaryMarker.size()) == kTemporaryMarker &&
         is_uuid_text(file_name.substr(file_name.size() - 36));
}

std::size_t sweep_temporary_files(const fs::path& folder) {
  std::vector<fs::path> leftovers;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    if (is_temporary_name(it->path().filename().native()) && it->is_regular_file(kind_error)) {
      leftovers.push_back(it->path());
    }
  }
  if (error && !is_errno(error, ENOENT)) {
    logger()->warn("Failed to look for leftover temporary files under {}: {}", display_path(folder),
                   error.message());
  }
  std::size_t removed = 0;
  for (const auto& temp : leftovers) {
    const std::string name = temp.filename().native();
    const fs::path target = temp.parent_path() / name.substr(0, name.size() - 36 - kTemporaryMarker.size());
    // Holding the target's lock means no write of it is in flight, so the file is truly left over.
    const auto writer = path_writer(target);
    auto hold = writer->hold();
    const auto unlinked = file_ops().unlink(temp);
    hold.release();
    if (!unlinked) {
      ++removed;
      logger()->info("Removed leftover temporary file {}", display_path(temp));
    } else if (!is_errno(unlinked, ENOENT)) {
      logger()->warn("Failed to remove leftover temporary file {}: {}", display_path(temp),
                     unlinked.message());
    }
  }
  return removed;
}

}  // namespace corvane::storage::persistence
