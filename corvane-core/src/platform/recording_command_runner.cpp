// The command runner that records each call and answers from canned replies, for tests.

#include <errno.h>

#include <algorithm>

#include "platform/command_runner.h"

namespace corvane::platform {

CommandResult RecordingCommandRunner::run_output(const CommandLine& line) {
  Responder reply;
  {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    for (const auto& rule : rules_) {
      if (rule.words.empty() || rule.words.front() != line.program ||
          rule.words.size() - 1 > line.args.size()) {
        continue;
      }
      if (std::equal(rule.words.begin() + 1, rule.words.end(), line.args.begin())) {
        reply = rule.reply;
        break;
      }
    }
  }
  // Called outside the lock: a reply may block, as a hanging tool would, or run commands itself.
  if (!reply) reply = cannot_start(ENOENT);
  return reply(line);
}

void RecordingCommandRunner::on(std::vector<std::string> words, Responder reply) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(words), std::move(reply)});
}

std::vector<CommandLine> RecordingCommandRunner::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

RecordingCommandRunner::Responder RecordingCommandRunner::exits(int code, std::string out, std::string err) {
  return [code, out = std::move(out), err = std::move(err)](const CommandLine&) -> CommandResult {
    CommandOutput output;
    output.stdout_bytes = out;
    output.stderr_bytes = err;
    output.status = ExitStatus{false, code};
    return output;
  };
}

RecordingCommandRunner::Responder RecordingCommandRunner::killed_by(int signal, std::string err) {
  return [signal, err = std::move(err)](const CommandLine&) -> CommandResult {
    CommandOutput output;
    output.stderr_bytes = err;
    output.status = ExitStatus{true, signal};
    return output;
  };
}

RecordingCommandRunner::Responder RecordingCommandRunner::cannot_start(int os_error) {
  return [os_error](const CommandLine& line) -> CommandResult {
    return std::unexpected(
        CommandError{CommandError::Kind::CannotStart, line.program, os_error, line.time_limit});
  };
}

RecordingCommandRunner::Responder RecordingCommandRunner::hangs() {
  return [](const CommandLine& line) -> CommandResult {
    return std::unexpected(CommandError{CommandError::Kind::TimedOut, line.program, 0, line.time_limit});
  };
}

}  // namespace corvane::platform
