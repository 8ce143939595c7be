// Paused exchanges: actions reach their waiter once, time-outs on monotonic time, abandoned waits,
// edits validated and carried, and exactly one of many racing actors claiming a hit.
#include "state/traffic/breakpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <thread>

#include "state/events.h"
#include "state/recording_event_sink.h"
#include "support/log_capture.h"

namespace corvane::state {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LogCapture;

BreakpointHit request_pause() {
  BreakpointHit paused;
  paused.request_id = "42";
  paused.rule_id = "rule-1";
  paused.method = "POST";
  paused.url = "https://api.test/x";
  paused.headers = {{"Host", "api.test"}, {"A", "1"}};
  paused.body = models::Bytes{'b', 'o', 'd', 'y'};
  return paused;
}

BreakpointAction plain_continue(std::string id) {
  return {std::move(id), true, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

std::string json_text(const std::string& id) {
  return "\"" + id + "\"";
}

struct BreakpointsTest : ::testing::Test {
  BreakpointsTest() { events.connect(sink); }

  // Spins (without sleeping) until a waiter on another thread has put its hit in the map.
  std::string await_pending() {
    for (;;) {
      auto hits = breakpoints.pending();
      if (!hits.empty()) return hits.front().hit.id;
      std::this_thread::yield();
    }
  }

  LogCapture logs;
  base::ManualClock clock;
  Events events;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  bool mcp_running = false;
  Breakpoints breakpoints{events, clock, [this] { return mcp_running; }};
};

TEST_F(BreakpointsTest, ActionReachesTheWaiterOnce) {
  auto wait = breakpoints.begin_breakpoint(request_pause());
  ASSERT_TRUE(wait);
  const std::string id = wait->hit_id();
  EXPECT_TRUE(id.starts_with("bp-"));
  EXPECT_EQ(id.size(), 3u + 36u);

  auto listed = breakpoints.pending();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].hit.request_id, "42");
  EXPECT_EQ(listed[0].deadline, breakpoint_deadline(listed[0].hit.timestamp));
  EXPECT_EQ(listed[0].deadline.seconds() - listed[0].hit.timestamp.seconds(), 300);
  EXPECT_EQ(
      sink->payloads_of("breakpoint:hit"),
      std::vector<std::string>{R"({"id":")" + id +
                               R"(","requestId":"42","ruleId":"rule-1","phase":"request","method":"POST",)"
                               R"("url":"https://api.test/x","headers":[["Host","api.test"],["A","1"]],)"
                               R"("body":[98,111,100,121],"timestamp":"2024-01-01T00:00:00Z"})"});

  EXPECT_TRUE(breakpoints.resolve_breakpoint(plain_continue(id)));
  EXPECT_EQ(wait->wait(), plain_continue(id));
  EXPECT_FALSE(breakpoints.resolve_breakpoint(plain_continue(id)));
  EXPECT_EQ(breakpoints.cancel_pending_breakpoint(id).error(),
            "Breakpoint hit '" + id + "' is not paused; it was already resolved or it timed out");
  EXPECT_EQ(sink->payloads_of("breakpoint:resolved"), std::vector<std::string>{json_text(id)});
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Breakpoint " + id + " action received: continue=true"));
  EXPECT_TRUE(breakpoints.pending().empty());
}

TEST_F(BreakpointsTest, HitLeftAloneTimesOutAfter300SecondsOfMonotonicTime) {
  auto result =
      std::async(std::launch::async, [&] { return breakpoints.wait_for_breakpoint(request_pause()); });
  const std::string id = await_pending();
  clock.advance(299s);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(breakpoints.pending().size(), 1u);
  clock.advance(1s);
  EXPECT_EQ(result.get(), std::nullopt);
  EXPECT_EQ(sink->payloads_of("breakpoint:timeout"), std::vector<std::string>{json_text(id)});
  EXPECT_EQ(logs.at(spdlog::level::warn),
            std::vector<std::string>{"Breakpoint " + id + " timed out after 300 seconds"});
  EXPECT_TRUE(breakpoints.pending().empty());
}

TEST_F(BreakpointsTest, ActionWinsATieWithTheTimeout) {
  // Acting exactly at the deadline still counts.
  auto at_deadline = breakpoints.begin_breakpoint(request_pause());
  clock.advance(300s);
  EXPECT_TRUE(breakpoints.resolve_breakpoint(plain_continue(at_deadline->hit_id())));
  EXPECT_EQ(at_deadline->wait(), plain_continue(at_deadline->hit_id()));

  // An action already there when the waiter finds its time up.
  auto late_waiter = breakpoints.begin_breakpoint(request_pause());
  ASSERT_TRUE(breakpoints.cancel_breakpoint(late_waiter->hit_id()));
  clock.advance(1h);
  auto action = late_waiter->wait();
  ASSERT_TRUE(action);
  EXPECT_FALSE(action->continue_request);
  EXPECT_TRUE(sink->payloads_of("breakpoint:timeout").empty());
}

