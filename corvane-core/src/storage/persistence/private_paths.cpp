// Owner-only folders and files in the data directory: made so from the start, and a tree an older
// version left wider narrowed in place.
#include "storage/persistence/private_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "storage/persistence/log.h"

namespace corvane::storage::persistence {

namespace fs = std::filesystem;

namespace {

// Named apart from file_ops.cpp's last_error: the two may share one unity batch.
std::error_code errno_error() {
  return {errno, std::system_category()};
}

constexpr fs::perms kShared = fs::perms::group_all | fs::perms::others_all;

// Clears the group and other bits of one folder or regular file; whether it changed anything.
bool narrow(const fs::path& path, fs::file_status status) {
  const fs::perms perms = status.permissions();
  if ((perms & kShared) == fs::perms::none) return false;
  std::error_code ec;
  fs::permissions(path, perms & ~kShared, fs::perm_options::replace, ec);
  if (ec) {
    logger()->warn("Could not restrict the permissions of {}: {}", display_path(path), ec.message());
    return false;
  }
  return true;
}

}  // namespace

std::error_code create_private_folders(const fs::path& folder) {
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    if (part.empty() || part == built.root_path()) continue;
    if (::mkdir(built.c_str(), kPrivateFolderMode) == 0) continue;
    const std::error_code code = errno_error();
    struct stat st {};
    if (code == std::errc::file_exists && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return code;
  }
  return {};
}

std::error_code create_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return errno == EEXIST ? std::error_code{} : errno_error();
  ::close(fd);
  return {};
}

NarrowedEntries make_private_tree(const fs::path& root) {
  NarrowedEntries narrowed;
  std::error_code ec;
  // The root itself may be a link to where the user keeps the data: that folder is the one to narrow.
  const fs::file_status root_status = fs::status(root, ec);
  if (ec || !fs::is_directory(root_status)) return narrowed;
  if (narrow(root, root_status)) ++narrowed.folders;

  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code status_error;
    const fs::file_status status = it->symlink_status(status_error);
    if (status_error) continue;  // gone since it was listed
    if (fs::is_directory(status)) {
      if (narrow(path, status)) ++narrowed.folders;
    } else if (fs::is_regular_file(status)) {
      if (narrow(path, status)) ++narrowed.files;
    }
  }
  if (ec)
    logger()->warn("Could not look through {} to restrict its permissions: {}", display_path(root),
                   ec.message());
  if (narrowed.folders + narrowed.files > 0)
    logger()->info("Restricted {} folders and {} files in {} to their owner alone", narrowed.folders,
                   narrowed.files, display_path(root));
  return narrowed;
}

}  // namespace corvane::storage::persistence
