// The health task on a manual clock with canned probes: when it probes, what it announces and
// delivers, and how a failed desktop notification shows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../state/app_state_support.h"
#include "base/blocking_pool.h"
#include "base/clock.h"
#include "health/monitor.h"
#include "health/task.h"
#include "models/json_form.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/recording_event_sink.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::health {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using state::testing::RecordingSystemProxy;
using state::testing::ScratchHome;

constexpr int64_t kStartMs = 1704067200000;  // the manual clock's wall start

using corvane::testing::eventually;

// What the canned probes answer, and what they were asked.
struct FakeProbes {
  mutable std::mutex mu;
  probes::Results results;
  std::optional<std::string> local_ip = "192.168.1.20";
  std::vector<probes::Inputs> asked;

  std::size_t calls() const {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

asio::awaitable<probes::Results> fake_probe(std::shared_ptr<FakeProbes> fake, probes::Inputs inputs) {
  std::lock_guard lock(fake->mu);
  fake->asked.push_back(std::move(inputs));
  co_return fake->results;
}

// The clock comes first: the task's wait holds a subscription to it until the runtime is gone. The
// pool comes before the runtime: the task may still hand it work until the runtime stops, and a job
// that ends after that hands its answer to a runtime that is gone, which takes nothing.
struct TaskRun {
  base::ManualClock clock;
  ScratchHome home;
  base::ThreadBlockingPool pool{2};
  corvane::testing::Runtime rt;
  std::shared_ptr<RecordingSystemProxy> system_proxy = std::make_shared<RecordingSystemProxy>();
  std::shared_ptr<state::RecordingEventSink> sink = std::make_shared<state::RecordingEventSink>();
  std::shared_ptr<FakeProbes> fake = std::make_shared<FakeProbes>();
  std::shared_ptr<state::AppState> app;

  explicit TaskRun(bool connect_sink = true) {
    state::AppStateOptions options;
    options.clock = &clock;
    options.executor = rt.executor();
    options.pool = &pool;
    options.system_proxy = system_proxy;
    app = state::AppState::create(home.data_dir(), options);
    if (connect_sink) app->events().connect(sink);
  }
  void start() {
    TaskOptions options;
    options.probe = [fake = fake](probes::Inputs inputs) { return fake_probe(fake, std::move(inputs)); };
    options.local_ip = [fake = fake] {
      std::lock_guard lock(fake->mu);
      return fake->local_ip;
    };
    monitor().start(app, std::move(options));
  }
  HealthMonitor& monitor() { return app->health_monitor(); }
  // The task waits for its next pass.
  bool parked() {
    return eventually([&] { return monitor().wake()->armed(); });
  }
  void set(HealthSetting setting, bool on) {
    ASSERT_TRUE(monitor().set_settings(home.data_dir(), setting, on).has_value());
  }
  ~TaskRun() {
    app->set_shutting_down();
    monitor().nudge();
  }
};

TEST(HealthTaskTest, AConfirmedProblemIsAnnouncedAndAFailedNotificationShows) {
  TaskRun run;
  run.start();
  ASSERT_TRUE(run.parked());
  run.set(HealthSetting::DesktopNotifications, true);
  run.monitor().proxy_intent(true, false);  // meant to run, and never started
  ASSERT_TRUE(run.parked());
  EXPECT_EQ(run.fake->calls(), 0u);  // monitoring is off: no probes and no announcement
  EXPECT_TRUE(run.sink->payloads_of("health:changed").empty());

  run.set(HealthSetting::Enabled, true);  // wakes the task: a pass at once
  ASSERT_TRUE(run.sink->wait_for("health:changed", 1));
  ASSERT_TRUE(run.parked());
  {
    std::lock_guard lock(run.fake->mu);
    ASSERT_EQ(run.fake->asked.size(), 1u);
    const probes::Inputs& asked = run.fake->asked[0];
    EXPECT_EQ(asked.token, run.monitor().probe_token());
    EXPECT_TRUE(asked.settings.enabled);
    EXPECT_FALSE(asked.proxy_running);
    EXPECT_EQ(asked.port, run.app->proxy_port());
  }
  const std::string settings =
      R"({"enabled":true,"proxyStopped":true,"proxyUnresponsive":true,"systemProxyChanged":true,)"
      R"("localIpChanged":true,"networkChanged":true,"internetUnreachable":false,"desktopNotifications":true,)"
      R"("notifyRecovery":true})";
  // The route could not be read (the canned probes give none).
  EXPECT_EQ(run.sink->payloads_of("health:changed")[0],
            fmt::format(R"({{"revision":4,"settings":{},"checkedAt":{},"activeIssues":[],"recentEvents":[],)"
                        R"("unavailableChecks":["networkChanged"],"systemProxySupported":true,)"
                        R"("networkChangeSupported":true,"desktopDeliveryFailed":false}})",
                        settings, kStartMs));

  run.sink->fail_health_notifications("Notifications are not allowed");
  corvane::testing::LogCapture log;
  run.clock.advance(30s);  // the next pass is due
  ASSERT_TRUE(run.sink->wait_for("health:changed", 2));
  const auto alerts = run.sink->payloads_of("health:alert");
  ASSERT_EQ(alerts.size(), 1u);
  const std::string id = nlohmann::json::parse(alerts[0]).at("id").get<std::string>();
  const std::string event = fmt::format(
      R"({{"id":"{}","kind":"proxyStopped","recovered":false,"detectedAt":{},"previousValue":null,)"
      R"("currentValue":null}})",
      id, kStartMs + 30000);
  EXPECT_EQ(alerts[0], event);
  ASSERT_EQ(run.sink->shown_health_events().size(), 1u);
  EXPECT_EQ(run.sink->shown_health_events()[0].id, id);
  EXPECT_EQ(
      run.sink->payloads_of("health:changed")[1],
      fmt::format(R"({{"revision":6,"settings":{},"checkedAt":{},"activeIssues":[{}],"recentEvents":[{}],)"
                  R"("unavailableChecks":["networkChanged"],"systemProxySupported":true,)"
                  R"("networkChangeSupported":true,"desktopDeliveryFailed":true}})",
                  settings, kStartMs + 30000, event, event));
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "Could not deliver network health notification: Notifications are not allowed"));