TEST_F(BreakpointsTest, HitsPastTheirDeadlineAreNoLongerPending) {
  auto wait = breakpoints.begin_breakpoint(request_pause());
  const std::string id = wait->hit_id();
  clock.advance(301s);  // the waiter has not woken yet
  EXPECT_TRUE(breakpoints.pending().empty());
  EXPECT_FALSE(breakpoints.resolve_breakpoint(plain_continue(id)));
  EXPECT_FALSE(breakpoints.resolve_pending_breakpoint(id, {}));
  EXPECT_FALSE(breakpoints.cancel_breakpoint(id));
  EXPECT_EQ(wait->wait(), std::nullopt);
  EXPECT_EQ(sink->payloads_of("breakpoint:timeout"), std::vector<std::string>{json_text(id)});
  EXPECT_TRUE(sink->payloads_of("breakpoint:resolved").empty());
}

// The exchange's task dropped while paused: nothing removes the hit, not even its deadline (the
// time-out went with the task); the cancel that finally claims it reports that nobody got it.
TEST_F(BreakpointsTest, AbandonedWaitLeavesItsHitPendingUntilCancelled) {
  std::string id;
  {
    auto wait = breakpoints.begin_breakpoint(request_pause());
    id = wait->hit_id();
  }
  EXPECT_TRUE(sink->payloads_of("breakpoint:resolved").empty());
  clock.advance(301s);
  const auto listed = breakpoints.pending();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].hit.id, id);
  EXPECT_TRUE(sink->payloads_of("breakpoint:timeout").empty());

  const auto cancelled = breakpoints.cancel_pending_breakpoint(id);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, (BreakpointResolution{id, "42", BreakpointPhase::Request, false, false, false}));
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "Breakpoint " + id + " was acted on after its client had gone away"));
  EXPECT_EQ(sink->payloads_of("breakpoint:resolved"), std::vector<std::string>{json_text(id)});
  EXPECT_TRUE(breakpoints.pending().empty());
  EXPECT_FALSE(breakpoints.cancel_breakpoint(id));
}

TEST_F(BreakpointsTest, AHitNobodyCanSeeIsReleasedAtOnce) {
  Events unconnected;
  Breakpoints hidden{unconnected, clock, [this] { return mcp_running; }};
  EXPECT_FALSE(hidden.begin_breakpoint(request_pause()));
  EXPECT_TRUE(hidden.pending().empty());
  ASSERT_EQ(logs.at(spdlog::level::err).size(), 1u);
  EXPECT_TRUE(logs.at(spdlog::level::err)[0].ends_with(": no window and no MCP client"));

  mcp_running = true;  // an MCP client may release it, so it waits
  auto wait = hidden.begin_breakpoint(request_pause());
  ASSERT_TRUE(wait);
  EXPECT_EQ(hidden.pending().size(), 1u);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Breakpoint " + wait->hit_id() +
                                                     " paused; waiting for an MCP client to release it"));

  sink->fail_emits("no window");
  EXPECT_FALSE(breakpoints.begin_breakpoint(request_pause()));
  EXPECT_TRUE(breakpoints.pending().empty());
  EXPECT_TRUE(logs.at(spdlog::level::err).back().ends_with("could not reach a window; releasing it"));
}

TEST_F(BreakpointsTest, WakerFiresWhenTheActionArrives) {
  auto wait = breakpoints.begin_breakpoint(request_pause());
  int woken = 0;
  wait->set_waker([&] { ++woken; });
  EXPECT_EQ(woken, 0);
  breakpoints.cancel_breakpoint(wait->hit_id());
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(wait->wait());
}

