// Where the MCP bridge program and its global command live on this platform.

#include "platform/bridge_location.h"

#include <system_error>

namespace corvane::platform {

namespace {

class LinuxBridgeLocation final : public BridgeLocation {
 public:
  std::optional<std::filesystem::path> executable_path() const override {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
  }

  // Both programs are built into one folder of the build tree, below its CMakeCache.txt.
  bool development_build() const override {
    const auto exe = executable_path();
    if (!exe) return false;
    std::error_code ec;
    for (auto dir = exe->parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return true;
      if (dir == dir.root_path()) break;
    }
    return false;
  }

  std::filesystem::path global_command_path() const override { return "/usr/local/bin/corvane-mcp"; }
};

}  // namespace

std::unique_ptr<BridgeLocation> linux_bridge_location() {
  return std::make_unique<LinuxBridgeLocation>();
}

}  // namespace corvane::platform
