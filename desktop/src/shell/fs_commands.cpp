// The shell's file-system commands, confined to the picked files, the downloads and the exports.
#include "shell/fs_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/path_input.h"
#include "base/unicode.h"
#include "context/permissions.h"
#include "shell/shell.h"
#include "storage/persistence/path_writer.h"

namespace corvane::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kServed = {"create",   "exists",    "mkdir",
                                                     "read_dir", "read_file", "read_text_file",
                                                     "remove",   "stat",      "write_text_file"};

std::string failure(const fs::path& path, const std::error_code& ec) {
  return fmt::format("failed to access {}: {}", path.string(), ec.message());
}

bool writes(std::string_view command) {
  return command == "create" || command == "mkdir" || command == "remove" || command == "write_text_file";
}

std::expected<FsPlace, std::string> scoped_place(const nlohmann::json& args, const FsScope& scope,
                                                 FsAccess access) {
  const auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return std::unexpected("missing path");
  return scope.place(it->get<std::string>(), access);
}

std::error_code os_error(int error) {
  return {error, std::generic_category()};
}

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// What the kernel refused, as its errno; ELOOP stands for a link where none is followed.
template <class T>
using Opened = std::expected<T, int>;

// The folder `name` beneath `dir`, to go on from, never through a link.
Opened<Fd> open_folder_at(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Fd(fd);
  const int error = errno;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(ELOOP);
  return std::unexpected(error);
}

