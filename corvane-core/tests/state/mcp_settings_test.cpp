// The agent server's settings and start: switches saved across restarts, failed and successful
// starts with the reasons kept, one transport for racing starts, and clients announced.
#include <gtest/gtest.h>

#include <thread>

#include "state/mcp/mcp.h"
#include "state/recording_event_sink.h"
#include "storage/persistence/load.h"
#include "storage/persistence/support.h"
#include "support/log_capture.h"

namespace corvane::state::mcp_settings_test {
namespace {

using storage::persistence::testing::file_text;
using storage::persistence::testing::ManualPool;
using storage::persistence::testing::ScratchDir;

// Records what a start did to the server.
class FakeServer final : public McpServerControl {
 public:
  bool is_running() const override { return running; }
  void set_stdio_config(std::optional<McpStdioEndpoint> c) override { config = std::move(c); }
  void set_stdio_unavailable(std::optional<McpStdioUnavailable> r) override { unavailable = r; }
  void note_configuration(const std::optional<McpStdioEndpoint>&) override { ++revision; }
  void clear_connections() override { connections = 0; }
  void set_running() override { running = true; }
  // The start claim asks none of these.
  std::expected<void, McpError> start(const std::filesystem::path&) override { return {}; }
  std::expected<void, McpError> stop() override { return {}; }
  bool wait_for_tasks() const override { return true; }
  mcp::McpEndpointInfo endpoint_info() const override { return {}; }
  McpClientConnection record_client_connection(std::string_view, std::string_view) override { return {}; }

  bool running = false;
  std::optional<McpStdioEndpoint> config;
  std::optional<McpStdioUnavailable> unavailable;
  uint64_t revision = 0;
  int connections = 3;
};

TEST(McpSettingsTest, SwitchChangesAreSavedAndSurviveARestart) {
  ScratchDir dir;
  ManualPool pool;
  SettingsSaver saver(dir.path(), &pool);
  McpSettings settings(saver);
  EXPECT_EQ(settings.settings(), (McpSettingsConfig{false, true}));

  settings.set_mcp_hide_sensitive_data(false);
  EXPECT_EQ(models::json_form::write_compact(settings.get_mcp_privacy_settings()),
            R"({"hideSensitiveData":false})");
  settings.set_mcp_server_enabled(true);
  EXPECT_EQ(pool.pending(), 2u);  // one save per change, each of both switches
  pool.run(1);
  pool.run(0);
  EXPECT_EQ(file_text(dir / "mcp_settings.json"),
            "{\n  \"enabled\": true,\n  \"hideSensitiveData\": false\n}");

  McpSettings restarted(saver);
  auto loaded = storage::persistence::load_json_sync(dir / "mcp_settings.json", read_mcp_settings);
  ASSERT_TRUE(loaded);
  restarted.load(*loaded);
  EXPECT_FALSE(restarted.mcp_hide_sensitive_data());
  EXPECT_TRUE(restarted.mcp_enabled());
  EXPECT_EQ(pool.pending(), 0u);  // loading saves nothing
}

TEST(McpStartTest, FailedStartRecordsTheReasonAndStaysStopped) {
  FakeServer server;
  McpStarter starter;
  auto claim = starter.claim(server);
  ASSERT_TRUE(claim);
  const auto result = claim->complete(server, {false, std::nullopt, McpStdioUnavailable::HelperMissing});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Failed to start MCP server: the corvane-mcp helper is not installed next to the app");
  EXPECT_FALSE(server.running);
  EXPECT_EQ(server.unavailable, McpStdioUnavailable::HelperMissing);
  EXPECT_EQ(server.connections, 3);
  EXPECT_TRUE(starter.claim(server));  // the failed start released its claim
}

TEST(McpStartTest, SuccessfulStartInstallsTheConfigurationAndEmptiesTheClientList) {
  FakeServer server;
  server.unavailable = McpStdioUnavailable::EndpointFailed;
  McpStarter starter;
  auto claim = starter.claim(server);
  ASSERT_TRUE(claim);
  const McpStdioEndpoint config{"/opt/corvane/corvane-mcp", {"--socket", "/tmp/s"}};
  EXPECT_TRUE(claim->complete(server, {true, config, std::nullopt}));
  EXPECT_TRUE(server.running);
  EXPECT_EQ(server.config, config);
  EXPECT_EQ(server.unavailable, std::nullopt);
  EXPECT_EQ(server.revision, 1u);
  EXPECT_EQ(server.connections, 0);

  const auto again = starter.claim(server);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "MCP server is already running");
}

TEST(McpStartTest, StartedWithoutStdioConfigurationKeepsTheReason) {
  FakeServer server;
  McpStarter starter;
  auto claim = starter.claim(server);
  ASSERT_TRUE(claim);
  EXPECT_TRUE(claim->complete(server, {true, std::nullopt, McpStdioUnavailable::AlreadyServed}));
  EXPECT_TRUE(server.running);
  EXPECT_EQ(server.config, std::nullopt);
  EXPECT_EQ(server.unavailable, McpStdioUnavailable::AlreadyServed);
}

TEST(McpStartTest, ConcurrentStartsOpenTheTransportOnce) {
  FakeServer server;
  McpStarter starter;
  std::atomic<int> opened = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> starts;
  for (int i = 0; i < 8; ++i)
    starts.emplace_back([&] {
      auto claim = starter.claim(server);
      if (!claim) {
        EXPECT_EQ(claim.error().kind, McpError::Kind::AlreadyRunning);
        ++refused;
        return;
      }
      ++opened;
      EXPECT_TRUE(claim->complete(server, {true, std::nullopt, McpStdioUnavailable::UnsupportedPlatform}));
    });
  for (auto& t : starts) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

TEST(McpStartTest, ErrorTextsAndSentences) {
  EXPECT_EQ((McpError{McpError::Kind::NotRunning, {}}.text()), "MCP server is not running");
  EXPECT_EQ(stdio_unavailable_sentence(McpStdioUnavailable::UnsupportedPlatform),
            "this platform has no local endpoint mechanism");
  EXPECT_EQ(stdio_unavailable_sentence(McpStdioUnavailable::AlreadyServed),
            "another copy of Corvane is serving the endpoint");
  EXPECT_EQ(stdio_unavailable_sentence(McpStdioUnavailable::EndpointFailed),
            "the endpoint could not be opened");
  EXPECT_EQ(models::json_form::write_compact(McpStdioUnavailable::HelperMissing), R"("helperMissing")");
}

TEST(McpClientTest, ConnectionIsLoggedAndAnnounced) {
  corvane::testing::LogCapture log;
  auto sink = std::make_shared<RecordingEventSink>();
  Events events;
  const McpClientConnection connection{mcp::McpClientTarget::ClaudeCode, "1.2.0",
                                       "2026-12-15T22:00:00+00:00"};
  announce_mcp_client_connection(events, connection);  // no sink yet: nothing sent
  events.connect(sink);
  announce_mcp_client_connection(events, connection);
  EXPECT_EQ(
      sink->payloads_of("mcp:client-connected"),
      std::vector<std::string>{
          R"({"client":"claude-code","version":"1.2.0","lastConnectedAt":"2026-12-15T22:00:00+00:00"})"});
  EXPECT_TRUE(log.contains(spdlog::level::info, "MCP client completed initialization client=claude-code"));
}

}  // namespace
}  // namespace corvane::state::mcp_settings_test
