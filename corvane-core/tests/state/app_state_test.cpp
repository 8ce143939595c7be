// The state object as the proxy path uses it: construction defaults, the network snapshot, remote
// devices, the asynchronous breakpoint wait, the interception decision and the gated questions.
#include "state/app_state.h"
#include "state/mcp/mcp.h"
#include "state/network.h"
#include "state/traffic/breakpoints.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "app_state_support.h"
#include "base/limits.h"
#include "health/monitor.h"
#include "network/config.h"
#include "network/connect.h"
#include "network/connect_coordinator.h"
#include "network/dialer.h"
#include "network/fair_semaphore.h"
#include "proxy/server/fd_budget.h"
#include "proxy/server/machinery.h"
#include "rules/engine.h"
#include "state/app_state_options.h"
#include "state/hosts/interception_hosts.h"
#include "state/hosts/ssl_hosts.h"
#include "state/hosts/tls_passthrough_hosts.h"
#include "state/traffic/traffic_store.h"
#include "support/log_capture.h"
#include "support/tool_switches.h"
#include "telemetry/feature_flags.h"

namespace corvane::state {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScratchHome;

struct AppStateTest : ::testing::Test {
  ScratchHome home;
  base::ManualClock clock;
  testing::Built built = testing::build_state(home.data_dir(), clock);
  AppState& state = *built.state;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();

