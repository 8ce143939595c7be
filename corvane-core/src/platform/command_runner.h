#pragma once
// Running the system's command-line tools (certutil, xcrun, the system-proxy tools) as child
// processes: an argument list and no shell, standard input from /dev/null, both outputs captured up
// to a bound, and always a time limit. A child that outlives its limit is killed and reaped, and the
// run fails with a text that says so; no run can hold its caller's thread (or a lock the caller
// holds) for ever. Every run blocks, so callers use the blocking pool. Tests hand the callers a
// recording runner, so no test depends on which tools the machine has.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::platform {

struct CommandLine {
  std::string program;  // looked up in the search path unless it holds a "/"
  std::vector<std::string> args;
  std::chrono::milliseconds time_limit{0};

  bool operator==(const CommandLine&) const = default;
};

// How a finished program ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the number of the signal that ended it

  bool success() const { return !signaled && code == 0; }
  // "exit status 3" or "signal 9".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

struct CommandOutput {
  // Named apart from the C library's stdout and stderr macros.
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_truncated = false;  // more than kOutputLimitBytes came; the rest was read and dropped
  bool stderr_truncated = false;
  ExitStatus status;

  bool success() const { return status.success(); }
};

struct CommandError {
  enum class Kind {
    CannotStart,  // the program could not be started; os_error says why
    TimedOut,     // it outlived its time limit and was killed
    WaitFailed,   // it started, but waiting for it failed; os_error says why
  };
  Kind kind = Kind::CannotStart;
  std::string program;
  int os_error = 0;
  std::chrono::milliseconds time_limit{0};

  // The operating system's text for os_error ("No such file or directory").
  std::string os_text() const;
  // "Failed to execute 'certutil': No such file or directory", or
  // "'xcrun' did not finish within 30 seconds and was stopped".
  std::string text() const;
  bool operator==(const CommandError&) const = default;
};

using CommandResult = std::expected<CommandOutput, CommandError>;

// A failed run's standard error as text (invalid UTF-8 replaced), trimmed of surrounding white space.
std::string trimmed_stderr(const CommandOutput& output);

class CommandRunner {
 public:
  static constexpr std::size_t kOutputLimitBytes = std::size_t{1} << 20;
  virtual ~CommandRunner() = default;
  // Runs the command to its end or its time limit. Blocking.
  virtual CommandResult run_output(const CommandLine& line) = 0;
};

// posix_spawn with the parent's environment and working directory; the exit is awaited through a
// pidfd beside the output pipes.
std::shared_ptr<CommandRunner> make_command_runner();

// Records every command line and answers from canned replies, the first rule whose words are a
// prefix of the program and its arguments winning; a line no rule matches cannot start (ENOENT), as
// a tool missing from the machine. Safe to call from several threads at once.
class RecordingCommandRunner final : public CommandRunner {
 public:
  using Responder = std::function<CommandResult(const CommandLine&)>;

  CommandResult run_output(const CommandLine& line) override;

  // `words`: the program, then the leading arguments that must match.
  void on(std::vector<std::string> words, Responder reply);
  std::vector<CommandLine> lines() const;

  // A finished run with this exit code and these outputs.
  static Responder exits(int code, std::string out = {}, std::string err = {});
  // A run ended by this signal.
  static Responder killed_by(int signal, std::string err = {});
  // A program that cannot be started.
  static Responder cannot_start(int os_error);
  // A program that never ends: the run fails at its time limit, as the real runner's does.
  static Responder hangs();

 private:
  struct Rule {
    std::vector<std::string> words;
    Responder reply;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<CommandLine> lines_;
};

}  // namespace corvane::platform
