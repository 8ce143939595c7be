// The proxy command bodies over a real application state: the proxy started and stopped on a free
// port and reached with curl, the port and LAN rules, the system proxy through a stand-in, the
// pass-through list, and the terminal started with the proxy in its environment.
#include "commands/proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "command_state.h"
#include "platform/terminal_launcher.h"
#include "support/log_capture.h"
#include "support/scripted_server.h"

namespace corvane::commands::proxy {
namespace {

using nlohmann::json;
using testing::as_json;
using Set = std::pair<std::string, uint16_t>;

class ProxyCommandsTest : public testing::CommandState {
 protected:
  json status() { return as_json(state_->proxy_status()); }
  std::vector<std::pair<std::string, uint16_t>> configured() {
    std::lock_guard lock(system_proxy_->mu);
    return system_proxy_->configured;
  }
  int resets() {
    std::lock_guard lock(system_proxy_->mu);
    return system_proxy_->resets;
  }
};

// What curl gets for an origin on 127.0.0.1 through the proxy on `port`: the body, or nothing.
std::string through_proxy(uint16_t port, uint16_t origin) {
  const std::string command = fmt::format(
      "curl -s --max-time 5 --noproxy '' -x http://127.0.0.1:{} http://127.0.0.1:{}/hello 2>/dev/null", port,
      origin);
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST_F(ProxyCommandsTest, StartAndStopAnswerTheStatusAndKeepTheLastPort) {
  EXPECT_EQ(as_json(run(start_proxy(state_, 80, false)).error()),
            json({{"type", "invalidPort"},
                  {"message", "Port 80 is below minimum allowed port 1024. Use a port >= 1024."}}));
  EXPECT_FALSE(state_->proxy_running());

  auto started = run(start_proxy(state_, 0, false));
  ASSERT_TRUE(started) << started.error().user_text();
  const uint16_t port = started->port;
  EXPECT_NE(port, 0);
  EXPECT_EQ(as_json(*started), json({{"isRunning", true}, {"port", port}, {"allowLan", false}}));
  corvane::testing::ScriptedServer origin([](corvane::testing::tcp::socket& socket) {
    corvane::testing::read_until(socket, "\r\n\r\n");
    corvane::testing::write_all(socket,
                                "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nthrough!");
  });
  EXPECT_EQ(through_proxy(port, origin.port()), "through!");
  EXPECT_EQ(as_json(run(start_proxy(state_, 0, false)).error()), json({{"type", "alreadyRunning"}}));
  EXPECT_EQ(as_json(set_proxy_port(state_, 9000).error()),
            json({{"type", "invalidInput"}, {"message", "Cannot change port while proxy is running"}}));

  const auto stopped = run(stop_proxy(state_));
  EXPECT_EQ(as_json(stopped), json({{"isRunning", false}, {"port", port}, {"allowLan", false}}));
  EXPECT_EQ(through_proxy(port, origin.port()), "");
  // A second stop does the clean-up again and answers the same.
  EXPECT_EQ(as_json(run(stop_proxy(state_))), as_json(stopped));
  // Told not to, the start never touched the system proxy.
  EXPECT_TRUE(configured().empty());
}

TEST_F(ProxyCommandsTest, ByDefaultAStartPointsTheSystemProxyAtItAndTheStopResetsIt) {
  state_->set_system_proxy_control(true);
  auto started = run(start_proxy(state_, 0, std::nullopt));
  ASSERT_TRUE(started);
  ASSERT_TRUE(corvane::testing::eventually([&] { return !configured().empty(); }));
  EXPECT_EQ(configured().front(), Set("127.0.0.1", started->port));
  ASSERT_TRUE(corvane::testing::eventually([&] { return state_->proxy_configured(); }));
  run(stop_proxy(state_));
  EXPECT_EQ(resets(), 1);
  EXPECT_FALSE(state_->proxy_configured());
}

TEST_F(ProxyCommandsTest, ThePortChangesOnlyWhileStoppedAndFromTheMinimumUp) {
  EXPECT_EQ(as_json(set_proxy_port(state_, 1023).error()),
            json({{"type", "invalidPort"},
                  {"message", "Port 1023 is below minimum allowed port 1024. Use a port >= 1024."}}));
  ASSERT_TRUE(set_proxy_port(state_, 9123));
  EXPECT_EQ(state_->proxy_status().port, 9123);
  EXPECT_EQ(sink_->payloads_of("proxy:status").back(), R"({"isRunning":false,"port":9123,"allowLan":false})");
  EXPECT_TRUE(
      file_becomes("proxy_settings.json",
                   json({{"allowLan", false}, {"port", 9123}, {"tlsPassthroughHosts", json::array()}})));

  // LAN access is stored while the proxy runs, announced to nobody, and read back at once.
  auto started = run(start_proxy(state_, 0, false));
  ASSERT_TRUE(started);
  const auto announced = sink_->payloads_of("proxy:status").size();
  set_allow_lan(state_, true);
  EXPECT_TRUE(get_allow_lan(state_));
  EXPECT_EQ(sink_->payloads_of("proxy:status").size(), announced);
  EXPECT_TRUE(run(stop_proxy(state_)).allow_lan);
}

TEST_F(ProxyCommandsTest, TheSystemProxyCommandsCheckFirstAndRecordWhatTheySet) {
  struct Case {
    std::string host;
    uint16_t port;
    json error;
  };
  const Case refused[] = {
      {"   ", 8080, {{"type", "invalidInput"}, {"message", "Host cannot be empty"}}},
      {"proxy.test",
       0,
       {{"type", "invalidPort"},
        {"message", "Port 0 is below minimum allowed port 1024. Use a port >= 1024."}}},
  };
  for (const auto& c : refused)
    EXPECT_EQ(as_json(run(configure_system_proxy(state_, c.host, c.port)).error()), c.error);
  EXPECT_TRUE(configured().empty());

  // The host goes to the system untrimmed, and the record says this process configured it.
  ASSERT_TRUE(run(configure_system_proxy(state_, " proxy.test", 8080)));
  EXPECT_EQ(configured().back(), Set(" proxy.test", 8080));
  EXPECT_TRUE(state_->proxy_configured());
  EXPECT_TRUE(file_becomes("proxy_state.json", json({{"configured", true}})));

  // A reset runs whether or not the proxy runs, and clears the record.
  ASSERT_TRUE(run(reset_system_proxy(state_)));
  EXPECT_EQ(resets(), 1);
  EXPECT_FALSE(state_->proxy_configured());

  // A refusal of the system leaves the record as it was; a worker that throws is a task failure.
  {
    std::lock_guard lock(system_proxy_->mu);
    system_proxy_->answer = std::unexpected(std::string("Failed to set web proxy: networking is locked"));
  }
  EXPECT_EQ(
      as_json(run(configure_system_proxy(state_, "proxy.test", 8080)).error()),
      json({{"type", "systemProxyFailed"}, {"message", "Failed to set web proxy: networking is locked"}}));
  EXPECT_FALSE(state_->proxy_configured());
  {
    std::lock_guard lock(system_proxy_->mu);
    system_proxy_->throw_text = "the helper vanished";
  }
  EXPECT_EQ(as_json(run(reset_system_proxy(state_)).error()),
            json({{"type", "internal"}, {"message", "System proxy task failed: the helper vanished"}}));
}

TEST_F(ProxyCommandsTest, ThePassthroughListIsNormalisedOrRefusedWhole) {
  auto stored = set_tls_passthrough_hosts(state_, {"Bank.test, pay.test\nBANK.test", " "});
  ASSERT_TRUE(stored) << stored.error().user_text();
  EXPECT_EQ(*stored, (std::vector<std::string>{"bank.test", "pay.test"}));
  auto refused = set_tls_passthrough_hosts(state_, {"ok.test", "bad_host.test"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(as_json(refused.error()),
            json({{"type", "invalidInput"}, {"message", "Invalid TLS passthrough host: bad_host.test"}}));
  EXPECT_EQ(get_tls_passthrough_hosts(state_), *stored);
  EXPECT_TRUE(file_becomes(
      "proxy_settings.json",
      json({{"allowLan", false}, {"port", state_->proxy_port()}, {"tlsPassthroughHosts", *stored}})));
}

// Records the launches instead of starting anything.
struct RecordingLauncher final : platform::TerminalLauncher {
  std::expected<void, std::string> launch(const platform::TerminalCommand& command) override {
    launched.push_back(command);
    return answer;
  }
  std::vector<platform::TerminalCommand> launched;
  std::expected<void, std::string> answer;
};

TEST_F(ProxyCommandsTest, TheTerminalGetsTheProxyInItsEnvironment) {
  RecordingLauncher launcher;
  EXPECT_EQ(as_json(run(open_proxy_terminal(1023, launcher)).error()).at("type"), "invalidPort");
  EXPECT_TRUE(launcher.launched.empty());

  corvane::testing::LogCapture log;
  ASSERT_TRUE(run(open_proxy_terminal(8080, launcher)));
  const platform::TerminalCommand expected{
      "x-terminal-emulator",
      {"-e", "sh", "-c",
       "export http_proxy='http://127.0.0.1:8080' https_proxy='http://127.0.0.1:8080'; clear; printf '%s\\n' "
       "'Corvane proxy variables configured for this terminal session.'; exec \"${SHELL:-/bin/sh}\""},
      {{"http_proxy", "http://127.0.0.1:8080"}, {"https_proxy", "http://127.0.0.1:8080"}}};
  ASSERT_EQ(launcher.launched.size(), 1u);
  EXPECT_EQ(launcher.launched[0], expected);
  EXPECT_TRUE(
      log.contains(spdlog::level::info, "Opened Terminal with proxy environment for http://127.0.0.1:8080"));

  launcher.answer = std::unexpected(std::string("No such file or directory"));
  EXPECT_EQ(as_json(run(open_proxy_terminal(8080, launcher)).error()),
            json({{"type", "internal"}, {"message", "Failed to open Terminal: No such file or directory"}}));
}

// A stand-in terminal early on the search path, written as a shell script.
class StandInTerminal {
 public:
  StandInTerminal(const std::filesystem::path& dir, const std::string& script) : bin_(dir / "bin") {
    std::filesystem::create_directories(bin_);
    std::ofstream(bin_ / "x-terminal-emulator") << "#!/bin/sh\n" << script;
    ::chmod((bin_ / "x-terminal-emulator").c_str(), 0755);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  ~StandInTerminal() { ::setenv("PATH", old_path_.c_str(), 1); }

 private:
  std::filesystem::path bin_;
  std::string old_path_;
};

// The window's shell sets both variables itself (a terminal that opens windows from a server does
// not pass them on) and prints the notice line before the user's shell takes over.
TEST_F(ProxyCommandsTest, TheTerminalsShellIsPointedAtTheProxyAndSaysSo) {
  const auto seen = data_dir() / "seen.txt";
  const auto user_shell = data_dir() / "user-shell";
  std::ofstream(user_shell)
      << "#!/bin/sh\nprintf 'shell:%s|%s|%s\\n' \"$http_proxy\" \"$https_proxy\" \"$HOME\"\n";
  ::chmod(user_shell.c_str(), 0755);
  // What the window would run, without the environment the terminal was given.
  StandInTerminal terminal(data_dir(),
                           fmt::format("[ \"$1\" = -e ] || exit 9\nshift\n"
                                       "env -u http_proxy -u https_proxy TERM=dumb SHELL='{}' \"$@\" "
                                       "> '{}.tmp' 2>/dev/null\nmv '{}.tmp' '{}'\n",
                                       user_shell.string(), seen.string(), seen.string(), seen.string()));
  auto launcher = platform::make_terminal_launcher();
  auto opened = run(open_proxy_terminal(8899, *launcher));
  ASSERT_TRUE(opened) << opened.error().user_text();
  ASSERT_TRUE(corvane::testing::eventually([&] { return std::filesystem::exists(seen); }));
  const std::string shown = corvane::testing::file_text(seen);
  // The rest of this process's environment goes with it.
  const char* home = std::getenv("HOME");
  EXPECT_TRUE(
      shown.ends_with(fmt::format("Corvane proxy variables configured for this terminal session.\n"
                                  "shell:http://127.0.0.1:8899|http://127.0.0.1:8899|{}\n",
                                  home ? home : "")))
      << shown;
}

// A terminal that refuses is answered with its own words, or its exit status when it has none; one
// whose window stays open (it keeps running) has succeeded.
TEST_F(ProxyCommandsTest, ATerminalThatFailsIsReportedWithItsStandardError) {
  struct Case {
    std::string script;
    std::optional<std::string> error;
  } cases[] = {
      {"echo '  Failed to parse arguments: Unknown option -e  ' >&2\nexit 3\n",
       "Failed to open Terminal: Failed to parse arguments: Unknown option -e"},
      {"exit 1\n", "Failed to open Terminal: x-terminal-emulator exited with status 1"},
      {"kill -TERM $$\n", "Failed to open Terminal: x-terminal-emulator exited with status signal 15"},
      // A child that keeps the pipe open does not hold back the answer.
      {"(sleep 10 &)\nexit 2\n", "Failed to open Terminal: x-terminal-emulator exited with status 2"},
      {"exit 0\n", std::nullopt},
      {"echo 'warning: no dbus' >&2\nexec sleep 10\n", std::nullopt},
  };
  for (const auto& c : cases) {
    StandInTerminal terminal(data_dir(), c.script);
    auto launcher = platform::make_terminal_launcher(std::chrono::milliseconds(3000));
    auto opened = run(open_proxy_terminal(8080, *launcher));
    if (c.error) {
      ASSERT_FALSE(opened) << c.script;
      EXPECT_EQ(as_json(opened.error()), json({{"type", "internal"}, {"message", *c.error}})) << c.script;
    } else {
      EXPECT_TRUE(opened) << c.script << opened.error().user_text();
    }
  }

  // A program that is not there is refused by the system, and the command says so.
  auto missing =
      platform::make_terminal_launcher()->launch({(data_dir() / "no-such-terminal").string(), {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace corvane::commands::proxy