  void connect() { state.events().connect(sink); }
};

TEST_F(AppStateTest, AFreshStateHasTheDocumentedDefaults) {
  EXPECT_EQ(state.data_dir(), home.data_dir());
  EXPECT_EQ(state.proxy_port(), 4545);
  EXPECT_FALSE(state.allow_lan());
  EXPECT_FALSE(state.proxy_running());
  EXPECT_FALSE(state.mcp_enabled());
  EXPECT_TRUE(state.mcp_hide_sensitive_data());
  EXPECT_TRUE(state.system_proxy_control());
  EXPECT_EQ(state.traffic().request_count(), 0u);
  EXPECT_EQ(state.traffic().next_request_id(), "1");
  EXPECT_EQ(state.traffic().next_request_id(), "2");
  EXPECT_EQ(state.network_generation(), 0u);
  EXPECT_EQ(*state.network_config(), network::config::NetworkConfig{});
  EXPECT_GE(proxy::tunnel_budget(state)->capacity(), base::kTunnelLimits.min_open_count);
  EXPECT_EQ(state.connect_coordinator()->available_global(), base::kUpstreamLimits.max_connecting_count);
  EXPECT_EQ(state.health_monitor().probe_token().size(), 36u);
  EXPECT_EQ(state.tool_states(), models::ScenarioToolStates{});
}

// The proxy's pool, task registry and tunnel budget are made with the state, not at the first use of
// the proxy, so the budget is sized from the open-file limit once, at start-up.
TEST(AppStateConstruction, SizesTheTunnelBudgetWhileTheStateIsBuilt) {
  ScratchHome home;
  base::ManualClock clock;
  corvane::testing::LogCapture logs;
  const auto sized = [&] {
    std::size_t n = 0;
    for (const auto& line : logs.at(spdlog::level::debug)) n += line.starts_with("Tunnel budget sized to ");
    return n;
  };
  auto built = testing::build_state(home.data_dir(), clock);
  EXPECT_EQ(sized(), 1u);
  EXPECT_GE(proxy::tunnel_budget(*built.state)->capacity(), base::kTunnelLimits.min_open_count);
  EXPECT_EQ(sized(), 1u);
}

// The state is only ever the shared handle `create` makes: the MCP server made inside `create`, the
// recording writer and every proxy task keep a handle of it, which a copy or a state of its own on
// the stack would leave dangling.
TEST(AppStateConstruction, IsASharedHandleThatCreateMakes) {
  static_assert(!std::is_constructible_v<AppState, std::filesystem::path, const AppStateOptions&>);
  static_assert(!std::is_copy_constructible_v<AppState> && !std::is_move_constructible_v<AppState>);
  static_assert(std::is_same_v<decltype(AppState::create(std::filesystem::path(), AppStateOptions())),
                               std::shared_ptr<AppState>>);
  ScratchHome home;
  base::ManualClock clock;
  auto built = testing::build_state(home.data_dir(), clock);
  EXPECT_EQ(built.state->weak_from_this().lock(), built.state);
  EXPECT_EQ(built.state.use_count(), 1);  // nothing made with it keeps it alive
}

// The start-up line names the flag service's host, never the rest of its endpoint.
TEST(AppStateConstruction, TheFeatureFlagsLineNamesTheHostAlone) {
  using feature_flags::FeatureFlagConfig;
  const struct {
    std::optional<FeatureFlagConfig> config;
    std::string line;
  } cases[] = {
      {FeatureFlagConfig{"key", "https://flags.example.com"},
       "Remote feature flags are configured: flags.example.com"},
      {FeatureFlagConfig{"key", "https://user:secret@flags.example.com:8443/decide?token=t"},
       "Remote feature flags are configured: flags.example.com"},
      {std::nullopt, "Feature flags are off: this build names no feature flag endpoint"},
  };
  for (const auto& c : cases) EXPECT_EQ(feature_flags_line(c.config), c.line);
}

TEST_F(AppStateTest, NetworkSettingsSwapAsOneSnapshotWithTheirGeneration) {
  auto before = state.network_snapshot();
  network::config::NetworkConfig changed;
  changed.no_proxy_hosts = {"internal.test"};
  state.set_network_config(changed);
  auto after = state.network_snapshot();

  EXPECT_EQ(before->generation, 0u);
  EXPECT_TRUE(before->config->no_proxy_hosts.empty());  // a holder keeps what it took
  EXPECT_EQ(before->dialer->config, *before->config);
  EXPECT_EQ(after->generation, 1u);
  EXPECT_EQ(*after->config, changed);
  EXPECT_EQ(after->dialer->config, changed);
  EXPECT_EQ(state.dialer_source().dialer(), after->dialer);

  state.set_network_config({});
  EXPECT_EQ(state.network_generation(), 2u);
}

TEST_F(AppStateTest, ConcurrentReadersNeverPairNewSettingsWithAnOldDialer) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto snap = state.network_snapshot();
      const bool config_says = !snap->config->no_proxy_hosts.empty();
      const bool dialer_says = !snap->dialer->config.no_proxy_hosts.empty();
      if (config_says != dialer_says || config_says != (snap->generation % 2 == 1)) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) {
    network::config::NetworkConfig c;
    if (i % 2 == 0) c.no_proxy_hosts = {"odd-generation.test"};
    state.set_network_config(c);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(AppStateRemoteIp, OnlyLoopbackTextsAreLocal) {
  const std::vector<std::pair<std::string_view, bool>> cases = {{"127.0.0.1", false},
                                                                {"127.10.0.3", false},
                                                                {"127.", false},
                                                                {"localhost", false},
                                                                {"::1", false},
                                                                {"127", true},
                                                                {"192.168.1.20", true},
                                                                {"::ffff:127.0.0.1", true},
                                                                {"Localhost", true},
                                                                {"0.0.0.0", true},
                                                                {"", true}};
  for (auto [ip, remote] : cases) EXPECT_EQ(AppState::is_remote_ip(ip), remote) << ip;
}

TEST_F(AppStateTest, RemoteDevicesAreAnnouncedWhenNewAndCountedAfterwards) {
  connect();
  EXPECT_TRUE(state.track_remote_device("192.168.1.20"));
  const std::string first_seen = "2024-01-01T00:00:00Z";
  ASSERT_EQ(sink->payloads_of("proxy:remote-devices").size(), 1u);
  EXPECT_EQ(sink->payloads_of("proxy:remote-devices")[0],
            R"([{"id":"192.168.1.20","name":"192.168.1.20","ipAddress":"192.168.1.20","requestCount":1,)"
            R"("firstSeen":")" +
                first_seen + R"(","lastSeen":")" + first_seen + R"("}])");

  clock.advance(5s);
  EXPECT_FALSE(state.track_remote_device("192.168.1.20"));
  EXPECT_EQ(sink->payloads_of("proxy:remote-devices").size(), 1u);
  auto devices = state.get_remote_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].request_count, 2u);
  EXPECT_EQ(devices[0].first_seen.to_rfc3339(), first_seen);
  EXPECT_EQ(devices[0].last_seen.to_rfc3339(), "2024-01-01T00:00:05Z");
  EXPECT_EQ(state.remote_device_name("192.168.1.20"), "192.168.1.20");
  EXPECT_EQ(state.remote_device_name("10.0.0.1"), std::nullopt);

  state.clear_remote_devices();
  state.clear_remote_devices();
  EXPECT_EQ(sink->payloads_of("proxy:remote-devices").back(), "[]");
  EXPECT_EQ(sink->payloads_of("proxy:remote-devices").size(), 3u);
}

