#include "updater/installer.h"

#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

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

const char* const kPrivilegedInstallScript =
    "set -e\n"
    "new=\"$2.corvane-new\"; old=\"$2.corvane-old\"\n"
    "rm -rf -- \"$new\" \"$old\"\n"
    "cp -R -- \"$1\" \"$new\"\n"
    "if [ -e \"$2\" ]; then mv -- \"$2\" \"$old\"; fi\n"
    "mv -- \"$new\" \"$2\"\n"
    "rm -rf -- \"$old\"\n";

std::expected<void, InstallError> PkexecRunner::run(const std::vector<std::string>& argv) {
  platform::CommandLine line{
      "pkexec", argv, std::chrono::seconds(base::kUpdaterLimits.privileged_install_time_limit_seconds)};
  auto result = commands_->run(line);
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

std::expected<void, InstallError> ArchiveInstaller::install(std::span<const std::uint8_t> bytes) {
  auto parent = install_dir_.parent_path();
  auto name = install_dir_.filename().string();
  std::error_code ec;
  if (writable_(parent)) {
    auto staging = make_temp_dir(parent, "." + name + ".update-");
    if (!staging)
      return std::unexpected(failed(fmt::format("cannot make a staging folder in {}", parent.string())));
    auto unpacked = unpack_archive(bytes, *staging);
    if (!unpacked) {
      fs::remove_all(*staging, ec);
      return std::unexpected(failed(unpacked.error()));
    }
    fs::path old = parent / ("." + name + ".old");
    fs::remove_all(old, ec);
    bool had_old = fs::exists(install_dir_);
    if (had_old) {
      fs::rename(install_dir_, old, ec);
      if (ec) {
        fs::remove_all(*staging, ec);
        return std::unexpected(
            failed(fmt::format("cannot move the installed files aside: {}", ec.message())));
      }
    }
    fs::rename(*staging, install_dir_, ec);
    if (ec) {
      auto message = ec.message();
      if (had_old) fs::rename(old, install_dir_, ec);
      fs::remove_all(*staging, ec);
      return std::unexpected(failed(fmt::format("cannot move the update into place: {}", message)));
    }
    fs::remove_all(old, ec);
    return {};
  }
  // Not ours to write: unpack and check as ourselves, and only the copy into place runs as root.
  auto staging = make_temp_dir(fs::temp_directory_path(), "corvane-update-");
  if (!staging) return std::unexpected(failed("cannot make a staging folder"));
  auto unpacked = unpack_archive(bytes, *staging);
  if (!unpacked) {
    fs::remove_all(*staging, ec);
    return std::unexpected(failed(unpacked.error()));
  }
  std::vector<std::string> argv{
      "/bin/sh", "-c", kPrivilegedInstallScript, "sh", staging->string(), install_dir_.string()};
  auto ran = privileged_->run(argv);
  fs::remove_all(*staging, ec);
  return ran;
}

}  // namespace corvane::updater
