// Whether a global command ("/usr/local/bin/corvane-mcp") may point at this application's bridge program, and
// what is at that path now.

#include "mcp/command_status.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/unicode.h"
#include "mcp/socket.h"

namespace corvane::mcp {

namespace fs = std::filesystem;

McpCommandInfo McpCommandInfo::make(McpCommandState state, std::optional<std::string> resolved,
                                    std::optional<std::string> expected) {
  const bool can_install = state == McpCommandState::Installed || state == McpCommandState::Missing ||
                           state == McpCommandState::OtherInstall;
  return McpCommandInfo{state, std::move(resolved), std::move(expected), can_install};
}

bool ends_with_bundle_suffix(const fs::path& path) {
  static const std::vector<std::string> kSuffix = {"Corvane.app", "Contents", "MacOS", "corvane-mcp"};
  const auto parts = path_components(path);
  return parts.size() >= kSuffix.size() && std::equal(kSuffix.rbegin(), kSuffix.rend(), parts.rbegin());
}

bool beside_its_program(const fs::path& helper) {
  if (!helper.is_absolute() || helper.filename() != "corvane-mcp") return false;
  std::error_code ec;
  return fs::is_regular_file(helper.parent_path() / "corvane", ec);
}

bool another_install(const fs::path& target) {
  return ends_with_bundle_suffix(target) || beside_its_program(target);
}

bool registrable_location(const fs::path& helper) {
  const auto parts = path_components(helper);
  // Whole components only: "/VolumesX" does not count.
  const bool mounted = parts.size() >= 2 && parts[0] == "/" && parts[1] == "Volumes";
  const bool translocated = std::find(parts.begin(), parts.end(), "AppTranslocation") != parts.end();
  // Here an installed program is its folder with the bridge beside it; no bundle encloses them.
  const bool installed = helper.is_absolute() && helper.filename() == "corvane-mcp";
  return installed && !mounted && !translocated;
}

std::expected<fs::path, McpCommandState> registrable_helper(const platform::BridgeLocation& where) {
  const auto helper = helper_next_to(where.executable_path());
  if (!helper) return std::unexpected(McpCommandState::HelperMissing);
  if (where.development_build()) return std::unexpected(McpCommandState::DevelopmentBuild);
  if (registrable_location(*helper)) return *helper;
  return std::unexpected(McpCommandState::AppNotInstalled);
}

McpCommandInfo command_status(const platform::BridgeLocation& where) {
  const auto helper = registrable_helper(where);
  if (!helper) return McpCommandInfo::make(helper.error());
  const std::string expected = base::to_utf8_lossy(helper->native());
  const fs::path command = where.global_command_path();
  std::error_code ec;
  const fs::path target = fs::read_symlink(command, ec);
  if (!ec) {
    // The target as written in the link, never resolved: a relative one is not this program.
    const McpCommandState state = same_components(target, *helper) ? McpCommandState::Installed
                                  : another_install(target)        ? McpCommandState::OtherInstall
                                                                   : McpCommandState::Foreign;
    return McpCommandInfo::make(state, base::to_utf8_lossy(target.native()), expected);
  }
  if (!fs::exists(fs::symlink_status(command, ec)) || ec)
    return McpCommandInfo::make(McpCommandState::Missing, {}, expected);
  return McpCommandInfo::make(McpCommandState::Foreign, base::to_utf8_lossy(command.native()), expected);
}

McpCommandInfo get_mcp_command_status() {
  return command_status(*platform::linux_bridge_location());
}

}  // namespace corvane::mcp
