#pragma once
// Opening a terminal window whose shell sends its traffic through the proxy. The program is started
// from an argument list with the extra variables in its environment; no shell text is built, so
// nothing in the variables can be read as a command. The window lives on after the call: the
// launch reports only whether the program could be started.

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane::platform {

struct TerminalCommand {
  std::string program;  // looked up in the search path unless it holds a "/"
  std::vector<std::string> args;
  // Set in the child's environment over what this process has.
  std::vector<std::pair<std::string, std::string>> environment;

  bool operator==(const TerminalCommand&) const = default;
};

class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;
  // Starts the program and returns without waiting for it; the error is the operating system's
  // text when it could not be started.
  virtual std::expected<void, std::string> launch(const TerminalCommand& command) = 0;
};

// Starts programs as children of this process and reaps them when they end.
std::shared_ptr<TerminalLauncher> make_terminal_launcher();

}  // namespace corvane::platform
