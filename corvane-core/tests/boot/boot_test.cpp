// Starting the engine: the CA, the install id and the health task are made, a stale system proxy
// is reset once (or kept for the next try), and only an unmakeable data directory stops boot.
#include "boot/boot.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../state/app_state_support.h"
#include "base/blocking_pool.h"
#include "health/monitor.h"
#include "mcp/mcp_test_support.h"
#include "platform/credential_store.h"
#include "state/app_state.h"
#include "state/mcp/mcp.h"
#include "state/recording_event_sink.h"
#include "support/log_capture.h"
#include "support/runtime.h"
#include "telemetry/error_tracking.h"
#include "telemetry/feature_flags.h"

namespace corvane::boot {
namespace {

using corvane::testing::LogCapture;
using corvane::testing::Runtime;
using state::testing::RecordingSystemProxy;
using state::testing::ScratchHome;

struct Booting {
  ScratchHome home;
  Runtime rt;
  base::ThreadBlockingPool pool{1};
  std::shared_ptr<RecordingSystemProxy> system_proxy = std::make_shared<RecordingSystemProxy>();

  BootOptions options(bool manage) {
    BootOptions o;
    o.manage_system_proxy = manage;
    o.state.executor = rt.executor();
    o.state.pool = &pool;
    o.state.system_proxy = system_proxy;
    o.state.credentials = std::make_shared<platform::MemoryCredentialStore>();
    return o;
  }
  void say_configured() {
    std::ofstream(home.data_dir() / "proxy_state.json") << "{\n  \"configured\": true\n}";
  }
  std::string proxy_state() const {
    std::ifstream in(home.data_dir() / "proxy_state.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  ~Booting() { pool.join(); }
};

TEST(BootTest, BootMakesTheCaAndTheIdAndResetsAStaleSystemProxyOnce) {
  Booting b;
  b.say_configured();
  auto sink = std::make_shared<state::RecordingEventSink>();
  auto options = b.options(true);
  options.event_sink = sink;
  auto app = boot_core(b.home.data_dir(), std::move(options));
  ASSERT_TRUE(app.has_value());
  EXPECT_TRUE(std::filesystem::exists(b.home.data_dir() / "certs" / "quorlin-ca.crt"));
  EXPECT_TRUE(std::filesystem::exists(b.home.data_dir() / "analytics_distinct_id.txt"));
  EXPECT_EQ((*app)->analytics_distinct_id().size(), 36u);
  EXPECT_EQ(b.system_proxy->resets, 1);
  EXPECT_NE(b.proxy_state().find("false"), std::string::npos);
  EXPECT_TRUE((*app)->events().is_connected());
  EXPECT_FALSE((*app)->error_tracker()->is_enabled());
  EXPECT_FALSE((*app)->feature_flags().configured());

  LogCapture log;
  shutdown_core(**app);
  EXPECT_TRUE((*app)->is_shutting_down());
  EXPECT_EQ(b.system_proxy->resets, 1);  // nothing recorded as configured any more
  final_flush_core(*app);
  EXPECT_TRUE(log.at(spdlog::level::warn).empty());
}

TEST(BootTest, BootStartsTheHealthTask) {
  Booting b;
  b.system_proxy->supported = false;
  auto sink = std::make_shared<state::RecordingEventSink>();
  auto options = b.options(true);
  options.event_sink = sink;
  auto app = boot_core(b.home.data_dir(), std::move(options));
  ASSERT_TRUE(app.has_value());
  health::HealthMonitor& monitor = (*app)->health_monitor();
  EXPECT_FALSE(monitor.snapshot().system_proxy_supported);
  // Monitoring on wakes the running task, whose pass announces the new state. (Only local checks
  // are on by default, so nothing leaves the machine.)
  ASSERT_TRUE(monitor.set_settings(b.home.data_dir(), health::HealthSetting::Enabled, true).has_value());
  ASSERT_TRUE(sink->wait_for("health:changed", 1));
  EXPECT_TRUE(monitor.snapshot().checked_at.has_value());
  shutdown_core(**app);
  monitor.nudge();  // the task sees the flag and ends
}

// The shutdown waits for the MCP sessions to end while the runtime still runs them: a session holds
// the state and logs to its last step, so one left running would end inside the runtime's teardown
// or after the process's loggers are gone.
TEST(BootTest, ShutdownEndsTheMcpSessionsBeforeItReturns) {
  Booting b;
  auto app = boot_core(b.home.data_dir(), b.options(false));
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(b.rt.run((*app)->start_mcp_server()));
  mcp::testing::RawClient client(b.home.data_dir() / "mcp" / "default.sock");
  ASSERT_TRUE(mcp::testing::handshake(client));
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                          "\n"));
  ASSERT_EQ(client.line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");

  LogCapture log;
  // With the runtime held up, nothing the stop signalled can end before the shutdown returns.
  auto held = b.rt.hold(std::chrono::milliseconds(300));
  shutdown_core(**app);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "MCP stdio session ended: Cancelled"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "MCP stdio transport stopped accepting connections"));
  held->release();
  EXPECT_TRUE(client.closed_unwritten());
}

TEST(BootTest, AFailedResetKeepsTheRecordForTheNextTry) {
  Booting b;
  b.say_configured();
  b.system_proxy->answer = std::unexpected(std::string("settings refused"));
  auto app = boot_core(b.home.data_dir(), b.options(true));
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(b.system_proxy->resets, 1);
  EXPECT_NE(b.proxy_state().find("true"), std::string::npos);
  shutdown_core(**app);
  EXPECT_EQ(b.system_proxy->resets, 2);
}

TEST(BootTest, WithoutSystemProxyControlNeitherBootNorShutdownTouchesIt) {
  Booting b;
  b.say_configured();
  auto app = boot_core(b.home.data_dir(), b.options(false));
  ASSERT_TRUE(app.has_value());
  shutdown_core(**app);
  EXPECT_EQ(b.system_proxy->resets, 0);
}

TEST(BootTest, UnreadableCaFilesAreLoggedAndBootGoesOn) {
  Booting b;
  { std::ofstream(b.home.data_dir() / "certs") << "not a folder"; }
  LogCapture log;
  auto app = boot_core(b.home.data_dir(), b.options(false));
  ASSERT_TRUE(app.has_value());
  EXPECT_FALSE(log.find(spdlog::level::err, "Failed to generate CA certificate at startup: ").empty());
}

TEST(BootTest, ADataDirectoryThatCannotBeMadeIsTheOneError) {
  Booting b;
  { std::ofstream(b.home.home() / "blocker") << "x"; }
  auto app = boot_core(b.home.home() / "blocker" / "data", b.options(false));
  EXPECT_FALSE(app.has_value());
}

}  // namespace
}  // namespace corvane::boot
