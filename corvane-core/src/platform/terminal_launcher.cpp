// Starts the terminal with posix_spawnp, which reports a program that cannot be executed as its
// own failure, and reaps it on a thread of its own so no zombie stays behind.
#include "platform/terminal_launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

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

class SpawningLauncher final : public TerminalLauncher {
 public:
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

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, command.program.c_str(), nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

}  // namespace

std::shared_ptr<TerminalLauncher> make_terminal_launcher() {
  return std::make_shared<SpawningLauncher>();
}

}  // namespace corvane::platform
