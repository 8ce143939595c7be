#include "updater/installer.h"

#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/limits.h"
#include "platform/command_runner.h"

namespace corvane::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;

std::string field(const std::uint8_t* header, std::size_t offset, std::size_t length) {
  const char* p = reinterpret_cast<const char*>(header + offset);
  return std::string(p, strnlen(p, length));
}

std::optional<std::uint64_t> octal(const std::uint8_t* header, std::size_t offset, std::size_t length) {
  std::uint64_t value = 0;
  bool any = false;
  for (std::size_t i = 0; i < length; ++i) {
    char c = static_cast<char>(header[offset + i]);
    if (c == ' ' && !any) continue;
    if (c == '\0' || c == ' ') break;
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  return any ? std::optional(value) : std::nullopt;
}

// The entry's name as a path inside the archive's root, or none when it would leave it.
std::optional<fs::path> inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

// A link's target, taken from the link's folder, must stay inside the root.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  for (const auto& part : link.parent_path()) {
    if (!part.empty()) ++depth;
  }
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

bool is_zero_block(const std::uint8_t* block) {
  for (std::size_t i = 0; i < kBlock; ++i)
    if (block[i] != 0) return false;
  return true;
}

}  // namespace

std::expected<void, std::string> unpack_archive(std::span<const std::uint8_t> archive, const fs::path& into) {
  std::size_t pos = 0;
  std::size_t entries = 0;
  while (pos + kBlock <= archive.size()) {
    const auto* header = archive.data() + pos;
    if (is_zero_block(header)) break;
    auto name = field(header, 0, 100);
    auto prefix = field(header, 345, 155);
    if (std::memcmp(header + 257, "ustar", 5) == 0 && !prefix.empty()) name = prefix + "/" + name;
    auto size = octal(header, 124, 12);
    if (!size) return std::unexpected(fmt::format("the entry \"{}\" has no readable size", name));
    char type = static_cast<char>(header[156]);
    pos += kBlock;
    if (*size > archive.size() - pos)
      return std::unexpected(fmt::format("the entry \"{}\" is cut short", name));
    const auto* data = archive.data() + pos;
    pos += (*size + kBlock - 1) / kBlock * kBlock;
    auto path = inside(name);
    if (!path)
      return std::unexpected(fmt::format("the entry \"{}\" leads outside the install location", name));
    if (path->empty()) continue;  // "./"
    auto target = into / *path;
    std::error_code ec;
    auto mode = octal(header, 100, 8).value_or(0644) & 0777;
    if (type == '0' || type == '\0') {
      fs::create_directories(target.parent_path(), ec);
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(*size));
      out.close();
      if (!out) return std::unexpected(fmt::format("cannot write \"{}\"", name));
      fs::permissions(target, static_cast<fs::perms>(mode), ec);
    } else if (type == '5') {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(fmt::format("cannot make the folder \"{}\": {}", name, ec.message()));
    } else if (type == '2') {
      auto link_target = field(header, 157, 100);
      if (!link_stays_inside(*path, link_target))
        return std::unexpected(fmt::format("the link \"{}\" leads outside the install location", name));
      fs::create_directories(target.parent_path(), ec);
      fs::create_symlink(link_target, target, ec);
      if (ec) return std::unexpected(fmt::format("cannot make the link \"{}\": {}", name, ec.message()));
    } else {
      return std::unexpected(fmt::format("the entry \"{}\" is of a kind an update does not hold", name));
    }
    ++entries;
  }
  if (entries == 0) return std::unexpected(std::string("the update holds no files"));
  return {};
}

// Each file of the update is first copied beside its target as "<name>.corvane-new"; only when every
// copy stands are they renamed over their targets, so a failed copy leaves the install as it was.
// Nothing but the update's own files is touched: the install location may be a folder such as
// ~/.local/bin that holds other programs. `mv -T` never moves a file into a folder of that name.
const char* const kPrivilegedInstallScript =
    "set -e\n"
    "src=$1; dst=$2; shift 2\n"
    "for f in \"$@\"; do rm -f -- \"$dst/$f.corvane-new\"; done\n"
    "for f in \"$@\"; do\n"
    "  mkdir -p -- \"$(dirname -- \"$dst/$f\")\"\n"
    "  if ! cp -P -p -- \"$src/$f\" \"$dst/$f.corvane-new\"; then\n"
    "    for g in \"$@\"; do rm -f -- \"$dst/$g.corvane-new\"; done\n"
    "    exit 1\n"
    "  fi\n"
    "done\n"
    "for f in \"$@\"; do mv -f -T -- \"$dst/$f.corvane-new\" \"$dst/$f\"; done\n";

std::expected<void, InstallError> PkexecRunner::run(const std::vector<std::string>& argv) {
  platform::CommandLine line{
      "pkexec", argv, std::chrono::seconds(base::kUpdaterLimits.privileged_install_time_limit_seconds)};
  auto result = commands_->run_output(line);
  if (!result) return std::unexpected(InstallError{InstallError::Kind::Failed, result.error().text()});
  // pkexec: 126 when the prompt was dismissed, 127 when authorization failed.
  if (!result->status.signaled && (result->status.code == 126 || result->status.code == 127))
    return std::unexpected(
        InstallError{InstallError::Kind::AuthenticationCancelled, "Authentication failed or was cancelled"});
  if (!result->success()) {
    auto err = platform::trimmed_stderr(*result);
    return std::unexpected(InstallError{
        InstallError::Kind::Failed, err.empty() ? "the installer ended with " + result->status.text() : err});
  }
  return {};
}

