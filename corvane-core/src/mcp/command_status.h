#pragma once
// Whether a global command ("/usr/local/bin/corvane-mcp") may point at this application's bridge
// program, and what is at that path now; the answer of `get_mcp_command_status`. Every file-system
// failure is folded into a state, so nothing here fails.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/json_form.h"
#include "platform/bridge_location.h"

namespace corvane::mcp {

enum class McpCommandState : uint8_t {
  Installed,           // the global command links to this application's bridge program
  Missing,             // nothing is at the global command path
  OtherInstall,        // it links to the bridge program of another copy of the bundle
  Foreign,             // something else is there
  DevelopmentBuild,    // the application runs from its build tree
  AppNotInstalled,     // the application does not run from an installed bundle
  HelperMissing,       // no bridge program lies next to the executable
  UnsupportedPlatform  // the platform has no global command of this kind
};

}  // namespace corvane::mcp

template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::McpCommandState> {
  static constexpr std::string_view kName = "McpCommandState";
  static constexpr std::array<std::string_view, 8> kSpellings = {
      "installed",        "missing",         "otherInstall",  "foreign",
      "developmentBuild", "appNotInstalled", "helperMissing", "unsupportedPlatform"};
};

namespace corvane::mcp {

struct McpCommandInfo {
  McpCommandState state = McpCommandState::Missing;
  std::optional<std::string> resolved_path;  // what the global command path leads to
  std::optional<std::string> expected_path;  // this application's bridge program
  bool can_install = false;                  // installed, missing or other install

  static McpCommandInfo make(McpCommandState state, std::optional<std::string> resolved = std::nullopt,
                             std::optional<std::string> expected = std::nullopt);

  static constexpr std::string_view kName = "McpCommandInfo";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"state"}, self.state);
    visit(Field{"canInstall"}, self.can_install);
    // Null when absent, for the front end; a record that leaves them out still reads.
    visit(Field{"resolvedPath", Write::NullWhenAbsent, Read::Default}, self.resolved_path);
    visit(Field{"expectedPath", Write::NullWhenAbsent, Read::Default}, self.expected_path);
  }
  friend bool operator==(const McpCommandInfo&, const McpCommandInfo&) = default;
};

// The components "Corvane.app/Contents/MacOS/corvane-mcp" that end a bundled bridge program's path.
bool ends_with_bundle_suffix(const std::filesystem::path& path);

// An absolute "corvane-mcp" with the desktop program "corvane" beside it: how an installed copy of the
// application lies on this platform.
bool beside_its_program(const std::filesystem::path& helper);

// Whether a link target is the bridge program of a copy of the application (a bundle's, or one
// beside its program), so that a link to it may be replaced.
bool another_install(const std::filesystem::path& target);

// Whether a global command may point at a bridge program at `helper` (found beside the running
// program): an absolute path, not on a mounted volume ("/Volumes/..."), not moved to a randomised
// location ("AppTranslocation"). Whole components.
bool registrable_location(const std::filesystem::path& helper);

// This application's bridge program when a global command may point at it, else the refusing state
// (helper missing, development build or app not installed).
std::expected<std::filesystem::path, McpCommandState> registrable_helper(
    const platform::BridgeLocation& where);

// Computed afresh from the file system on every call.
McpCommandInfo command_status(const platform::BridgeLocation& where);

// The IPC command `get_mcp_command_status`: the status on this platform. Never fails.
McpCommandInfo get_mcp_command_status();

}  // namespace corvane::mcp