// The folder holding the place's last name, reached from its base one name at a time, so a link
// put on the way after the scope's check stops the walk instead of leading out. With `make`, the
// missing folders on the way are made.
Opened<Fd> open_parent(const FsPlace& place, bool make = false) {
  Fd dir(::open(place.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno);
  for (std::size_t i = 0; i + 1 < place.below.size(); ++i) {
    if (make && ::mkdirat(dir.get(), place.below[i].c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(errno);
    auto next = open_folder_at(dir.get(), place.below[i]);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  return dir;
}

int last_flags(const FsPlace& place) {
  return O_CLOEXEC | (place.follow_last ? 0 : O_NOFOLLOW);
}
int stat_flags(const FsPlace& place) {
  return place.follow_last ? 0 : AT_SYMLINK_NOFOLLOW;
}

// The place's last name opened with `flags` in its folder `dir`: a link there is refused unless the
// user picked it.
Opened<Fd> open_last_at(const FsPlace& place, int dir, int flags) {
  const char* name = place.below.back().c_str();
  Fd fd(::openat(dir, name, flags | last_flags(place)));
  if (fd.get() >= 0) return fd;
  const int error = errno;
  // Refused at a link, the kernel says ELOOP, or ENOTDIR where a folder was asked for.
  struct stat st {};
  if (!place.follow_last && (error == ENOTDIR || error == ELOOP) &&
      ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(S_ISLNK(st.st_mode) ? ELOOP : error);
  return std::unexpected(error);
}

Opened<Fd> open_last(const FsPlace& place, int flags) {
  auto dir = open_parent(place);
  if (!dir) return std::unexpected(dir.error());
  return open_last_at(place, dir->get(), flags);
}

// Only regular files are read and written: a FIFO would hold the command (and every command behind
// it) in its open or read until some writer came, and a device or a socket is no file of the page's.
// What else stands at a name is told as the negated file type, beside the errno values.
int not_regular(mode_t mode) {
  return S_ISDIR(mode) ? EISDIR : -static_cast<int>(mode & S_IFMT);
}

std::string not_regular_refusal(const fs::path& path, int error) {
  const auto type = static_cast<mode_t>(-error);
  const char* what = type == S_IFIFO    ? "a FIFO"
                     : type == S_IFCHR  ? "a character device"
                     : type == S_IFBLK  ? "a block device"
                     : type == S_IFSOCK ? "a socket"
                                        : "not a regular file";
  return fmt::format("refused {}: it is {}, and only regular files are read or written here", path.string(),
                     what);
}

// The place's file for reading: a regular file. What stands there is looked at before it is opened,
// so a FIFO, a device or a socket is never opened; one put there after the look is opened without
// waiting and refused all the same.
Opened<Fd> open_for_reading(const FsPlace& place) {
  auto dir = open_parent(place);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  if (::fstatat(dir->get(), place.below.back().c_str(), &st, stat_flags(place)) == 0 &&
      !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return std::unexpected(not_regular(st.st_mode));
  auto fd = open_last_at(place, dir->get(), O_RDONLY | O_NONBLOCK);
  if (!fd) return fd;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return fd;
}

Opened<std::string> read_all(int fd) {
  std::string content;
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    content.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A name for the new file beside `name`, short enough for the file system.
std::string temporary_name(const std::string& name) {
  constexpr std::size_t kSuffix = 13 + 36;  // ".corvane-tmp-" and a UUID
  std::size_t kept = std::min(name.size(), static_cast<std::size_t>(NAME_MAX) - kSuffix);
  while (kept > 0 && kept < name.size() && (static_cast<unsigned char>(name[kept]) & 0xc0) == 0x80) --kept;
  return storage::persistence::temporary_path(name.substr(0, kept)).string();
}

// Writes `bytes` as the place's file: a new file in the same folder, flushed, then renamed over the
// name, so a crash mid-write leaves the old content, and the other names of a hard-linked file keep
// theirs. What stands at the name must be a regular file, or nothing; a file the user picked that is a
// link is replaced where the link leads. 0 or the errno (negated file type for no regular file).
int write_file(const FsPlace& place, std::string_view bytes) {
  auto parent = open_parent(place);
  if (!parent) return parent.error();
  Fd dir = std::move(*parent);
  std::string name = place.below.back();
  struct stat st {};
  bool there = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (there && S_ISLNK(st.st_mode)) {
    if (!place.follow_last) return ELOOP;
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(place.base / name, ec);
    if (ec || !target.has_filename()) return ec ? ec.value() : EINVAL;
    Fd folder(::open(target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return errno;
    dir = std::move(folder);
    name = target.filename().string();
    there = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && S_ISLNK(st.st_mode)) return ELOOP;  // a link left dangling: nowhere to write
  }
  if (there && !S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  const std::string temp = temporary_name(name);
  Fd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return errno;
  int error = 0;
  // The file keeps its permissions (not a set-id bit, which a write through the old file would have
  // cleared); a new one gets the usual ones for the user's umask.
  if (there && ::fchmod(out.get(), st.st_mode & 0777) != 0) error = errno;
  if (error == 0) error = write_all(out.get(), bytes);
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  if (::close(out.release()) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) error = errno;
  if (error != 0) ::unlinkat(dir.get(), temp.c_str(), 0);
  return error;
}

// Removes `name` beneath `dir` and, for a folder, everything in it; a link is removed itself, never
// what it names. 0 or the errno.
int remove_tree(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
  Fd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return errno;
  DIR* listing = ::fdopendir(folder.get());
  if (listing == nullptr) return errno;
  folder.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int error = errno;
  for (const auto& n : names) {
    if (error != 0) break;
    if (const int e = remove_tree(::dirfd(listing), n); e != 0 && e != ENOENT) error = e;
  }
  ::closedir(listing);
  if (error != 0) return error;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Without a trailing "/", so "$HOME/" and "$HOME" compare alike.
fs::path folder_form(const fs::path& path) {
  auto normal = path.lexically_normal();
  return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

fs::path resolved_or_itself(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

}  // namespace

void FsScope::set_roots(const FsRoots& roots) {
  std::vector<fs::path> folders;
  const fs::path downloads = folder_form(roots.downloads), home = folder_form(roots.home);
  const bool holds_home = !home.empty() && (downloads == home || context::fs_path_below(home, downloads));
  if (downloads.is_absolute() && !holds_home) folders.push_back(downloads);
  if (roots.data_dir.is_absolute()) folders.push_back((roots.data_dir / kExportsFolder).lexically_normal());
  std::lock_guard lock(mutex_);
  folders_ = std::move(folders);
}

void FsScope::grant_picked(const FileDialogSpec& spec, const std::vector<std::string>& chosen) {
  std::lock_guard lock(mutex_);
  for (const auto& written : chosen) {
    const fs::path path = fs::path(written).lexically_normal();
    if (!path.is_absolute()) continue;
    picks_.push_back({path, spec.save ? FsAccess::Write : FsAccess::Read, false});
    if (spec.directory) picks_.push_back({path, FsAccess::Read, true});
  }
}

std::expected<FsPlace, std::string> FsScope::place(const std::string& written, FsAccess access) const {
  if (auto plain = base::check_path_input(written, "File"); !plain)
    return std::unexpected(std::move(plain.error()));
  const fs::path path = written;
  const fs::path normal = path.lexically_normal();
  const auto inside = [&](const fs::path& folder) {
    // The folders themselves may be reached through links (a download folder on another disk).
    return context::fs_path_below(normal, folder) &&
           context::fs_path_below(resolved_or_itself(path), resolved_or_itself(folder));
  };
  const auto beneath = [&](const fs::path& folder) -> std::optional<FsPlace> {
    FsPlace place{path, folder, {}, false};
    for (const auto& part : normal.lexically_relative(folder.lexically_normal())) {
      if (part.empty() || part == ".") continue;
      if (part == "..") return std::nullopt;
      place.below.push_back(part.string());
    }
    if (place.below.empty()) return std::nullopt;
    return place;
  };
  std::optional<FsPlace> found;
  if (path.is_absolute()) {
    std::lock_guard lock(mutex_);
    for (const auto& folder : folders_)
      if (!found && inside(folder)) found = beneath(folder);
    for (const auto& pick : picks_) {
      if (found) break;
      if (access == FsAccess::Write && pick.access != FsAccess::Write) continue;
      if (pick.below) {
        if (inside(pick.path)) found = beneath(pick.path);
      } else if (normal == pick.path) {
        // The very file the user named, as named: where its links lead is what the user chose.
        found = normal.has_filename()
                    ? FsPlace{path, normal.parent_path(), {normal.filename().string()}, true}
                    : FsPlace{path, normal, {"."}, true};
      }
    }
  }
  if (!found)
    return std::unexpected(
        fmt::format("forbidden path: {}, maybe it is not allowed on the scope", path.string()));
  return std::move(*found);
}

std::expected<fs::path, std::string> FsScope::check(const std::string& written, FsAccess access) const {
  auto placed = place(written, access);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return std::move(placed->written);
}

std::expected<uint64_t, std::string> FsLineReaders::open(const nlohmann::json& args, const FsScope& scope) {
  auto place = scoped_place(args, scope, FsAccess::Read);
  if (!place) return std::unexpected(place.error());
  auto fd = open_for_reading(*place);
  if (!fd) {
    if (fd.error() < 0) return std::unexpected(not_regular_refusal(place->written, fd.error()));
    if (fd.error() == ELOOP) return std::unexpected(fs_link_refusal(place->written));
    return std::unexpected(fmt::format("failed to open {}", place->written.string()));
  }
  std::FILE* file = ::fdopen(fd->get(), "rb");
  if (file == nullptr) return std::unexpected(fmt::format("failed to open {}", place->written.string()));
  fd->release();
  std::lock_guard lock(mutex_);
  const uint64_t rid = next_rid_++;
  readers_.emplace(rid, std::shared_ptr<std::FILE>(file, [](std::FILE* f) { std::fclose(f); }));
  return rid;
}

std::expected<std::string, std::string> FsLineReaders::next(const nlohmann::json& args) {
  const auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned()) return std::unexpected("missing rid");
  const uint64_t rid = it->get<uint64_t>();
  std::shared_ptr<std::FILE> in;
  {
    std::lock_guard lock(mutex_);
    const auto found = readers_.find(rid);
    if (found == readers_.end()) return std::unexpected(fmt::format("no open line reader with id {}", rid));
    in = found->second;
  }
  char* buffer = nullptr;
  std::size_t capacity = 0;
  const ssize_t length = ::getline(&buffer, &capacity, in.get());
  std::string line = length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
  std::free(buffer);
  if (length < 0) {
    const bool failed = std::ferror(in.get()) != 0;
    close(rid);
    if (failed) return std::unexpected("failed to read the next line");
    return R"({"line":null,"done":true})";
  }
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!base::is_valid_utf8(line)) {
    close(rid);
    return std::unexpected("the line is not UTF-8 text");
  }
  return nlohmann::ordered_json{{"line", line}, {"done", false}}.dump();
}

bool FsLineReaders::close(uint64_t rid) {
  std::lock_guard lock(mutex_);
  return readers_.erase(rid) > 0;
}

std::size_t FsLineReaders::open_count() const {
  std::lock_guard lock(mutex_);
  return readers_.size();
}

bool serves_fs_command(std::string_view command) {
  return std::find(kServed.begin(), kServed.end(), command) != kServed.end();
}

std::string fs_link_refusal(const fs::path& path) {
  return fmt::format("refused {}: a link stands on the way, and links are not followed here", path.string());
}

std::expected<std::string, std::string> run_fs_command(std::string_view command, const nlohmann::json& args,
                                                       const FsScope& scope) {
  auto place = scoped_place(args, scope, writes(command) ? FsAccess::Write : FsAccess::Read);
  if (!place) return std::unexpected(place.error());
  return run_fs_command_at(command, args, *place);
}

std::expected<std::string, std::string> run_fs_command_at(std::string_view command,
                                                          const nlohmann::json& args, const FsPlace& place) {
  const fs::path& path = place.written;
  const std::string& name = place.below.back();
  // The kernel's refusal in the command's words; a link in the way says so.
  const auto refused = [&](int error, std::string text) {
    if (error < 0) return std::unexpected(not_regular_refusal(path, error));
    return std::unexpected(error == ELOOP ? fs_link_refusal(path) : std::move(text));
  };
  const auto access_failure = [&](int error) { return refused(error, failure(path, os_error(error))); };
  const bool recursive = args.value("options", nlohmann::json::object()).value("recursive", false);
  if (command == "exists") {
    auto dir = open_parent(place);
    if (!dir) {
      if (dir.error() == ELOOP) return access_failure(ELOOP);
      return "false";
    }
    struct stat st {};
    return ::fstatat(dir->get(), name.c_str(), &st, stat_flags(place)) == 0 ? "true" : "false";
  }
  if (command == "mkdir") {
    auto dir = open_parent(place, recursive);
    if (!dir) return access_failure(dir.error());
    if (::mkdirat(dir->get(), name.c_str(), 0777) != 0) {
      const int error = errno;
      struct stat st {};
      // A folder already there is made, as far as the page is concerned; a link there is not one.
      const bool there = error == EEXIST && ::fstatat(dir->get(), name.c_str(), &st, stat_flags(place)) == 0;
      if (!there || !S_ISDIR(st.st_mode)) return access_failure(there && S_ISLNK(st.st_mode) ? ELOOP : error);
    }
    return "null";
  }
  if (command == "remove") {
    auto dir = open_parent(place);
    if (!dir) {
      // Nothing there is nothing to remove.
      if (dir.error() == ENOENT) return "null";
      return access_failure(dir.error());
    }
    int error = 0;
    if (recursive) {
      error = remove_tree(dir->get(), name);
    } else if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
      error = errno == EISDIR && ::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    }
    if (error != 0 && error != ENOENT) return access_failure(error);
    return "null";
  }
  if (command == "create" || command == "write_text_file") {
    const auto contents = args.find("contents");
    if (command == "write_text_file" && (contents == args.end() || !contents->is_string()))
      return std::unexpected("missing contents");
    const std::string_view bytes =
        command == "write_text_file" ? std::string_view(contents->get_ref<const std::string&>()) : "";
    if (const int error = write_file(place, bytes); error != 0)
      return refused(error, fmt::format("failed to write {}", path.string()));
    return "null";
  }
  if (command == "read_file" || command == "read_text_file") {
    auto fd = open_for_reading(place);
    if (!fd) return refused(fd.error(), fmt::format("failed to open {}", path.string()));
    auto content = read_all(fd->get());
    if (!content) return std::unexpected(fmt::format("failed to read {}", path.string()));
    if (command == "read_file") {
      auto bytes = nlohmann::json::array();
      for (unsigned char c : *content) bytes.push_back(c);
      return bytes.dump();
    }
    if (!base::is_valid_utf8(*content))
      return std::unexpected(fmt::format("{} is not UTF-8 text", path.string()));
    return nlohmann::json(*content).dump();
  }
  if (command == "read_dir") {
    auto fd = open_last(place, O_RDONLY | O_DIRECTORY);
    if (!fd) return access_failure(fd.error());
    DIR* listing = ::fdopendir(fd->get());
    if (listing == nullptr) return access_failure(errno);
    fd->release();
    auto entries = nlohmann::json::array();
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view n = entry->d_name;
      if (n == "." || n == "..") continue;
      // What an entry names is told, never opened.
      struct stat target {
      }, itself{};
      const bool named = ::fstatat(::dirfd(listing), entry->d_name, &target, 0) == 0;
      const bool held = ::fstatat(::dirfd(listing), entry->d_name, &itself, AT_SYMLINK_NOFOLLOW) == 0;
      entries.push_back({{"name", std::string(n)},
                         {"isDirectory", named && S_ISDIR(target.st_mode)},
                         {"isFile", named && S_ISREG(target.st_mode)},
                         {"isSymlink", held && S_ISLNK(itself.st_mode)}});
      errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) return access_failure(error);
    return entries.dump();
  }
  if (command == "stat") {
    auto dir = open_parent(place);
    if (!dir) return access_failure(dir.error());
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return access_failure(errno);
    const bool file = S_ISREG(st.st_mode);
    return nlohmann::json{{"isFile", file},
                          {"isDirectory", S_ISDIR(st.st_mode)},
                          {"isSymlink", S_ISLNK(st.st_mode)},
                          {"size", file ? static_cast<uint64_t>(st.st_size) : 0}}
        .dump();
  }
  return std::unexpected(fmt::format("unknown fs command {}", command));
}

}  // namespace corvane::shell
