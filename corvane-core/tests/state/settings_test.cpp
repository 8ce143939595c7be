// Settings files: read rules and texts, bad files set aside, background saves of whole records where
// the later save wins, the workspace folder's files, and a missing folder creating nothing.
#include "state/settings/settings.h"

#include <gtest/gtest.h>

#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "state/hosts/tls_passthrough_hosts.h"
#include "storage/persistence/load.h"
#include "storage/persistence/support.h"

namespace corvane::state::settings_test {
namespace {

namespace fs = std::filesystem;
using storage::persistence::testing::error;
using storage::persistence::testing::file_text;
using storage::persistence::testing::info;
using storage::persistence::testing::LogCapture;
using storage::persistence::testing::ManualPool;
using storage::persistence::testing::names_in;
using storage::persistence::testing::put_file;
using storage::persistence::testing::ScratchDir;

template <class T>
struct ReadCase {
  std::string text;
  std::expected<T, std::string> expected;
};

template <class T, class Read>
void expect_reads(const std::vector<ReadCase<T>>& cases, Read read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text), c.expected);
  }
}

std::unexpected<std::string> fails(std::string text) {
  return std::unexpected(std::move(text));
}

TEST(SettingsRecords, ProxyStateReadRules) {
  expect_reads<ProxyConfiguredState>(
      {
          {R"({"configured":true,"since":"yesterday"})", ProxyConfiguredState{true}},
          {R"([false])", ProxyConfiguredState{false}},
          {R"({})", fails("missing field `configured` at line 1 column 2")},
          {R"([])",
           fails("invalid length 0, expected struct ProxyConfiguredState with 1 element at line 1 column 2")},
          {R"({"configured":1})", fails("invalid type: integer `1`, expected a boolean at line 1 column 15")},
          {R"({"configured":true,"configured":false})",
           fails("duplicate field `configured` at line 1 column 31")},
      },
      read_proxy_state);
}

TEST(SettingsRecords, FileTexts) {
  EXPECT_EQ(settings_file_text(ProxySettingsConfig{}),
            "{\n  \"allowLan\": false,\n  \"port\": 4545,\n  \"tlsPassthroughHosts\": []\n}");
  EXPECT_EQ(
      settings_file_text(ProxySettingsConfig{true, 80, {"a.test"}}),
      "{\n  \"allowLan\": true,\n  \"port\": 80,\n  \"tlsPassthroughHosts\": [\n    \"a.test\"\n  ]\n}");
  EXPECT_EQ(settings_file_text(McpSettingsConfig{}),
            "{\n  \"enabled\": false,\n  \"hideSensitiveData\": true\n}");
  EXPECT_EQ(settings_file_text(ProxyConfiguredState{true}), "{\n  \"configured\": true\n}");
}

class SettingsFilesTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  ManualPool pool;
  LogCapture log{storage::persistence::logger(), spdlog::level::info};
  SettingsSaver saver{dir.path(), &pool};
};

TEST_F(SettingsFilesTest, BadFileIsSetAsideAndReadsAbsent) {
  const fs::path file = dir / "proxy_settings.json";
  put_file(file, R"({"port": 8080})");
  EXPECT_EQ(storage::persistence::load_json_sync(file, read_proxy_settings), std::nullopt);
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.begin()->starts_with("proxy_settings.json.corrupt-")) << *names.begin();
  EXPECT_EQ(file_text(dir.path() / *names.begin()), R"({"port": 8080})");

  put_file(dir / "mcp_settings.json", "{\"enabled\": true, \"other\": 1}\n");
  EXPECT_EQ(storage::persistence::load_json_sync(dir / "mcp_settings.json", read_mcp_settings),
            (McpSettingsConfig{true, true}));
}

TEST_F(SettingsFilesTest, BackgroundSavesWriteWholeRecords) {
  TlsPassthroughHosts hosts;
  ProxyListenSettings listen;
  listen.set_allow_lan(true);
  listen.set_port(9090);
  saver.save_proxy_settings(listen.proxy_settings(hosts));
  saver.save_mcp_settings(McpSettingsConfig{true, false});
  pool.run_all();
  EXPECT_EQ(file_text(dir / "proxy_settings.json"),
            "{\n  \"allowLan\": true,\n  \"port\": 9090,\n  \"tlsPassthroughHosts\": []\n}");
  EXPECT_EQ(file_text(dir / "mcp_settings.json"),
            "{\n  \"enabled\": true,\n  \"hideSensitiveData\": false\n}");
  EXPECT_EQ(log.lines(),
            (std::vector{info("Saved proxy settings to disk"), info("Saved MCP settings to disk")}));
}

TEST_F(SettingsFilesTest, LaterSaveWinsWhicheverJobRunsFirst) {
  saver.save_mcp_settings(McpSettingsConfig{true, true});
  saver.save_mcp_settings(McpSettingsConfig{false, true});
  pool.run(1);
  pool.run(0);
  EXPECT_EQ(file_text(dir / "mcp_settings.json"),
            "{\n  \"enabled\": false,\n  \"hideSensitiveData\": true\n}");
  EXPECT_EQ(log.lines(),
            (std::vector{info("Saved MCP settings to disk"), info("Skipped stale MCP settings write")}));
}

TEST_F(SettingsFilesTest, RuleFilesAndToolSwitchesInTheWorkspaceFolder) {
  const fs::path workspace = dir / "ws-1";
  fs::create_directory(workspace);
  saver.save_rules<models::MapLocalRule>(workspace, {});
  saver.save_rules<models::BlockRule>(workspace, {});
  saver.save_rules<models::BreakpointRule>(workspace, {});
  saver.save_rules<models::ScriptRule>(workspace, {});
  saver.save_rules<models::ThrottleRule>(workspace, {});
  saver.save_tools_enabled(workspace, ToolsEnabledConfig{{true, true, false, false, false}});
  pool.run_all();
  for (const char* name : {"map_local_rules.json", "block_rules.json", "breakpoints.json",
                           "script_rules.json", "throttle_rules.json"})
    EXPECT_EQ(file_text(workspace / name), "[]") << name;
  EXPECT_EQ(
      file_text(workspace / "tools_enabled.json"),
      "{\n  \"mapLocalEnabled\": true,\n  \"breakpointsEnabled\": true,\n  \"blockListEnabled\": false,\n"
      "  \"networkConditioningEnabled\": false,\n  \"scriptingEnabled\": false\n}");
  EXPECT_EQ(log.lines(),
            (std::vector{info("Saved 0 map-local rules to disk"), info("Saved 0 block rules to disk"),
                         info("Saved 0 breakpoints to disk"), info("Saved 0 script rules to disk"),
                         info("Saved 0 throttle rules to disk"), info("Saved tools enabled state to disk")}));
}

TEST_F(SettingsFilesTest, MissingWorkspaceFolderFailsTheSaveAndCreatesNothing) {
  saver.save_rules<models::BlockRule>(dir / "gone", {});
  pool.run_all();
  EXPECT_FALSE(fs::exists(dir / "gone"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], error("Failed to write 0 block rules: " +
                                  std::error_code(ENOENT, std::system_category()).message()));
}

TEST_F(SettingsFilesTest, ProxyStateIsWrittenOnTheCallingThread) {
  ASSERT_TRUE(save_proxy_state_to_file(dir.path(), true));
  EXPECT_EQ(file_text(dir / "proxy_state.json"), "{\n  \"configured\": true\n}");
  EXPECT_EQ(pool.pending(), 0u);

  const auto failed = save_proxy_state_to_file(dir / "missing", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to write proxy state: " + std::error_code(ENOENT, std::system_category()).message());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace corvane::state::settings_test
