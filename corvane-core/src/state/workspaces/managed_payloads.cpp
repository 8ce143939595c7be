// The managed Map Local payload folder and the deletion of a payload file.

#include "state/workspaces/managed_payloads.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/run_blocking.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/private_paths.h"

namespace corvane::state {

namespace fs = std::filesystem;

fs::path managed_payload_folder(const fs::path& data_dir) {
  return data_dir / kToolsFolder / kMocksFolder;
}

fs::path map_local_payload_path(const fs::path& data_dir, std::string_view rule_id,
                                std::string_view extension) {
  return managed_payload_folder(data_dir) / fmt::format("map-local-{}.{}", rule_id, extension);
}

fs::path duplicated_map_local_path(const fs::path& data_dir, std::string_view source_local_path,
                                   std::string_view new_id) {
  // The text after the last dot of the last component; a leading dot alone is no extension.
  const std::string name = fs::path(source_local_path).filename().string();
  const auto dot = name.rfind('.');
  std::string extension;
  if (dot != std::string::npos && dot != 0) extension = name.substr(dot + 1);
  if (extension.empty()) extension = "json";
  return map_local_payload_path(data_dir, new_id, extension);
}

bool payload_left_behind(const models::MapLocalRule& previous, models::MapLocalSourceType next_type,
                         std::string_view next_path) {
  return previous.source_type == models::MapLocalSourceType::LocalFile &&
         (next_type != models::MapLocalSourceType::LocalFile || next_path != previous.local_path);
}

namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<void, std::string> copy_map_local_payload_file(const fs::path& source, const fs::path& target) {
  const auto failed = [](std::string cause) {
    return std::unexpected(fmt::format("Failed to copy Map Local file: {}", cause));
  };
  Fd in{::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return failed(fmt::format("{}: {}", source.string(), errno_text(errno)));
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return failed(fmt::format("{}: {}", source.string(), errno_text(errno)));
  if (!S_ISREG(info.st_mode)) return failed(fmt::format("{} is not a regular file", source.string()));
  // Reads of a regular file never wait; the descriptor may block like any other from here on.
  ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);

  // A name the start-up sweep knows, so a copy cut short by a crash does not stay behind.
  const fs::path temporary = storage::persistence::temporary_path(target);
  Fd out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                storage::persistence::kPrivateFileMode)};
  if (out.fd < 0) return failed(fmt::format("{}: {}", temporary.string(), errno_text(errno)));
  const auto abandon = [&](std::string cause) {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(temporary.c_str());
    return failed(std::move(cause));
  };
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(fmt::format("{}: {}", source.string(), errno_text(errno)));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return abandon(fmt::format("{}: {}", target.string(), errno_text(errno)));
      done += w;
    }
  }
  if (::fsync(out.fd) != 0) return abandon(fmt::format("{}: {}", target.string(), errno_text(errno)));
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return abandon(fmt::format("{}: {}", target.string(), errno_text(errno)));
  }
  out.fd = -1;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return failed(fmt::format("{}: {}", target.string(), errno_text(error)));
  }
  return {};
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

boost::asio::awaitable<void> remove_managed_map_local_file_async(base::BlockingPool& pool, fs::path data_dir,
                                                                 std::string rule_id,
                                                                 std::string local_path) {
  // Named before the co_await: g++ 12 destroys temporaries of the expression twice.
  auto removing = base::run_blocking(pool, [data_dir = std::move(data_dir), rule_id = std::move(rule_id),
                                            local_path = std::move(local_path)] {
    // A job that throws would never answer its caller; the deletion is only ever logged.
    try {
      remove_managed_map_local_file(data_dir, rule_id, local_path);
    } catch (const std::exception& e) {
      spdlog::warn("Failed to run managed Map Local file cleanup: {}", e.what());
    }
    return true;
  });
  co_await std::move(removing);
}

}  // namespace corvane::state
