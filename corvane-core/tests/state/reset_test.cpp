// The reset of persisted data: which files go, how failures are reported, that no queued save
// brings a file back, and that nothing in memory changes.
#include <gtest/gtest.h>

#include <future>

#include "app_state_support.h"
#include "network/config.h"
#include "state/app_state.h"
#include "state/hosts/ssl_hosts.h"
#include "state/traffic/client_catalog.h"
#include "state/traffic/saved_filters.h"
#include "support/log_capture.h"

namespace corvane::state {
namespace {

namespace fs = std::filesystem;
using corvane::testing::LogCapture;
using testing::file_text;
using testing::names_in;
using testing::put_file;

struct ResetTest : ::testing::Test {
  testing::ScratchHome home;
  base::ManualClock clock;
  const fs::path& dir = home.data_dir();
};

// The reset only removes: no event, the workspaces, scenarios and rules in memory as they were, and
// nothing written back; the empty folder of each workspace is there for the next save to land in.
TEST_F(ResetTest, AResetWithNothingToRemoveSucceedsAndChangesNothingInMemory) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto built = testing::build_state(dir, clock);
  AppState& state = *built.state;
  const std::string before = state.active_workspace_id();
  const auto scenario = state.active_scenario_metadata();
  built.settle();
  // Nothing of the listed files is there now but what the first start wrote.
  fs::remove_all(dir / "workspaces");
  fs::remove(dir / "workspaces.json");

  auto sink = std::make_shared<RecordingEventSink>();
  state.events().connect(sink);
  LogCapture logs;
  ASSERT_TRUE(state.reset_persisted_data());
  built.settle();
  EXPECT_TRUE(sink->emitted().empty());
  const auto info = logs.at(spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Reset persisted settings, preferences, and workspace rules"),
            info.end());
  EXPECT_EQ(state.active_workspace_id(), before);
  ASSERT_EQ(state.workspaces().size(), 1u);
  EXPECT_EQ(state.workspaces()[0].id, before);
  EXPECT_TRUE(state.scenario_registry(before));
  EXPECT_EQ(state.active_scenario_metadata(), scenario);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"analytics_distinct_id.txt", "workspaces"}));
  EXPECT_EQ(names_in(dir / "workspaces"), std::vector<std::string>{before});
  EXPECT_TRUE(names_in(dir / "workspaces" / before).empty());
}

TEST_F(ResetTest, EveryListedFileGoesAndWhatCannotGoIsReportedInOrder) {
  for (std::string_view name : {"health_settings.json", "network_config.json"}) put_file(dir / name, "{}");
  put_file(dir / "proxy_settings.json", R"({"allowLan":false})");
  put_file(dir / "mcp_settings.json", R"({"enabled":false})");
  put_file(dir / "ssl_hosts.json", "[]");
  put_file(dir / "client_catalog.json", "[]");
  put_file(dir / "proxy_state.json", R"({"configured":false})");
  put_file(dir / "certs" / "ca.pem", "kept");
  put_file(dir / "tools" / "mocks" / "body.json", "{}");
  // Folders in place of two files: unlinking them fails.
  put_file(dir / "mcp_auth_token" / "inside", "x");
  put_file(dir / "saved_filters.json" / "inside", "x");
  auto built = testing::build_state(dir, clock);
  AppState& state = *built.state;
  state.upsert_observed_client(ClientCatalogKind::Application, "Safari", "Safari", std::nullopt,
                               models::ClientRuntime::Native);
  ASSERT_EQ(state.client_catalog().get_client_catalog().size(), 1u);
  const std::string old_workspace = state.active_workspace_id();

  LogCapture logs;
  auto result = state.reset_persisted_data();
  ASSERT_FALSE(result);
  const std::string token = (dir / "mcp_auth_token").string();
  const std::string filters = (dir / "saved_filters.json").string();
  EXPECT_EQ(result.error(),
            "Failed to remove: " + token + ": Is a directory, " + filters + ": Is a directory");
  for (const auto& line : logs.at(spdlog::level::info))
    EXPECT_NE(line, "Reset persisted settings, preferences, and workspace rules");

  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"analytics_distinct_id.txt", "certs", "mcp_auth_token",
                                      "proxy_state.json", "saved_filters.json", "workspaces"}));
  EXPECT_TRUE(names_in(dir / "workspaces" / old_workspace).empty());
  EXPECT_EQ(state.active_workspace_id(), old_workspace);
  EXPECT_TRUE(state.client_catalog().get_client_catalog().empty());
  // The catalog stays off for the rest of the run.
  state.upsert_observed_client(ClientCatalogKind::Application, "Mail", "Mail", std::nullopt,
                               models::ClientRuntime::Native);
  EXPECT_TRUE(state.client_catalog().get_client_catalog().empty());
}

TEST_F(ResetTest, ASaveStillQueuedBeforeTheResetDoesNotRecreateItsFile) {
  auto built = testing::build_state(dir, clock);
  AppState& state = *built.state;
  built.settle();  // the first start's saves are done

  // A pool whose one thread is held while the save is queued behind it.
  auto gate = std::make_shared<std::promise<void>>();
  base::ThreadBlockingPool held(1);
  held.post([f = gate->get_future().share()] { f.wait(); });
  testing::Built second;
  {
    AppStateOptions options;
    options.clock = &clock;
    options.pool = &held;
    options.rule_intake = std::make_shared<testing::RecordingIntake>();
    second.state = AppState::create(dir, options);
  }
  (void)state;
  ASSERT_TRUE(second.state->ssl_hosts().add({"h", "a.test", SslTargetType::Host, true, {}, {}}));
  ASSERT_TRUE(second.state->reset_persisted_data());
  gate->set_value();
  held.join();
  EXPECT_FALSE(fs::exists(dir / "ssl_hosts.json"));
  // The start's own background save of the tool switches was queued too, and is gone with the rest.
  EXPECT_TRUE(fs::exists(second.state->workspace_dir()));
  EXPECT_FALSE(fs::exists(second.state->workspace_dir() / "tools_enabled.json"));
}

TEST_F(ResetTest, SettingsInMemorySurviveAReset) {
  auto built = testing::build_state(dir, clock);
  AppState& state = *built.state;
  state.store_proxy_port(8888);
  state.store_allow_lan(true);
  network::config::NetworkConfig changed;
  changed.no_proxy_hosts = {"corp.test"};
  state.set_network_config(changed);
  ASSERT_TRUE(state.reset_persisted_data());
  EXPECT_EQ(state.proxy_port(), 8888);
  EXPECT_TRUE(state.allow_lan());
  EXPECT_EQ(state.network_config()->no_proxy_hosts, std::vector<std::string>{"corp.test"});
  // The next ordinary saves write their files again, a workspace's rules too.
  state.save_proxy_settings_to_file();
  state.save_rules_to_file<models::BlockRule>();
  built.settle();
  EXPECT_NE(file_text(dir / "proxy_settings.json").find("\"port\": 8888"), std::string::npos);
  EXPECT_EQ(file_text(state.workspace_dir() / "block_rules.json"), "[]");
}

}  // namespace
}  // namespace corvane::state
