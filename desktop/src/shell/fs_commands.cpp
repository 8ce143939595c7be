// The shell's file-system commands, confined to the home folder and the data directory.
#include "shell/fs_commands.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <iterator>

#include "base/path_input.h"
#include "base/unicode.h"
#include "context/permissions.h"

namespace corvane::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kServed = {"create",   "exists",    "mkdir",
                                                     "read_dir", "read_file", "read_text_file",
                                                     "remove",   "stat",      "write_text_file"};

std::string failure(const fs::path& path, const std::error_code& ec) {
  return fmt::format("failed to access {}: {}", path.string(), ec.message());
}

std::expected<fs::path, std::string> scoped_path(const nlohmann::json& args, const FsRoots& roots) {
  const auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return std::unexpected("missing path");
  return fs_scoped_path(it->get<std::string>(), roots);
}

}  // namespace

std::expected<fs::path, std::string> fs_scoped_path(const std::string& written, const FsRoots& roots) {
  if (auto plain = base::check_path_input(written, "File"); !plain)
    return std::unexpected(std::move(plain.error()));
  const fs::path path = written;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  const auto allowed = [&](const fs::path& p) {
    return context::fs_path_allowed(p, roots.home, roots.data_dir);
  };
  // The roots themselves may be reached through links (a home folder on another disk).
  const auto resolved_root = [&](const fs::path& root) {
    std::error_code e;
    auto r = fs::weakly_canonical(root, e);
    return e ? root : r;
  };
  const bool resolved_ok =
      !ec && (context::fs_path_allowed(resolved, resolved_root(roots.home), resolved_root(roots.data_dir)));
  if (!allowed(path) || !resolved_ok)
    return std::unexpected(
        fmt::format("forbidden path: {}, maybe it is not allowed on the scope", path.string()));
  return path;
}

std::expected<uint64_t, std::string> FsLineReaders::open(const nlohmann::json& args, const FsRoots& roots) {
  auto path = scoped_path(args, roots);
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
                                                       const FsRoots& roots) {
  auto path = scoped_path(args, roots);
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