TEST_F(AppStateTest, RemoteDeviceCountsSurviveConcurrentFirstContacts) {
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) created += state.track_remote_device("10.1.1.1") ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(state.get_remote_devices().at(0).request_count, 400u);
}

// --- the asynchronous breakpoint wait ---

struct BreakpointWaitTest : AppStateTest {
  asio::io_context io;  // one thread: a blocked thread would stall every other task

  std::future<std::optional<BreakpointAction>> start_wait() {
    return asio::co_spawn(
        io,
        state.wait_for_breakpoint("rule-1", "7", "POST", "https://api.test/x", {{"Host", "api.test"}},
                                  models::Bytes{0x62}, std::nullopt, models::BreakpointPhase::Request),
        asio::use_future);
  }
  void pump() {
    if (io.stopped()) io.restart();  // a loop that ran out of work stays stopped until told
    io.run_for(1ms);
  }
  // Runs the loop until the hit is pending, so a decision can be made.
  std::string pending_hit_id() {
    for (int i = 0; i < 1000 && state.breakpoints().pending().empty(); ++i) pump();
    EXPECT_EQ(state.breakpoints().pending().size(), 1u);
    return state.breakpoints().pending().empty() ? "" : state.breakpoints().pending()[0].hit.id;
  }
  std::optional<BreakpointAction> finish(std::future<std::optional<BreakpointAction>>& result) {
    for (int i = 0; i < 2000 && result.wait_for(0s) != std::future_status::ready; ++i) pump();
    EXPECT_EQ(result.wait_for(0s), std::future_status::ready);
    return result.get();
  }
};

TEST_F(BreakpointWaitTest, ADecisionFromAnotherThreadResumesTheWaitWithoutBlockingTheLoop) {
  connect();
  auto result = start_wait();
  const std::string hit = pending_hit_id();
  EXPECT_TRUE(hit.starts_with("bp-"));
  ASSERT_EQ(sink->payloads_of("breakpoint:hit").size(), 1u);

  // While the exchange waits, the loop's only thread still serves other work.
  bool other_ran = false;
  asio::post(io, [&] { other_ran = true; });
  io.run_for(5ms);
  EXPECT_TRUE(other_ran);

  BreakpointAction action{hit,          true,         std::string("https://api.test/y"),
                          std::nullopt, std::nullopt, std::nullopt};
  std::thread([&] { EXPECT_TRUE(state.resolve_breakpoint(action)); }).join();
  EXPECT_EQ(finish(result), action);
  EXPECT_TRUE(state.breakpoints().pending().empty());
}

TEST_F(BreakpointWaitTest, CancelDeliversAStopDecision) {
  connect();
  auto result = start_wait();
  const std::string hit = pending_hit_id();
  ASSERT_TRUE(state.cancel_pending_breakpoint(hit));
  auto action = finish(result);
  ASSERT_TRUE(action);
  EXPECT_FALSE(action->continue_request);
  EXPECT_EQ(sink->payloads_of("breakpoint:resolved"), std::vector<std::string>{"\"" + hit + "\""});
}

