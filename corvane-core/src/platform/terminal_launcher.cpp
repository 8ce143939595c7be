// Starts the terminal with posix_spawnp, which reports a program that cannot be executed as its
// own failure. A thread of its own reads the terminal's standard error and reaps it, so no zombie
// stays behind and a terminal that writes late never finds its pipe closed.
#include "platform/terminal_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/unicode.h"

extern char** environ;

namespace corvane::platform {
namespace {

// This process's environment with the command's variables replacing any of the same name.
std::vector<std::string> child_environment(const TerminalCommand& command) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : command.environment) replaced = replaced || name == key;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : command.environment) out.push_back(key + "=" + value);
  return out;
}

// How the child ended, handed from its reaper to the launch while the launch still waits.
struct TerminalEnding {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  std::string stderr_bytes;
};

std::string terminal_failure_text(const std::string& program, int status, const std::string& stderr_bytes) {
  const std::string text = base::to_utf8_lossy(stderr_bytes);
  const std::string_view trimmed = base::trim_white_space(text);
  if (!trimmed.empty()) return std::string(trimmed);
  if (WIFSIGNALED(status)) return fmt::format("{} exited with status signal {}", program, WTERMSIG(status));
  return fmt::format("{} exited with status {}", program, WEXITSTATUS(status));
}

void publish_ending(TerminalEnding& ending, int status, std::string stderr_bytes) {
  std::lock_guard lock(ending.mu);
  ending.done = true;
  ending.status = status;
  ending.stderr_bytes = std::move(stderr_bytes);
  ending.cv.notify_all();
}

// Reads the pipe, keeping its first bytes, until the child has ended: what it wrote by then is the
// text of its ending. A child of the terminal may hold the pipe longer, so the rest is read and
// dropped until the pipe's end.
void reap_terminal(pid_t pid, int err_fd, std::shared_ptr<TerminalEnding> ending) {
  const std::size_t limit = kTerminalStderrBytes;
  std::string kept;
  bool open = true;
  const auto drain = [&](bool wait) {
    char buf[4096];
    pollfd p{err_fd, POLLIN, 0};
    while (open) {
      const int ready = ::poll(&p, 1, wait ? 50 : 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      const ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        open = false;
        return;
      }
      kept.append(buf, std::min(limit - std::min(kept.size(), limit), static_cast<std::size_t>(n)));
      if (!wait) continue;
      return;
    }
  };
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, open ? WNOHANG : 0);
    if (got < 0 && errno == EINTR) continue;
    if (got != 0) break;
    drain(true);
  }
  drain(false);
  publish_ending(*ending, status, std::move(kept));
  while (open) {
    kept.clear();
    drain(true);
  }
  ::close(err_fd);
}

class SpawningLauncher final : public TerminalLauncher {
 public:
  explicit SpawningLauncher(std::chrono::milliseconds start_wait) : start_wait_(start_wait) {}

  std::expected<void, std::string> launch(const TerminalCommand& command) override {
    std::vector<std::string> argv_text{command.program};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(command);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    if (rc != 0) {
      ::close(err_pipe[0]);
      return std::unexpected(std::string(std::strerror(rc)));
    }
    auto ending = std::make_shared<TerminalEnding>();
    std::thread(reap_terminal, pid, err_pipe[0], ending).detach();

    std::unique_lock lock(ending->mu);
    if (!ending->cv.wait_for(lock, start_wait_, [&] { return ending->done; })) return {};
    if (WIFEXITED(ending->status) && WEXITSTATUS(ending->status) == 0) return {};
    return std::unexpected(terminal_failure_text(command.program, ending->status, ending->stderr_bytes));
  }

 private:
  std::chrono::milliseconds start_wait_;
};

}  // namespace

std::shared_ptr<TerminalLauncher> make_terminal_launcher() {
  return make_terminal_launcher(kTerminalStartWaitMs);
}

std::shared_ptr<TerminalLauncher> make_terminal_launcher(std::chrono::milliseconds start_wait) {
  return std::make_shared<SpawningLauncher>(start_wait);
}

}  // namespace corvane::platform
