// The monitor's state driven pass by pass on made-up instants: when a change is confirmed, when it
// is due for delivery, and what the proxy's start and stop and the switches forget.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "health/monitor.h"
#include "health/runtime.h"

namespace corvane::health {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kEpochMs = 1704067200000;  // 2024-01-01T00:00:00Z

// A runtime with monitoring on and a clock of whole seconds since the start.
struct Passes {
  Runtime rt;
  Passes() {
    HealthSettings on;
    on.enabled = true;
    rt.change_settings(on);
  }
  static Instant at(std::chrono::seconds t) {
    return {base::ManualClock::kDefaultMonotonicStart + t, kEpochMs + t.count() * 1000};
  }
  std::vector<Produced> pass(std::chrono::seconds t, Observations seen) {
    auto produced = rt.apply(rt.generation, seen, at(t));
    EXPECT_TRUE(produced.has_value());
    return produced.value_or(std::vector<Produced>{});
  }
  std::vector<Produced> stopped(std::chrono::seconds t, bool problem) {
    return pass(t, Observations{{{problem, HealthKind::ProxyStopped}}, {}, {}});
  }
  std::vector<Produced> lan(std::chrono::seconds t, std::optional<std::string> ip) {
    Observations seen;
    seen.local_ip = std::move(ip);
    return pass(t, seen);
  }
};

TEST(HealthDetectorTest, AProblemOpensOnTheSecondPassTwentySecondsOnAndIsDeliveredOnce) {
  Passes p;
  EXPECT_TRUE(p.stopped(0s, true).empty());
  EXPECT_TRUE(p.stopped(19s, true).empty());  // two observations, but only 19 s apart
  auto opened = p.stopped(20s, true);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].second);
  EXPECT_EQ(opened[0].first.kind, HealthKind::ProxyStopped);
  EXPECT_FALSE(opened[0].first.recovered);
  EXPECT_EQ(opened[0].first.detected_at, kEpochMs + 20000);
  EXPECT_FALSE(opened[0].first.previous_value.has_value());
  ASSERT_EQ(p.rt.active_issues.size(), 1u);
  EXPECT_EQ(p.rt.active_issues[0], opened[0].first);  // the same event stays the issue
  EXPECT_EQ(p.rt.recent_events, std::vector<HealthEvent>{opened[0].first});
  EXPECT_EQ(p.rt.checked_at, kEpochMs + 20000);
  // Still stopped: no second event.
  EXPECT_TRUE(p.stopped(50s, true).empty());
  EXPECT_TRUE(p.stopped(80s, true).empty());
  EXPECT_EQ(p.rt.recent_events.size(), 1u);

  // A single agreeing pass in a run of disagreeing ones starts the count again.
  Passes q;
  q.stopped(0s, true);
  q.stopped(30s, false);
  EXPECT_TRUE(q.stopped(60s, true).empty());
  EXPECT_EQ(q.stopped(90s, true).size(), 1u);
}

TEST(HealthDetectorTest, ReopeningWithinFiveMinutesIsRecordedButNotDelivered) {
  Passes p;
  p.stopped(0s, true);
  ASSERT_TRUE(p.stopped(30s, true).at(0).second);
  p.stopped(60s, false);
  auto closed = p.stopped(90s, false);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0].first.recovered);
  EXPECT_TRUE(closed[0].second);  // its opening was delivered and recovery is wanted
  EXPECT_TRUE(p.rt.active_issues.empty());

  p.stopped(120s, true);
  auto reopened = p.stopped(150s, true);  // 120 s after the last alert
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_FALSE(reopened[0].second);
  EXPECT_EQ(p.rt.active_issues.size(), 1u);
  p.stopped(180s, false);
  auto reclosed = p.stopped(210s, false);
  ASSERT_EQ(reclosed.size(), 1u);
  EXPECT_FALSE(reclosed[0].second);  // nobody heard of that opening
  EXPECT_EQ(p.rt.recent_events.size(), 4u);

  // Past the five minutes an opening is delivered again.
  p.stopped(330s, true);
  EXPECT_TRUE(p.stopped(360s, true).at(0).second);
}

TEST(HealthDetectorTest, ARecoveryIsDeliveredOnlyWithNotifyRecovery) {
  for (const bool notify : {true, false}) {
    Passes p;
    HealthSettings s = p.rt.settings;
    s.notify_recovery = notify;
    p.rt.change_settings(s);
    p.stopped(0s, true);
    p.stopped(30s, true);
    p.stopped(60s, false);
    auto closed = p.stopped(90s, false);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].second, notify);
    EXPECT_EQ(p.rt.recent_events.front(), closed[0].first);  // recorded either way
  }
}

