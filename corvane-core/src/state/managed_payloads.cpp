#include "state/managed_payloads.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane::state {

namespace fs = std::filesystem;

fs::path managed_payload_folder(const fs::path& data_dir) {
  return data_dir / kToolsFolder / kMocksFolder;
}

void remove_managed_map_local_file(const fs::path& data_dir, std::string_view rule_id,
                                   std::string_view local_path) {
  if (rule_id.empty() || local_path.empty()) return;
  std::error_code ec;
  const fs::path folder = fs::canonical(managed_payload_folder(data_dir), ec);
  if (ec) return;
  const fs::path file = fs::canonical(fs::path(local_path), ec);
  if (ec) return;
  // Path equality compares component by component: "mocks2" is not "mocks".
  if (file.parent_path() != folder) return;
  const std::string name = file.filename().string();
  const std::string prefix = "map-local-" + std::string(rule_id) + ".";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return;

  const auto warn = [&](int error) {
    spdlog::warn("Failed to delete managed Map Local file: {} (path {})",
                 std::error_code(error, std::system_category()).message(), file.string());
  };
  struct stat checked {};
  if (::stat(folder.c_str(), &checked) != 0) return;
  // The folder opened must be the one checked: a link put in its place since is not followed.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) return warn(errno);
  struct stat opened {};
  if (::fstat(dir, &opened) != 0 || opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) {
    ::close(dir);
    return;
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) warn(errno);
  ::close(dir);
}

void remove_managed_map_local_file(const fs::path& data_dir, const models::MapLocalRule& rule) {
  remove_managed_map_local_file(data_dir, rule.common.id, rule.local_path);
}

}  // namespace corvane::state
