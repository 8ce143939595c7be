#pragma once
// Where the MCP bridge program and its global command live on this platform. The command status
// reads it to decide whether a global command may point at this application's bridge program.

#include <filesystem>
#include <memory>
#include <optional>

namespace corvane::platform {

class BridgeLocation {
 public:
  virtual ~BridgeLocation() = default;
  // The running program's own path as the operating system reports it; nothing when unknown.
  virtual std::optional<std::filesystem::path> executable_path() const = 0;
  // Whether the program runs from the tree it was built in, which no global command may point into.
  virtual bool development_build() const = 0;
  // The global command's path.
  virtual std::filesystem::path global_command_path() const = 0;
};

// /proc/self/exe; a development build when a CMakeCache.txt lies in the program's folder or above.
std::unique_ptr<BridgeLocation> linux_bridge_location();

// Injected paths, for tests.
class FakeBridgeLocation final : public BridgeLocation {
 public:
  std::optional<std::filesystem::path> executable;
  bool development = false;
  std::filesystem::path global_command = "/usr/local/bin/corvane-mcp";

  std::optional<std::filesystem::path> executable_path() const override { return executable; }
  bool development_build() const override { return development; }
  std::filesystem::path global_command_path() const override { return global_command; }
};

}  // namespace corvane::platform