TEST(HealthDetectorTest, ProxyIntentForgetsTheProxyKindsWithoutAnEvent) {
  Passes p;
  Observations all{{{true, HealthKind::ProxyStopped},
                    {true, HealthKind::ProxyUnresponsive},
                    {true, HealthKind::SystemProxyChanged},
                    {true, HealthKind::InternetUnreachable}},
                   {},
                   {}};
  HealthSettings s = p.rt.settings;
  s.internet_unreachable = true;
  p.rt.change_settings(s);
  p.pass(0s, all);
  EXPECT_EQ(p.pass(30s, all).size(), 4u);
  EXPECT_EQ(p.rt.active_issues.size(), 4u);
  const uint64_t revision = p.rt.revision;
  const uint64_t generation = p.rt.generation;
  p.rt.set_proxy_intent(false, true);
  EXPECT_FALSE(p.rt.intent_system_proxy);  // never without running
  EXPECT_EQ(p.rt.generation, generation + 1);
  EXPECT_EQ(p.rt.revision, revision + 1);
  ASSERT_EQ(p.rt.active_issues.size(), 1u);
  EXPECT_EQ(p.rt.active_issues[0].kind, HealthKind::InternetUnreachable);
  EXPECT_EQ(p.rt.recent_events.size(), 4u);  // no recovery events

  // A pass begun before the change is thrown away whole.
  EXPECT_FALSE(p.rt.apply(generation, all, Passes::at(60s)).has_value());
  EXPECT_EQ(p.rt.revision, revision + 1);
}

TEST(HealthDetectorTest, ALanAddressChangeGivesOneEventWithBothValues) {
  Passes p;
  EXPECT_TRUE(p.lan(0s, "192.168.1.20").empty());  // primes
  EXPECT_TRUE(p.lan(30s, "10.0.0.7").empty());
  auto changed = p.lan(60s, "10.0.0.7");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].second);
  EXPECT_EQ(changed[0].first.kind, HealthKind::LocalIpChanged);
  EXPECT_EQ(changed[0].first.previous_value, "192.168.1.20");
  EXPECT_EQ(changed[0].first.current_value, "10.0.0.7");
  EXPECT_TRUE(p.rt.active_issues.empty());  // a change is no issue
  EXPECT_TRUE(p.lan(90s, "10.0.0.7").empty());

  // Gone: an event with no current value, not delivered within five minutes of the last.
  p.lan(120s, std::nullopt);
  auto gone = p.lan(150s, std::nullopt);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].first.previous_value, "10.0.0.7");
  EXPECT_FALSE(gone[0].first.current_value.has_value());
  EXPECT_FALSE(gone[0].second);

  // A value seen once and then back to the baseline is no change.
  Passes q;
  q.lan(0s, "192.168.1.20");
  q.lan(30s, "10.0.0.7");
  EXPECT_TRUE(q.lan(60s, "192.168.1.20").empty());
  EXPECT_TRUE(q.lan(90s, "10.0.0.7").empty());
}

TEST(HealthDetectorTest, AnUnreadableRoutePausesItsWatch) {
  Passes p;
  auto route = [&](std::chrono::seconds t, std::optional<std::string> r) {
    Observations seen;
    if (!r) seen.checks.push_back({std::nullopt, HealthKind::NetworkChanged});
    seen.default_route = std::move(r);
    return p.pass(t, seen);
  };
  route(0s, "eth0 \u00b7 192.168.1.1");
  route(30s, "wlan0 \u00b7 10.0.0.1");
  EXPECT_TRUE(route(60s, std::nullopt).empty());
  EXPECT_EQ(p.rt.unavailable_checks, std::vector<HealthKind>{HealthKind::NetworkChanged});
  EXPECT_EQ(p.rt.network_change.candidate, "wlan0 \u00b7 10.0.0.1");  // kept, its run paused
  EXPECT_TRUE(route(90s, "wlan0 \u00b7 10.0.0.1").empty());           // counts from one again
  EXPECT_TRUE(p.rt.unavailable_checks.empty());
  EXPECT_EQ(route(120s, "wlan0 \u00b7 10.0.0.1").size(), 1u);
  // Back unchanged after a gap: nothing.
  route(150s, std::nullopt);
  EXPECT_TRUE(route(180s, "wlan0 \u00b7 10.0.0.1").empty());
  EXPECT_TRUE(route(210s, "wlan0 \u00b7 10.0.0.1").empty());
}

