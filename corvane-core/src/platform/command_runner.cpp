// Running the system's command-line tools (certutil, xcrun, the system-proxy tools) as child processes.

#include "platform/command_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <system_error>

#include "base/unicode.h"
#include "platform/owned_fd.h"

extern char** environ;

namespace corvane::platform {

std::string ExitStatus::text() const {
  return signaled ? fmt::format("signal {}", code) : fmt::format("exit status {}", code);
}

std::string CommandError::os_text() const {
  return std::system_category().message(os_error);
}

std::string CommandError::text() const {
  switch (kind) {
    case Kind::CannotStart:
      return fmt::format("Failed to execute '{}': {}", program, os_text());
    case Kind::TimedOut:
      if (time_limit % std::chrono::seconds(1) != std::chrono::milliseconds(0)) {
        return fmt::format("'{}' did not finish within {} ms and was stopped", program, time_limit.count());
      }
      return fmt::format("'{}' did not finish within {} seconds and was stopped", program,
                         std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());
    case Kind::WaitFailed:
      break;
  }
  return fmt::format("Failed to wait for '{}': {}", program, os_text());
}

std::string trimmed_stderr(const CommandOutput& output) {
  const std::string text = base::to_utf8_lossy(output.stderr_bytes);
  return std::string(base::trim_white_space(text));
}

namespace {

// One captured output stream of the child.
struct CapturedStream {
  OwnedFd fd;
  std::string* bytes = nullptr;
  bool* truncated = nullptr;

  // Reads once; closes the stream at its end or on an error other than "try again".
  void read_some() {
    std::array<char, 65536> buffer;
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      keep(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      fd.reset();
    }
  }
  // Takes what the pipe already holds without waiting: a grandchild that inherited the pipe may keep
  // it open long after the child itself has ended.
  void drain() {
    if (!fd.open()) return;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    std::array<char, 65536> buffer;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        keep(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    fd.reset();
  }
  void keep(const char* data, std::size_t n) {
    const std::size_t room =
        CommandRunner::kOutputLimitBytes - std::min(bytes->size(), CommandRunner::kOutputLimitBytes);
    if (n > room) *truncated = true;
    bytes->append(data, std::min(n, room));
  }
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Waits for the child and turns its wait status into an ExitStatus; EINTR is retried.
std::expected<ExitStatus, int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return std::unexpected(errno);
  }
  if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
  return ExitStatus{false, WEXITSTATUS(status)};
}

// Whether the child has ended, without reaping it (the pidfd's wait follows).
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// The spawn's file actions and attributes, destroyed with their owner.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

class RealCommandRunner final : public CommandRunner {
 public:
  CommandResult run_output(const CommandLine& line) override {
    const auto fail = [&line](CommandError::Kind kind, int os_error) {
      return std::unexpected(CommandError{kind, line.program, os_error, line.time_limit});
    };
    std::array<int, 2> out_pipe{-1, -1};
    std::array<int, 2> err_pipe{-1, -1};
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return fail(CommandError::Kind::CannotStart, errno);
    OwnedFd out_read(out_pipe[0]);
    OwnedFd out_write(out_pipe[1]);
    if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return fail(CommandError::Kind::CannotStart, errno);
    OwnedFd err_read(err_pipe[0]);
    OwnedFd err_write(err_pipe[1]);

    // The pipes are close-on-exec; dup2 onto 1 and 2 clears that for the child's copies only.
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
    // Sockets are not close-on-exec: without this a tool would hold the listening port and every
    // open connection for as long as it runs, and could be named as their owner.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // The proxy ignores SIGPIPE and its threads may block signals; a tool starts with the defaults.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(line.args.size() + 2);
    argv.push_back(const_cast<char*>(line.program.c_str()));
    for (const auto& arg : line.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const bool by_path = line.program.find('/') != std::string::npos;
    const int spawned = by_path ? ::posix_spawn(&pid, line.program.c_str(), &setup.actions, &setup.attributes,
                                                argv.data(), environ)
                                : ::posix_spawnp(&pid, line.program.c_str(), &setup.actions,
                                                 &setup.attributes, argv.data(), environ);
    if (spawned != 0) return fail(CommandError::Kind::CannotStart, spawned);
    out_write.reset();
    err_write.reset();

    CommandOutput output;
    std::array<CapturedStream, 2> streams{
        CapturedStream{std::move(out_read), &output.stdout_bytes, &output.stdout_truncated},
        CapturedStream{std::move(err_read), &output.stderr_bytes, &output.stderr_truncated}};
    // Without a pidfd (a kernel before 5.3) the exit is looked for between short polls.
    const OwnedFd pidfd(open_pidfd(pid));
    const auto deadline = std::chrono::steady_clock::now() + line.time_limit;

    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        ::kill(pid, SIGKILL);
        (void)reap(pid);
        return fail(CommandError::Kind::TimedOut, 0);
      }
      auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      if (!pidfd.open()) wait_ms = std::min<decltype(wait_ms)>(wait_ms, 20);

      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      std::array<CapturedStream*, 2> polled{};
      for (auto& stream : streams) {
        if (!stream.fd.open()) continue;
        polled[count] = &stream;
        fds[count++] = pollfd{stream.fd.get(), POLLIN, 0};
      }
      const nfds_t pid_slot = count;
      if (pidfd.open()) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};

      const int ready =
          ::poll(fds.data(), count, static_cast<int>(std::min<decltype(wait_ms)>(wait_ms, 60'000)));
      if (ready < 0 && errno != EINTR) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        (void)reap(pid);
        return fail(CommandError::Kind::WaitFailed, error);
      }
      for (nfds_t i = 0; i < pid_slot; ++i) {
        if (fds[i].revents != 0) polled[i]->read_some();
      }
      const bool exited = pidfd.open() ? (pid_slot < count && fds[pid_slot].revents != 0) : has_exited(pid);
      if (exited) break;
    }

    for (auto& stream : streams) stream.drain();
    const auto status = reap(pid);
    if (!status) return fail(CommandError::Kind::WaitFailed, status.error());
    output.status = *status;
    return output;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> make_command_runner() {
  return std::make_shared<RealCommandRunner>();
}

}  // namespace corvane::platform