TEST(BreakpointEdit, Validation) {
  struct Case {
    BreakpointPhase phase;
    std::optional<std::string> url;
    std::optional<uint16_t> status;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {BreakpointPhase::Response, "https://x", std::nullopt, "url can only be set on a request breakpoint"},
      {BreakpointPhase::Response, std::nullopt, 99, "statusCode 99 is not a valid HTTP status"},
      {BreakpointPhase::Response, std::nullopt, 600, "statusCode 600 is not a valid HTTP status"},
      {BreakpointPhase::Response, std::nullopt, 100, std::nullopt},
      {BreakpointPhase::Response, std::nullopt, 599, std::nullopt},
      {BreakpointPhase::Request, std::nullopt, 200, "statusCode can only be set on a response breakpoint"},
      {BreakpointPhase::Request, "not even a url", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    BreakpointEdit edit;
    edit.url = c.url;
    edit.status_code = c.status;
    EXPECT_EQ(edit.validate_for(c.phase), c.error);
  }
}

TEST(BreakpointEdit, BuildActionCarriesOnlyRealChanges) {
  const BreakpointHit hit{"bp-1",
                          "7",
                          "r",
                          BreakpointPhase::Response,
                          "GET",
                          "https://x/",
                          {{"Content-Type", "a"}, {"X", "1"}, {"x", "2"}},
                          models::Bytes{'s', 'a', 'm', 'e'},
                          200,
                          {}};
  BreakpointEdit restate;
  restate.set_headers = {{"content-type", "a"}};
  restate.body = "same";
  restate.status_code = 200;
  auto [plain, plain_modified] = restate.build_action(hit);
  EXPECT_EQ(plain, (BreakpointAction{"bp-1", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(plain_modified);

  BreakpointEdit change;
  change.set_headers = {{"x", "9"}, {"New", "v"}};
  change.remove_headers = {"CONTENT-TYPE"};
  change.status_code = 404;
  auto [action, modified] = change.build_action(hit);
  EXPECT_TRUE(modified);
  EXPECT_EQ(action.headers, (proxy::HeaderList{{"X", "9"}, {"New", "v"}}));
  EXPECT_EQ(action.status_code, 404);
  EXPECT_EQ(action.body, std::nullopt);

  BreakpointHit bodiless = hit;
  bodiless.body.reset();
  BreakpointEdit empty_body;
  empty_body.body = "";
  EXPECT_TRUE(empty_body.build_action(bodiless).second);
}

TEST_F(BreakpointsTest, McpEditResolvesWithTheRightReport) {
  auto wait = breakpoints.begin_breakpoint(request_pause());
  const std::string id = wait->hit_id();
  BreakpointEdit bad;
  bad.status_code = 500;
  EXPECT_EQ(breakpoints.resolve_pending_breakpoint(id, bad).error(),
            "statusCode can only be set on a response breakpoint");
  EXPECT_EQ(breakpoints.pending().size(), 1u);  // still pending after a refused edit

  BreakpointEdit edit;
  edit.url = "https://api.test/y";
  auto resolution = breakpoints.resolve_pending_breakpoint(id, edit);
  ASSERT_TRUE(resolution);
  EXPECT_EQ(*resolution, (BreakpointResolution{id, "42", BreakpointPhase::Request, true, true, true}));
  EXPECT_EQ(wait->wait()->url, "https://api.test/y");
}

TEST_F(BreakpointsTest, ExactlyOneOfManyRacingActorsClaimsAHit) {
  constexpr int kHits = 50;
  constexpr int kThreads = 6;
  std::vector<BreakpointWait> waits;
  for (int i = 0; i < kHits; ++i) waits.push_back(std::move(*breakpoints.begin_breakpoint(request_pause())));
  std::atomic<int> wins{0};
  {
    std::barrier start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (const auto& wait : waits) {
          bool won = false;
          switch (t % 3) {
            case 0:
              won = breakpoints.resolve_breakpoint(plain_continue(wait.hit_id()));
              break;
            case 1:
              won = breakpoints.cancel_breakpoint(wait.hit_id());
              break;
            default:
              won = breakpoints.resolve_pending_breakpoint(wait.hit_id(), {}).has_value();
              break;
          }
          wins += won;
        }
      });
  }
  EXPECT_EQ(wins.load(), kHits);
  EXPECT_EQ(sink->payloads_of("breakpoint:resolved").size(), static_cast<std::size_t>(kHits));
  for (auto& wait : waits) EXPECT_TRUE(wait.wait());
}

TEST_F(BreakpointsTest, ResolveRacingAnAbandonedWaitNeverLosesTheReport) {
  // Whichever side wins, the cancel claims the hit and announces it once.
  for (int round = 0; round < 200; ++round) {
    auto wait = std::make_unique<BreakpointWait>(std::move(*breakpoints.begin_breakpoint(request_pause())));
    const std::string id = wait->hit_id();
    {
      std::jthread resolver([&] { breakpoints.cancel_breakpoint(id); });
      wait.reset();
    }
    ASSERT_TRUE(breakpoints.pending().empty());
  }
  EXPECT_EQ(sink->payloads_of("breakpoint:resolved").size(), 200u);
}

}  // namespace
}  // namespace corvane::state