  // A settings change clears the flag.
  run.set(HealthSetting::NotifyRecovery, false);
  EXPECT_FALSE(run.monitor().snapshot().desktop_delivery_failed);
}

TEST(HealthTaskTest, WithoutASinkAProblemIsOnlyLogged) {
  TaskRun run(false);
  run.set(HealthSetting::Enabled, true);
  run.set(HealthSetting::DesktopNotifications, true);
  run.monitor().proxy_intent(true, false);
  corvane::testing::LogCapture log;
  run.start();
  ASSERT_TRUE(eventually([&] { return run.fake->calls() == 1; }));
  ASSERT_TRUE(run.parked());
  run.clock.advance(29s);  // not yet due
  run.clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return run.fake->calls() == 2 && run.monitor().wake()->armed(); }));
  EXPECT_EQ(run.monitor().snapshot().active_issues.size(), 1u);
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Network health problem (kind: proxyStopped)"));
  EXPECT_EQ(run.sink->health_notifications(), 0u);
}

TEST(HealthTaskTest, ThePassIntervalIsTheTasks) {
  TaskRun run;
  run.set(HealthSetting::Enabled, true);
  TaskOptions options;
  options.interval = 5min;
  options.probe = [fake = run.fake](probes::Inputs inputs) { return fake_probe(fake, std::move(inputs)); };
  options.local_ip = [] { return std::optional<std::string>(); };
  run.monitor().start(run.app, std::move(options));
  ASSERT_TRUE(run.sink->wait_for("health:changed", 1));
  ASSERT_TRUE(run.parked());
  run.clock.advance(4min);
  run.monitor().wake()->notify();  // a wake ends the wait early
  ASSERT_TRUE(run.sink->wait_for("health:changed", 2));
  ASSERT_TRUE(run.parked());
  run.clock.advance(5min);
  ASSERT_TRUE(run.sink->wait_for("health:changed", 3));
  EXPECT_EQ(run.fake->calls(), 3u);
}

TEST(HealthTaskTest, ThePlatformSaysWhetherItCanReadTheSystemProxyBack) {
  TaskRun run;
  run.system_proxy->supported = false;
  run.start();
  EXPECT_FALSE(run.monitor().snapshot().system_proxy_supported);
  run.monitor().reset();
  EXPECT_FALSE(run.monitor().snapshot().system_proxy_supported);  // kept across a reset
}

}  // namespace
}  // namespace corvane::health