TEST(HealthDetectorTest, RecentEventsKeepTheTwentyNewest) {
  Passes p;
  p.lan(0s, "10.0.0.0");
  std::vector<std::string> ids;
  std::chrono::seconds t = 0s;
  for (int i = 1; i <= 25; ++i) {
    const std::string ip = "10.0.0." + std::to_string(i);
    p.lan(t += 30s, ip);
    auto changed = p.lan(t += 30s, ip);
    ASSERT_EQ(changed.size(), 1u) << i;
    ids.push_back(changed[0].first.id);
  }
  ASSERT_EQ(p.rt.recent_events.size(), 20u);
  EXPECT_EQ(p.rt.recent_events.front().id, ids[24]);
  EXPECT_EQ(p.rt.recent_events.back().id, ids[5]);
  EXPECT_EQ(p.rt.recent_events.front().current_value, "10.0.0.25");
}

TEST(HealthDetectorTest, SwitchesOffForgetAndSwitchesOnStartAfresh) {
  Passes p;
  const Observations stopped{{{true, HealthKind::ProxyStopped}}, "192.168.1.20", {}};
  p.pass(0s, stopped);
  p.pass(30s, stopped);
  ASSERT_EQ(p.rt.active_issues.size(), 1u);

  // Off and on again: the old address is forgotten, so the next one only primes.
  HealthSettings s = p.rt.settings;
  s.local_ip_changed = false;
  p.rt.change_settings(s);
  EXPECT_FALSE(p.rt.local_ip_change.primed);
  s.local_ip_changed = true;
  p.rt.change_settings(s);
  EXPECT_TRUE(p.lan(60s, "10.0.0.7").empty());
  EXPECT_TRUE(p.lan(90s, "10.0.0.7").empty());
  EXPECT_EQ(p.rt.active_issues.size(), 1u);  // the other kinds keep their issues

  // Monitoring off: issues, the pass time and the unavailable list go; the events stay; passes
  // change nothing.
  s.enabled = false;
  const uint64_t revision = p.rt.revision;
  p.rt.change_settings(s);
  EXPECT_TRUE(p.rt.active_issues.empty());
  EXPECT_FALSE(p.rt.checked_at.has_value());
  EXPECT_EQ(p.rt.recent_events.size(), 1u);
  EXPECT_EQ(p.rt.revision, revision + 1);
  EXPECT_FALSE(
      p.rt.apply(p.rt.generation, Observations{{{true, HealthKind::ProxyStopped}}, {}, {}}, Passes::at(130s))
          .has_value());

  // A reset counts the revision on and keeps the intent.
  p.rt.set_proxy_intent(true, true);
  p.rt.reset(false);
  EXPECT_EQ(p.rt.revision, revision + 3);
  EXPECT_TRUE(p.rt.recent_events.empty());
  EXPECT_EQ(p.rt.settings, HealthSettings{});
  EXPECT_TRUE(p.rt.intent_running && p.rt.intent_system_proxy);
  EXPECT_FALSE(p.rt.system_proxy_supported);
}

TEST(HealthDetectorTest, TheMonitorsConfirmationSpanHoldsForEveryWatch) {
  // The program's monitor keeps the 20 s span.
  HealthMonitor program;
  EXPECT_EQ(program.with_runtime([](Runtime& rt) { return rt.confirm_span; }), 20s);

  HealthMonitor quick(HealthTiming{.pass_interval = 500ms, .confirm_span = 2s});
  const auto span = quick.with_runtime([](Runtime& rt) { return rt.confirm_span; });
  Passes p;
  p.rt.confirm_span = span;
  EXPECT_TRUE(p.stopped(0s, true).empty());
  EXPECT_TRUE(p.stopped(1s, true).empty());  // two observations, but only 1 s apart
  EXPECT_EQ(p.stopped(2s, true).size(), 1u);
  Passes q;
  q.rt.confirm_span = span;
  q.lan(0s, "192.168.1.10");
  EXPECT_TRUE(q.lan(1s, "10.0.0.5").empty());
  EXPECT_EQ(q.lan(3s, "10.0.0.5").size(), 1u);
  // A reset keeps the span.
  quick.reset();
  EXPECT_EQ(quick.with_runtime([](Runtime& rt) { return rt.confirm_span; }), 2s);
}

}  // namespace
}  // namespace corvane::health
