// The MCP server command bodies over a real application state: the server started on its socket in
// the data directory, described, reached by the corvane-mcp bridge as an agent starts it (from the
// stdio configuration the server describes), and stopped; the persisted switch after each command,
// and the privacy setting.
#include "commands/mcp_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_state.h"

extern char** environ;

namespace corvane::commands::mcp_server {
namespace {

using nlohmann::json;
using testing::as_json;

// A bridge process with its standard input and output on pipes.
class Bridge {
 public:
  Bridge(const std::string& program, const std::vector<std::string>& args) {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_[1], 1);
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> text{program};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& t : text) argv.push_back(t.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_[0]);
    ::close(out_[1]);
  }
  ~Bridge() {
    if (in_[1] >= 0) finish();
  }
  bool send(std::string_view line) {
    std::string bytes(line);
    bytes += '\n';
    return ::write(in_[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // The next line the bridge writes, within ten seconds.
  std::optional<std::string> line() {
    while (buffer_.find('\n') == std::string::npos) {
      pollfd p{out_[0], POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto end = buffer_.find('\n');
    std::string out = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return out;
  }
  // Ends the input and waits for the bridge; its exit status.
  int finish() {
    ::close(in_[1]);
    in_[1] = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  pid_t pid_ = 0;
  std::string buffer_;
};

class McpCommandsTest : public testing::CommandState {
 protected:
  McpCommandsTest() {
    build([](state::AppStateOptions& options) {
      options.mcp_stdio_resolve = [](const std::string& socket) {
        return std::optional<state::McpStdioEndpoint>(
            state::McpStdioEndpoint{CORVANE_MCP_BRIDGE, {"--socket", socket}});
      };
    });
  }
  ~McpCommandsTest() override { (void)force_stop_mcp_server(state_); }
  json settings_file(bool enabled, bool hide) const {
    return {{"enabled", enabled}, {"hideSensitiveData", hide}};
  }
};

TEST_F(McpCommandsTest, TheServerStartsIsReachedByTheBridgeAndStops) {
  auto before = as_json(get_mcp_endpoint_info(state_));
  EXPECT_EQ(before.at("running"), false);
  EXPECT_FALSE(before.contains("stdio"));

  ASSERT_TRUE(run(start_mcp_server(state_)));
  EXPECT_TRUE(file_becomes("mcp_settings.json", settings_file(true, true)));
  EXPECT_EQ(run(start_mcp_server(state_)).error(), "MCP server is already running");

  const auto info = get_mcp_endpoint_info(state_);
  EXPECT_TRUE(info.running);
  ASSERT_TRUE(info.stdio);
  EXPECT_EQ(info.stdio->args,
            (std::vector<std::string>{"--socket", (data_dir() / "mcp" / "default.sock").string()}));

  // An agent runs the described command and talks MCP over its standard input and output.
  {
    Bridge bridge(info.stdio->command, info.stdio->args);
    ASSERT_TRUE(bridge.send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"1.2.0"}}})"));
    const auto answer = bridge.line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(*answer).at("id"), 1);
    EXPECT_TRUE(json::parse(*answer).at("result").contains("protocolVersion"));
    ASSERT_TRUE(bridge.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    ASSERT_TRUE(bridge.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    ASSERT_TRUE(bridge.line());
    EXPECT_EQ(bridge.finish(), 0);
  }
  const auto connections = as_json(get_mcp_endpoint_info(state_)).at("connections");
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].at("client"), "claude-code");

  // A forced stop leaves the server switched on for the next launch; a stop switches it off, also
  // when it finds the server stopped.
  ASSERT_TRUE(force_stop_mcp_server(state_));
  EXPECT_FALSE(get_mcp_endpoint_info(state_).running);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "mcp" / "default.sock"));
  EXPECT_TRUE(state_->mcp_enabled());
  ASSERT_TRUE(stop_mcp_server(state_));
  ASSERT_TRUE(stop_mcp_server(state_));
  EXPECT_FALSE(state_->mcp_enabled());
  EXPECT_TRUE(file_becomes("mcp_settings.json", settings_file(false, true)));
}

// A second copy of the program on the same data folder: its start is refused, its switch stays as it
// was, and an agent still reaches the copy that was serving.
TEST_F(McpCommandsTest, ASecondCopyOnTheSameFolderIsRefusedAndTheFirstKeepsServing) {
  ASSERT_TRUE(run(start_mcp_server(state_)));
  ASSERT_TRUE(file_becomes("mcp_settings.json", settings_file(true, true)));
  state::AppStateOptions options;
  options.executor = runtime_.executor();
  options.pool = &pool_;
  options.system_proxy = system_proxy_;
  options.credentials = credentials_;
  auto second = state::AppState::create(data_dir(), options);
  const bool switched_on = second->mcp_enabled();

  const auto refused = run(start_mcp_server(second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to start MCP server: another copy of Corvane is serving the endpoint");
  EXPECT_EQ(as_json(get_mcp_endpoint_info(second)).at("stdioUnavailable"), "alreadyServed");
  EXPECT_FALSE(get_mcp_endpoint_info(second).running);
  EXPECT_EQ(second->mcp_enabled(), switched_on);

  const auto info = get_mcp_endpoint_info(state_);
  ASSERT_TRUE(info.running);
  ASSERT_TRUE(info.stdio);
  Bridge bridge(info.stdio->command, info.stdio->args);
  ASSERT_TRUE(bridge.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
      R"("2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"1.2.0"}}})"));
  const auto answer = bridge.line();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(json::parse(*answer).at("result").contains("protocolVersion"));
  EXPECT_EQ(bridge.finish(), 0);
  second.reset();
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "mcp" / "default.sock"));
}

TEST_F(McpCommandsTest, AStartThatCannotOpenTheEndpointLeavesTheSwitch) {
  // A file where the socket's folder belongs.
  corvane::testing::put_file(data_dir() / "mcp", "");
  const auto refused = run(start_mcp_server(state_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to start MCP server: the endpoint could not be opened");
  EXPECT_FALSE(state_->mcp_enabled());
  EXPECT_FALSE(get_mcp_endpoint_info(state_).running);
  EXPECT_EQ(as_json(get_mcp_endpoint_info(state_)).at("stdioUnavailable"), "endpointFailed");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "mcp_settings.json"));
}

TEST_F(McpCommandsTest, ThePrivacySettingAnswersWhatIsStored) {
  EXPECT_EQ(as_json(get_mcp_privacy_settings(state_)), json({{"hideSensitiveData", true}}));
  EXPECT_EQ(as_json(set_mcp_hide_sensitive_data(state_, false)), json({{"hideSensitiveData", false}}));
  EXPECT_EQ(as_json(get_mcp_privacy_settings(state_)), json({{"hideSensitiveData", false}}));
  EXPECT_TRUE(file_becomes("mcp_settings.json", settings_file(false, false)));
}

}  // namespace
}  // namespace corvane::commands::mcp_server