TEST_F(BreakpointWaitTest, ThreeHundredSecondsOnTheClockTimeTheWaitOut) {
  connect();
  corvane::testing::LogCapture logs;
  auto result = start_wait();
  const std::string hit = pending_hit_id();
  clock.advance(299s);
  io.run_for(5ms);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(finish(result), std::nullopt);
  EXPECT_EQ(sink->payloads_of("breakpoint:timeout"), std::vector<std::string>{"\"" + hit + "\""});
  EXPECT_TRUE(state.breakpoints().pending().empty());
  EXPECT_EQ(logs.at(spdlog::level::warn),
            std::vector<std::string>{"Breakpoint " + hit + " timed out after 300 seconds"});
}

TEST_F(BreakpointWaitTest, WithNoWindowAndNoMcpClientTheExchangeGoesOnAtOnce) {
  auto result = start_wait();
  EXPECT_EQ(finish(result), std::nullopt);
  EXPECT_TRUE(state.breakpoints().pending().empty());

  auto started = asio::co_spawn(io, state.start_mcp_server(), asio::use_future);
  while (started.wait_for(0s) != std::future_status::ready) {
    if (io.stopped()) io.restart();
    io.run_for(1ms);
  }
  ASSERT_TRUE(started.get());
  ASSERT_TRUE(state.mcp_server_running());
  auto waiting = start_wait();
  const std::string hit = pending_hit_id();
  EXPECT_FALSE(hit.empty());
  ASSERT_TRUE(state.cancel_pending_breakpoint(hit));
  EXPECT_EQ(finish(waiting)->continue_request, false);
}

// The wait dies with its loop; its hit stays pending until it is cancelled, which then reaches
// nobody.
TEST_F(BreakpointWaitTest, StoppingTheLoopWhileParkedLeavesTheHitPendingUntilCancelled) {
  connect();
  {
    asio::io_context short_lived;
    asio::co_spawn(short_lived,
                   state.wait_for_breakpoint("r", "1", "GET", "http://a.test/", {}, std::nullopt,
                                             std::nullopt, models::BreakpointPhase::Response),
                   asio::detached);
    for (int i = 0; i < 1000 && state.breakpoints().pending().empty(); ++i) short_lived.run_for(1ms);
    ASSERT_EQ(state.breakpoints().pending().size(), 1u);
  }  // the suspended wait is destroyed with its loop
  const auto pending = state.breakpoints().pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(sink->payloads_of("breakpoint:resolved").empty());
  const auto cancelled = state.cancel_pending_breakpoint(pending[0].hit.id);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->delivered);
  EXPECT_TRUE(state.breakpoints().pending().empty());
}

// --- the interception decision ---

SslHost ssl_entry(std::string id, std::string host, SslTargetType type, bool enabled = true) {
  return {std::move(id), std::move(host), type, enabled, {}, {}};
}

