#pragma once
// Installing a verified update on Linux: the update file is a tar archive of the program's installed
// files, unpacked into a staging folder and each of its files renamed over its counterpart. Only the
// update's own files are replaced: the install location (the program's folder) may hold other
// programs. Where that location is not ours to write, the copy into place runs as root through pkexec.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "updater/release.h"

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::updater {

class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // Blocking.
  virtual std::expected<void, InstallError> install(std::span<const std::uint8_t> bytes) = 0;
};

// Runs a program as the administrator after asking the user; a refused or cancelled prompt is
// `AuthenticationCancelled`.
class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  virtual std::expected<void, InstallError> run(const std::vector<std::string>& argv) = 0;
};

// pkexec with the argument vector as it is: no shell parses our arguments.
class PkexecRunner final : public PrivilegedRunner {
 public:
  explicit PkexecRunner(std::shared_ptr<platform::CommandRunner> commands) : commands_(std::move(commands)) {}
  std::expected<void, InstallError> run(const std::vector<std::string>& argv) override;

 private:
  std::shared_ptr<platform::CommandRunner> commands_;
};

// Unpacks a tar archive into `into`, refusing absolute names, "..", links that lead out of it,
// hard links and special files. The error names the entry.
std::expected<void, std::string> unpack_archive(std::span<const std::uint8_t> archive,
                                                const std::filesystem::path& into);

class ArchiveInstaller final : public UpdateInstaller {
 public:
  using WritableProbe = std::function<bool(const std::filesystem::path& folder)>;
  // `writable` tells whether the folder holding the install location is ours to write; access(2)
  // unless a test says otherwise.
  ArchiveInstaller(std::filesystem::path install_dir, std::shared_ptr<PrivilegedRunner> privileged,
                   WritableProbe writable = {});
  std::expected<void, InstallError> install(std::span<const std::uint8_t> bytes) override;

 private:
  std::filesystem::path install_dir_;
  std::shared_ptr<PrivilegedRunner> privileged_;
  WritableProbe writable_;
};

// The script the privileged form runs:
// `sh -c <script> sh <staged folder> <install location> <file inside both>...`.
extern const char* const kPrivilegedInstallScript;

}  // namespace corvane::updater
