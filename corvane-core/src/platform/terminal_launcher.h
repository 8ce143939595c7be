#pragma once
// Opening a terminal window whose shell sends its traffic through the proxy. The program is started
// from an argument list with the extra variables in its environment. The window lives on after the
// call: the launch waits only a short while for the program, so a terminal that refuses the request
// (it ends with a failure) is told from one whose window is open (it is still running, or ended
// with success after handing the window to its server).

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane::platform {

// A terminal that ends this soon after its start is judged by its exit status; one still running
// then has its window open. Terminals that hand the window to a server end at once.
inline constexpr std::chrono::milliseconds kTerminalStartWaitMs{3000};
// The terminal's standard error kept for the failure text; the rest is read and dropped.
inline constexpr std::size_t kTerminalStderrBytes = 65'536;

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
  // Starts the program and waits for it at most the start wait. The error is the operating
  // system's text when it could not be started; for a program that ended with a failure, its
  // standard error trimmed, or "{program} exited with status {code}" when that is empty (a signal
  // reads "signal {number}"). Blocks: callers use the blocking pool.
  virtual std::expected<void, std::string> launch(const TerminalCommand& command) = 0;
};

// Starts programs as children of this process and reaps them when they end; `start_wait` is how
// long a launch waits for the program's end.
std::shared_ptr<TerminalLauncher> make_terminal_launcher();
std::shared_ptr<TerminalLauncher> make_terminal_launcher(std::chrono::milliseconds start_wait);

}  // namespace corvane::platform