TEST_F(AppStateTest, InterceptionFollowsHostEntriesThenApplicationsMinusPassThroughHosts) {
  ASSERT_TRUE(state.ssl_hosts().add(ssl_entry("h1", "*.shop.test", SslTargetType::Host)));
  ASSERT_TRUE(state.ssl_hosts().add(ssl_entry("h2", "off.test", SslTargetType::Host, false)));
  ASSERT_TRUE(state.ssl_hosts().add(ssl_entry("a1", "Safari", SslTargetType::Application)));
  ASSERT_TRUE(state.ssl_hosts().add(ssl_entry("h3", "mtalk.google.com", SslTargetType::Host)));
  ASSERT_TRUE(state.tls_passthrough_hosts().set_tls_passthrough_hosts({"bank.test", "*.pinned.test"}));

  struct Case {
    std::string_view host;
    std::optional<std::string_view> app;
    bool intercepted;
  };
  const std::vector<Case> cases = {
      {"shop.test", {}, true},
      {"API.Shop.Test.", {}, true},
      {"evilshop.test", {}, false},
      {"off.test", {}, false},
      {"news.test", {}, false},
      {"news.test", "Safari", true},
      {"news.test", "safari", false},
      {"bank.test", "Safari", false},
      {"www.bank.test", "Safari", false},
      {"pinned.test", "Safari", false},
      {"a.pinned.test", "Safari", false},
      {"mtalk.google.com", {}, false},
      {"mtalk4.google.com", "Safari", false},
      {"alt7-mtalk.google.com", "Safari", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state.is_ssl_enabled_for_request(c.host, c.app), c.intercepted)
        << c.host << " / " << c.app.value_or("-");
  EXPECT_TRUE(state.is_ssl_enabled("x.shop.test"));
}

TEST(BuiltinNonHttpHosts, OnlyThePushMessagingFamily) {
  for (std::string_view host : {"mtalk.google.com", " MTALK.google.com. ", "mtalk12.google.com",
                                "alt1-mtalk.google.com", "alt42-mtalk.google.com"})
    EXPECT_TRUE(is_builtin_non_http_host(host)) << host;
  for (std::string_view host :
       {"google.com", "mtalkx.google.com", "mtalk1a.google.com", "alt-mtalk.google.com",
        "alt1-mtalk4.google.com", "altx-mtalk.google.com", "mtalk.google.com.evil", "xmtalk.google.com"})
    EXPECT_FALSE(is_builtin_non_http_host(host)) << host;
}

// --- gated questions and tracking ---

TEST_F(AppStateTest, SwitchedOffToolsAnswerNoEvenForATrackedRule) {
  state.track_request_breakpoint_rule("5", "rule-a");
  state.track_request_breakpoint_rule("5", "rule-b");
  corvane::state::ToolSwitchesForTests::set(state, {});
  EXPECT_EQ(state.get_tracked_response_breakpoint_rule("5"), std::nullopt);
  EXPECT_EQ(state.should_break("http://a.test/", "GET", models::BreakpointPhase::Request), std::nullopt);
  EXPECT_FALSE(state.has_matching_request_breakpoint("http://a.test/", "GET"));
  EXPECT_FALSE(state.has_matching_map_local("http://a.test/", "GET"));
  EXPECT_FALSE(state.has_matching_request_script("http://a.test/", "GET"));
  EXPECT_EQ(state.get_throttle_delays("http://a.test/", "GET"), std::nullopt);
  state.clear_request_breakpoint_rule("5");
  state.clear_request_breakpoint_rule("never-tracked");
}

TEST_F(AppStateTest, RequestsCarryTheScenarioTheyWereCapturedUnder) {
  const auto active = state.active_scenario_attribution();
  ASSERT_TRUE(active.scenario_id);
  EXPECT_EQ(active.scenario_name, "Current setup");

  models::HttpRequest request;
  request.id = state.traffic().next_request_id();
  request.method = "GET";
  request.url = "http://a.test/";
  request.scenario_id = active.scenario_id;
  request.scenario_name = active.scenario_name;
  state.traffic().emit_request(request);
  EXPECT_EQ(state.request_scenario_attribution(request.id), active);
  EXPECT_EQ(state.request_scenario_attribution("999"), ScenarioAttribution{});
}

TEST_F(AppStateTest, CertificateOperationsRunOneAtATime) {
  asio::io_context io;
  std::vector<std::string> order;
  auto op = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await state.hold_certificate_operation();
    order.push_back(name + " start");
    asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
    co_await pause.async_wait(asio::use_awaitable);
    order.push_back(name + " end");
  };
  asio::co_spawn(io, op("first"), asio::detached);
  asio::co_spawn(io, op("second"), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first start", "first end", "second start", "second end"}));
}

}  // namespace
}  // namespace corvane::state
