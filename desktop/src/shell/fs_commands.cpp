// The shell's file-system commands, confined to the picked files, the downloads and the exports.
#include "shell/fs_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "base/path_input.h"
#include "base/unicode.h"
#include "context/permissions.h"
#include "shell/shell.h"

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

std::expected<fs::path, std::string> scoped_path(const nlohmann::json& args, const FsScope& scope,
                                                 FsAccess access) {
  const auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return std::unexpected("missing path");
  return scope.check(it->get<std::string>(), access);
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

std::expected<fs::path, std::string> FsScope::check(const std::string& written, FsAccess access) const {
  if (auto plain = base::check_path_input(written, "File"); !plain)
    return std::unexpected(std::move(plain.error()));
  const fs::path path = written;
  const fs::path normal = path.lexically_normal();
  const auto inside = [&](const fs::path& folder) {
    // The folders themselves may be reached through links (a download folder on another disk).
    return context::fs_path_below(normal, folder) &&
           context::fs_path_below(resolved_or_itself(path), resolved_or_itself(folder));
  };
  std::lock_guard lock(mutex_);
  const bool admitted =
      path.is_absolute() && (std::any_of(folders_.begin(), folders_.end(), inside) ||
                             std::any_of(picks_.begin(), picks_.end(), [&](const Pick& pick) {
                               if (access == FsAccess::Write && pick.access != FsAccess::Write) return false;
                               // The very file the user named, as named: where its links lead is what the
                               // user chose.
                               return pick.below ? inside(pick.path) : normal == pick.path;
                             }));
  if (!admitted)
    return std::unexpected(
        fmt::format("forbidden path: {}, maybe it is not allowed on the scope", path.string()));
  return path;
}

std::expected<uint64_t, std::string> FsLineReaders::open(const nlohmann::json& args, const FsScope& scope) {
  auto path = scoped_path(args, scope, FsAccess::Read);
  if (!path) return std::unexpected(path.error());
  auto in = std::make_shared<std::ifstream>(*path, std::ios::binary);
  std::error_code ec;
  if (!*in || fs::is_directory(*path, ec))
    return std::unexpected(fmt::format("failed to open {}", path->string()));
  std::lock_guard lock(mutex_);
  const uint64_t rid = next_rid_++;
  readers_.emplace(rid, std::move(in));
  return rid;
}

std::expected<std::string, std::string> FsLineReaders::next(const nlohmann::json& args) {
  const auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned()) return std::unexpected("missing rid");
  const uint64_t rid = it->get<uint64_t>();
  std::shared_ptr<std::ifstream> in;
  {
    std::lock_guard lock(mutex_);
    const auto found = readers_.find(rid);
    if (found == readers_.end()) return std::unexpected(fmt::format("no open line reader with id {}", rid));
    in = found->second;
  }
  std::string line;
  if (!std::getline(*in, line)) {
    const bool failed = in->bad();
    close(rid);
    if (failed) return std::unexpected("failed to read the next line");
    return R"({"line":null,"done":true})";
  }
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

std::expected<std::string, std::string> run_fs_command(std::string_view command, const nlohmann::json& args,
                                                       const FsScope& scope) {
  auto path = scoped_path(args, scope, writes(command) ? FsAccess::Write : FsAccess::Read);
  if (!path) return std::unexpected(path.error());
  const bool recursive = args.value("options", nlohmann::json::object()).value("recursive", false);
  std::error_code ec;
  if (command == "exists") return fs::exists(*path, ec) ? "true" : "false";
  if (command == "mkdir") {
    recursive ? fs::create_directories(*path, ec) : fs::create_directory(*path, ec);
    if (ec) return std::unexpected(failure(*path, ec));
    return "null";
  }
  if (command == "remove") {
    recursive ? static_cast<void>(fs::remove_all(*path, ec)) : static_cast<void>(fs::remove(*path, ec));
    if (ec) return std::unexpected(failure(*path, ec));
    return "null";
  }
  if (command == "create" || command == "write_text_file") {
    const auto contents = args.find("contents");
    if (command == "write_text_file" && (contents == args.end() || !contents->is_string()))
      return std::unexpected("missing contents");
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    if (command == "write_text_file") out << contents->get_ref<const std::string&>();
    out.close();
    if (!out) return std::unexpected(fmt::format("failed to write {}", path->string()));
    return "null";
  }
  if (command == "read_file" || command == "read_text_file") {
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("failed to open {}", path->string()));
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (command == "read_file") {
      auto bytes = nlohmann::json::array();
      for (unsigned char c : content) bytes.push_back(c);
      return bytes.dump();
    }
    if (!base::is_valid_utf8(content))
      return std::unexpected(fmt::format("{} is not UTF-8 text", path->string()));
    return nlohmann::json(content).dump();
  }
  if (command == "read_dir") {
    auto entries = nlohmann::json::array();
    for (auto it = fs::directory_iterator(*path, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::error_code e;
      entries.push_back({{"name", it->path().filename().string()},
                         {"isDirectory", it->is_directory(e)},
                         {"isFile", it->is_regular_file(e)},
                         {"isSymlink", it->is_symlink(e)}});
    }
    if (ec) return std::unexpected(failure(*path, ec));
    return entries.dump();
  }
  if (command == "stat") {
    const auto status = fs::symlink_status(*path, ec);
    if (ec) return std::unexpected(failure(*path, ec));
    const bool file = fs::is_regular_file(status);
    return nlohmann::json{{"isFile", file},
                          {"isDirectory", fs::is_directory(status)},
                          {"isSymlink", fs::is_symlink(status)},
                          {"size", file ? fs::file_size(*path, ec) : 0}}
        .dump();
  }
  return std::unexpected(fmt::format("unknown fs command {}", command));
}

}  // namespace corvane::shell