ArchiveInstaller::ArchiveInstaller(fs::path install_dir, std::shared_ptr<PrivilegedRunner> privileged,
                                   WritableProbe writable)
    : install_dir_(std::move(install_dir)),
      privileged_(std::move(privileged)),
      writable_(std::move(writable)) {
  if (!writable_) writable_ = [](const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; };
}

namespace {

std::optional<fs::path> make_temp_dir(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return fs::path(pattern);
}

InstallError failed(std::string text) {
  return InstallError{InstallError::Kind::Failed, std::move(text)};
}

}  // namespace

namespace {

// The files and links of an unpacked update, as paths inside it, in name order.
std::vector<fs::path> staged_files(const fs::path& staging) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(staging, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) files.push_back(fs::relative(it->path(), staging, ec));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A file of the update may not land where a folder stands (nor the other way round): that would
// replace something that is not the program's own.
std::optional<std::string> clash(const std::vector<fs::path>& files, const fs::path& dst) {
  std::error_code ec;
  for (const auto& f : files) {
    auto target = fs::symlink_status(dst / f, ec);
    if (fs::is_directory(target))
      return fmt::format("\"{}\" is a folder in the install location", f.string());
    for (auto up = f.parent_path(); !up.empty(); up = up.parent_path()) {
      auto there = fs::symlink_status(dst / up, ec);
      if (fs::exists(there) && !fs::is_directory(there))
        return fmt::format("\"{}\" is not a folder in the install location", up.string());
    }
  }
  return std::nullopt;
}

// Unpacks the update into the staging folder and answers its files, checked against the install
// location; on failure the staging folder is gone.
std::expected<std::vector<fs::path>, InstallError> unpack_checked(std::span<const std::uint8_t> bytes,
                                                                  const fs::path& staging,
                                                                  const fs::path& install_dir) {
  std::error_code ec;
  auto unpacked = unpack_archive(bytes, staging);
  if (!unpacked) {
    fs::remove_all(staging, ec);
    return std::unexpected(failed(unpacked.error()));
  }
  auto files = staged_files(staging);
  if (auto why = clash(files, install_dir)) {
    fs::remove_all(staging, ec);
    return std::unexpected(failed(*why));
  }
  return files;
}

}  // namespace

std::expected<void, InstallError> ArchiveInstaller::install(std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  // The files go where they were staged only by rename, so the staging folder lies in the same
  // file system: inside the install location when it exists, beside it otherwise.
  bool dir_exists = fs::is_directory(install_dir_, ec);
  auto stage_parent = dir_exists ? install_dir_ : install_dir_.parent_path();
  if (writable_(stage_parent)) {
    auto staging = make_temp_dir(stage_parent, ".corvane-update-");
    if (!staging)
      return std::unexpected(
          failed(fmt::format("cannot make a staging folder in {}", stage_parent.string())));
    auto checked = unpack_checked(bytes, *staging, install_dir_);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const auto& files = *checked;
    // The old files are set aside, not deleted, until every new one is in place: a failed move
    // puts them all back.
    struct Moved {
      fs::path target, old;
      bool had_old;
    };
    std::vector<Moved> moved;
    auto undo = [&] {
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code e;
        if (it->had_old)
          fs::rename(it->old, it->target, e);
        else
          fs::remove(it->target, e);
      }
      fs::remove_all(*staging, ec);
    };
    for (const auto& f : files) {
      auto target = install_dir_ / f;
      fs::create_directories(target.parent_path(), ec);
      if (ec) {
        auto message = ec.message();
        undo();
        return std::unexpected(
            failed(fmt::format("cannot make the folder of \"{}\": {}", f.string(), message)));
      }
      Moved m{target, target.parent_path() / fmt::format(".{}.corvane-old", target.filename().string()),
              false};
      m.had_old = fs::exists(fs::symlink_status(target, ec));
      if (m.had_old) {
        fs::remove(m.old, ec);
        fs::rename(target, m.old, ec);
        if (ec) {
          auto message = ec.message();
          undo();
          return std::unexpected(failed(fmt::format("cannot move \"{}\" aside: {}", f.string(), message)));
        }
      }
      fs::rename(*staging / f, target, ec);
      if (ec) {
        auto message = ec.message();
        if (m.had_old) fs::rename(m.old, target, ec);
        undo();
        return std::unexpected(failed(fmt::format("cannot move the update into place: {}", message)));
      }
      moved.push_back(std::move(m));
    }
    for (const auto& m : moved)
      if (m.had_old) fs::remove(m.old, ec);
    fs::remove_all(*staging, ec);
    return {};
  }
  // Not ours to write: unpack and check as ourselves, and only the copy into place runs as root.
  auto staging = make_temp_dir(fs::temp_directory_path(), "corvane-update-");
  if (!staging) return std::unexpected(failed("cannot make a staging folder"));
  auto checked = unpack_checked(bytes, *staging, install_dir_);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto& files = *checked;
  std::vector<std::string> argv{
      "/bin/sh", "-c", kPrivilegedInstallScript, "sh", staging->string(), install_dir_.string()};
  for (const auto& f : files) argv.push_back(f.string());
  auto ran = privileged_->run(argv);
  fs::remove_all(*staging, ec);
  return ran;
}

}  // namespace corvane::updater
