// Reading a state file back.

#include "storage/persistence/load.h"

#include "storage/persistence/file_ops.h"
#include "storage/persistence/log.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/quarantine.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace corvane::storage::persistence {

namespace {

std::expected<std::string, std::error_code> read_whole(FileOps& ops, const fs::path& path) {
  // O_NONBLOCK keeps a FIFO at the path from stalling the load; regular files ignore it.
  const auto fd = ops.open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  if (!fd) return std::unexpected(fd.error());
  std::string bytes;
  std::array<char, 64 * 1024> chunk;
  std::error_code error;
  for (;;) {
    const auto n = ops.read(*fd, chunk);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      error = n.error();
      break;
    }
    if (*n == 0) break;
    bytes.append(chunk.data(), *n);
  }
  ops.close(*fd);
  if (error) return std::unexpected(error);
  return bytes;
}

}  // namespace

bool is_absence(const std::error_code& error) {
  // ENOTDIR: a component of the path is a file, so the folder it names does not exist.
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::expected<std::string, std::error_code> read_state_file(const fs::path& path) {
  return read_whole(file_ops(), path);
}

bool is_blank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; });
}

namespace detail {

void load_locked(const fs::path& path,
                 const std::function<std::expected<void, std::string>(std::string_view)>& parse) {
  const auto writer = path_writer(path);
  auto hold = writer->hold();
  const auto bytes = read_whole(file_ops(), path);
  if (!bytes) {
    if (is_absence(bytes.error())) {
      hold.mark_unusable(Unusable::No);
      return;
    }
    logger()->error("Failed to read {}: {}", display_path(path), bytes.error().message());
    // A folder in the file's place is kept too: left there, it would fail every save of the path, and
    // a loader that then starts afresh (a new workspace, say) would do so again on every start.
    hold.mark_unusable(Unusable::Unreadable);
    return;
  }
  if (is_blank(*bytes)) {
    hold.mark_unusable(Unusable::No);
    return;
  }
  const auto parsed = parse(*bytes);
  if (parsed) {
    hold.mark_unusable(Unusable::No);
    return;
  }
  const auto moved = quarantine_corrupt_file(path);
  if (moved) {
    logger()->error("Failed to parse {}: {}; quarantined corrupt file at {}", display_path(path),
                    parsed.error(), display_path(*moved));
    hold.mark_unusable(Unusable::No);
  } else {
    logger()->error("Failed to parse {}: {}; failed to quarantine corrupt file at {}: {}", display_path(path),
                    parsed.error(), display_path(moved.error().tried), moved.error().error.message());
    hold.mark_unusable(Unusable::Corrupt);
  }
}

}  // namespace detail

}  // namespace corvane::storage::persistence
