// The command line and the choice of socket.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane_mcp {

// The help text, without a newline after its last line.
std::string usage();

struct Invocation {
  enum class Action { kRelay, kHelp, kVersion };
  Action action = Action::kRelay;
  // The path given with the flag, as operating-system bytes.
  std::optional<std::string> socket;
};

// Reads the arguments after the program name left to right, compared byte for byte; help and
// version end the reading at once. The error is the diagnostic's message.
std::expected<Invocation, std::string> parse_args(std::span<const std::string_view> args);

// The flag's path, else a non-empty CORVANE_MCP_SOCKET, else the default; nothing when none applies.
std::optional<std::string> choose_socket(const std::optional<std::string>& flag_path);

// The message when there is no socket to go to.
std::string no_socket_message();

}  // namespace corvane_mcp
