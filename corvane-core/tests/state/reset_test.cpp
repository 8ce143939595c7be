// The reset of persisted data: which files go, how failures are reported, that no queued save
// brings a file back, and that the state starts afresh on disk and in memory.
#include <gtest/gtest.h>

#include <future>

#include "app_state_support.h"
#include "network/config.h"
#include "state/app_state.h"
#include "state/ssl_hosts.h"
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

TEST_F(ResetTest, AResetWithNothingToRemoveSucceedsAndStartsAfresh) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto built = testing::build_state(dir, clock);
  AppState& state = *built.state;
  const std::string before = state.active_workspace_id();
  built.settle();
  // Nothing of the listed files is there now but what the first start wrote.
  fs::remove_all(dir / "workspaces");
  fs::remove(dir / "workspaces.json");

  auto sink = std::make_shared<RecordingEventSink>();
  state.events().connect(sink);
  LogCapture logs;
  ASSERT_TRUE(state.reset_persisted_data());
  EXPECT_EQ(sink->payloads_of("tools:enabled-updated"),
            std::vector<std::string>{R"({"mapLocalEnabled":false,"breakpointsEnabled":false,)"
                                     R"("blockListEnabled":false,"networkConditioningEnabled":false,)"
                                     R"("scriptingEnabled":false})"});
  const auto info = logs.at(spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Reset persisted settings, preferences, and workspace rules"),
            info.end());
  const std::string after = state.active_workspace_id();
  EXPECT_NE(after, before);
  EXPECT_EQ(state.workspaces().size(), 1u);
  EXPECT_EQ(state.workspaces()[0].name, "Default");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"workspaces", "workspaces.json"}));
  EXPECT_EQ(names_in(dir / "workspaces"), std::vector<std::string>{after});
  EXPECT_TRUE(fs::exists(dir / "workspaces" / after / "scenarios.json"));
  EXPECT_FALSE(state.scenario_registry(before));
  EXPECT_EQ(state.active_scenario_metadata()->name, "Current setup");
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

  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"certs", "mcp_auth_token", "proxy_state.json",
                                                     "saved_filters.json", "workspaces", "workspaces.json"}));
  EXPECT_FALSE(fs::exists(dir / "workspaces" / old_workspace));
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
  // The fresh start's own background save of the tool switches was requested after the reset.
  EXPECT_TRUE(fs::exists(second.state->workspace_dir() / "tools_enabled.json"));
}

TEST_F(ResetTest, SettingsInMemorySurviveAReset) {
  auto built = testing::build_state(dir, clock);
  AppState& state = *built.state;
  state.set_proxy_port(8888);
  state.set_allow_lan(true);
  network::config::NetworkConfig changed;
  changed.no_proxy_hosts = {"corp.test"};
  state.set_network_config(changed);
  ASSERT_TRUE(state.reset_persisted_data());
  EXPECT_EQ(state.proxy_port(), 8888);
  EXPECT_TRUE(state.allow_lan());
  EXPECT_EQ(state.network_config()->no_proxy_hosts, std::vector<std::string>{"corp.test"});
}

}  // namespace
}  // namespace corvane::state
