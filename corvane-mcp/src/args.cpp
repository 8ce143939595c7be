// The help text, without a newline after its last line.

#include "args.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "contract.h"
#include "diag.h"

namespace corvane_mcp {

namespace {

// Where every option's description starts; continuation lines are indented to it.
constexpr std::size_t kDescriptionColumn = 19;
constexpr std::string_view kOptionIndent = "  ";

// One option line: the indent, the option padded to the description column, the description.
std::string option_line(std::string_view option, std::string_view description) {
  return fmt::format("{}{:<{}}{}", kOptionIndent, option, kDescriptionColumn - kOptionIndent.size(),
                     description);
}

std::string needs_path() {
  return fmt::format("{} needs a path.\n\n{}", contract::kSocketFlag, usage());
}

const char* non_empty_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string usage() {
  const std::string continuation(kDescriptionColumn, ' ');
  const std::string socket_option = fmt::format("{} <path>", contract::kSocketFlag);
  return fmt::format(
      "Relays MCP over standard input and output to a running Corvane app, or to a "
      "`corvane-cli headless --mcp` run.\n"
      "\n"
      "Usage: corvane-mcp [{socket}]\n"
      "\n"
      "Options:\n"
      "{socket_line}\n"
      "{indent}Defaults to the one this build of the Corvane app opens.\n"
      "{indent}A headless run names its own in its ready line (mcpSocket).\n"
      "{help_line}\n"
      "{version_line}\n"
      "\n"
      "The endpoint may also come from the {env} environment variable, which the flag overrides.\n"
      "Diagnostics are written to standard error, because standard output carries the MCP stream.",
      fmt::arg("socket", socket_option),
      fmt::arg("socket_line",
               option_line(socket_option, fmt::format("{} Corvane is listening on.", contract::kSocketKind))),
      fmt::arg("indent", continuation),
      fmt::arg("help_line", option_line("-h, --help", "Show this message.")),
      fmt::arg("version_line", option_line("-V, --version", "Show the version.")),
      fmt::arg("env", contract::kSocketEnv));
}

std::expected<Invocation, std::string> parse_args(std::span<const std::string_view> args) {
  const std::string joined_prefix = fmt::format("{}=", contract::kSocketFlag);
  Invocation invocation;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") return Invocation{Invocation::Action::kHelp, std::nullopt};
    if (arg == "-V" || arg == "--version") return Invocation{Invocation::Action::kVersion, std::nullopt};
    if (arg == contract::kSocketFlag) {
      // The next argument is the path whatever it holds: a path may begin with "-" or be any bytes.
      if (i + 1 == args.size()) return std::unexpected(needs_path());
      invocation.socket = std::string(args[++i]);
      continue;
    }
    if (is_utf8(arg) && arg.starts_with(joined_prefix)) {
      const std::string_view path = arg.substr(joined_prefix.size());
      if (path.empty()) return std::unexpected(needs_path());
      invocation.socket = std::string(path);
      continue;
    }
    return std::unexpected(fmt::format("unrecognized argument {}.\n\n{}", display(arg), usage()));
  }
  return invocation;
}

std::optional<std::string> contract::default_socket_path() {
  const char* home = non_empty_env("HOME");
  if (home == nullptr) return std::nullopt;
  // Joined as path components, as the app joins its data directory.
  return (std::filesystem::path(home) / kDataDirUnderHome / kSocketUnderDataDir).native();
}

std::optional<std::string> choose_socket(const std::optional<std::string>& flag_path) {
  if (flag_path) return flag_path;
  if (const char* env = non_empty_env(contract::kSocketEnv)) return std::string(env);
  return contract::default_socket_path();
}

std::string no_socket_message() {
  return fmt::format(
      "no socket given, and this build cannot work out where Corvane keeps its own. Copy the stdio "
      "configuration from Corvane's settings, which fills the path in.\n\n{}",
      usage());
}

}  // namespace corvane_mcp
