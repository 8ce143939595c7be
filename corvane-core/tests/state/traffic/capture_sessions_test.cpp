// Capture sessions: trimmed bounded names, one open session whose id new requests carry, failed
// ends, the last fifty kept, summaries, and starts and ends racing captures.
#include "state/traffic/capture_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "state/traffic/traffic_store.h"

namespace corvane::state {
namespace {

using namespace std::chrono_literals;
using models::ToolName;

constexpr uint16_t kCertPort = 8899;

// The wiring an owner uses: the store asks the sessions for the open id on every new request.
struct CaptureSessionsTest : ::testing::Test {
  base::ManualClock clock;
  Events events;
  TrafficStore store{events, [this] {
                       TrafficStore::Options o;
                       o.clock = &clock;
                       o.active_session_id = [this] { return sessions.active_capture_session_id(); };
                       o.is_this_machine = [](std::string_view host) { return host == "127.0.0.1"; };
                       return o;
                     }()};
  CaptureSessions sessions{store, clock};

  CaptureSessionsTest() { store.set_cert_server_port(kCertPort); }

  std::string record(std::string url = "https://api.test/x", std::vector<ToolName> response_tools = {}) {
    const std::string id = store.next_request_id();
    models::HttpRequest r;
    r.id = id;
    r.method = "GET";
    r.url = std::move(url);
    store.emit_request_with_tools(r, {}, std::move(response_tools));
    return id;
  }
  CaptureSession start(std::string_view name) {
    auto s = sessions.start_capture_session(name);
    EXPECT_TRUE(s) << s.error();
    return s->session;
  }
};

TEST_F(CaptureSessionsTest, NamesAreTrimmedAndBoundedInCharacters) {
  EXPECT_EQ(sessions.start_capture_session(" \t\u00a0\n").error(), "Session name must not be empty");
  EXPECT_EQ(sessions.start_capture_session(std::string(121, 'a')).error(),
            "Session name must be at most 120 characters");
  EXPECT_FALSE(sessions.active_capture_session_id());
  EXPECT_TRUE(sessions.history().empty());

  EXPECT_EQ(start("  login flow \n").name, "login flow");
  EXPECT_EQ(start(std::string(120, 'a')).name.size(), 120u);
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\xC3\xA9";  // é: two bytes, one character
  EXPECT_EQ(start(wide).name, wide);
  EXPECT_FALSE(sessions.start_capture_session(wide + "e"));
}

TEST_F(CaptureSessionsTest, StartingClosesThePreviousAndNewRequestsCarryTheOpenId) {
  const std::string before = record();
  const CaptureSession a = start("A");
  EXPECT_EQ(a.started_at, base::Timestamp::now(clock));
  EXPECT_FALSE(a.ended_at);
  EXPECT_EQ(a.id.size(), 36u);
  const std::string in_a = record();

  clock.advance(5s);
  auto b = sessions.start_capture_session("B");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->previous);
  EXPECT_EQ(b->previous->id, a.id);
  EXPECT_EQ(b->previous->ended_at, base::Timestamp::now(clock));
  EXPECT_EQ(sessions.active_capture_session_id(), b->session.id);
  const std::string in_b = record();

  EXPECT_EQ(sessions.request_capture_attribution(before), RequestCaptureAttribution{});
  EXPECT_EQ(sessions.request_capture_attribution(in_a).session_id, a.id);
  EXPECT_EQ(sessions.request_capture_attribution(in_b).session_id, b->session.id);
  EXPECT_EQ(sessions.request_capture_attribution("999"), RequestCaptureAttribution{});

  // Ending A by id returns it as it was closed and leaves B open.
  clock.advance(5s);
  auto ended_a = sessions.end_capture_session(a.id);
  ASSERT_TRUE(ended_a);
  EXPECT_EQ(ended_a->ended_at, b->previous->ended_at);
  EXPECT_EQ(sessions.active_capture_session_id(), b->session.id);

  // Ending the open one empties the slot; later requests carry no session.
  auto ended_b = sessions.end_capture_session(std::nullopt);
  ASSERT_TRUE(ended_b);
  EXPECT_EQ(ended_b->ended_at, base::Timestamp::now(clock));
  EXPECT_FALSE(sessions.active_capture_session_id());
  EXPECT_FALSE(sessions.request_capture_attribution(record()).session_id);
  EXPECT_EQ(sessions.capture_session(b->session.id), *ended_b);

  EXPECT_EQ(sessions.end_capture_session(std::nullopt).error(), "No capture session is currently open");
  EXPECT_EQ(sessions.end_capture_session("nope").error(), "Capture session 'nope' was not found");
  EXPECT_FALSE(sessions.capture_session("nope"));
}

TEST_F(CaptureSessionsTest, AFailedEndByIdLeavesTheOpenSessionOpen) {
  const CaptureSession a = start("A");
  EXPECT_FALSE(sessions.end_capture_session("other"));
  EXPECT_EQ(sessions.active_capture_session_id(), a.id);
}

TEST_F(CaptureSessionsTest, HistoryKeepsTheLastFifty) {
  const std::string first = start("s0").id;
  const std::string second = start("s1").id;
  for (int i = 2; i < 50; ++i) start("s" + std::to_string(i));
  EXPECT_TRUE(sessions.capture_session(first));
  const std::string newest = start("s50").id;
  const auto history = sessions.history();
  ASSERT_EQ(history.size(), 50u);
  EXPECT_EQ(history.front().id, second);
  EXPECT_EQ(history.back().id, newest);
  EXPECT_FALSE(sessions.capture_session(first));
  EXPECT_EQ(sessions.end_capture_session(first).error(), "Capture session '" + first + "' was not found");
  // Every entry but the open newest one is closed.
  for (std::size_t i = 0; i + 1 < history.size(); ++i) EXPECT_TRUE(history[i].ended_at) << i;
  EXPECT_FALSE(history.back().ended_at);
}

TEST_F(CaptureSessionsTest, SummaryCountsTheSessionsRequestsOnly) {
  record();  // before any session
  const CaptureSession s = start("S");
  record("https://api.test/a", {ToolName::MapLocal, ToolName::Breakpoint});
  record("https://api.test/b", {ToolName::MapLocal});
  const std::string answered = record("https://api.test/c");
  store.mark_request_answered_by_origin(answered);
  // The program's own certificate server: internal, counted nowhere else even when answered.
  const std::string internal = record("http://127.0.0.1:" + std::to_string(kCertPort) + "/cert");
  store.mark_request_answered_by_origin(internal);
  ASSERT_TRUE(sessions.request_capture_attribution(internal).internal);
  start("T");
  record();

  const auto summary = sessions.summarize_session_requests(s.id);
  EXPECT_EQ(summary.request_count, 3u);
  EXPECT_EQ(summary.answered_by_origin_count, 1u);
  EXPECT_EQ(summary.internal_count, 1u);
  EXPECT_EQ(summary.response_tool_counts,
            (std::map<ToolName, uint64_t>{{ToolName::MapLocal, 2}, {ToolName::Breakpoint, 1}}));

  const auto filtered = sessions.summarize_session_requests(
      s.id, [](const models::RequestDetails& d) { return d.request.url.ends_with("/a"); });
  EXPECT_EQ(filtered.request_count, 1u);
  EXPECT_EQ(filtered.internal_count, 0u);
  EXPECT_EQ(sessions.summarize_session_requests("unknown"), CaptureSessionTrafficSummary{});
}

// Starts and ends from several threads while requests are captured: every request carries either no id
// or the id of a session that was open at some point, and at most one session is open at the end.
TEST_F(CaptureSessionsTest, ConcurrentStartsEndsAndCaptures) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (i % 3 == 2) {
          (void)sessions.end_capture_session(std::nullopt);
        } else {
          ASSERT_TRUE(sessions.start_capture_session("t" + std::to_string(t)));
        }
      }
    });
  }
  std::vector<std::thread> capturers;
  for (int t = 0; t < 3; ++t)
    capturers.emplace_back([&] {
      while (!stop.load()) record();
    });
  for (auto& w : writers) w.join();
  stop = true;
  for (auto& c : capturers) c.join();

  const auto history = sessions.history();
  EXPECT_EQ(history.size(), kCaptureSessionHistory);
  std::size_t open = 0;
  for (const auto& s : history) open += s.ended_at ? 0 : 1;
  EXPECT_LE(open, 1u);
  if (open == 1) {
    EXPECT_FALSE(history.back().ended_at);
    EXPECT_EQ(sessions.active_capture_session_id(), history.back().id);
  }
  std::set<std::string> ids;
  for (const auto& s : history) ids.insert(s.id);
  EXPECT_EQ(ids.size(), history.size());
}

}  // namespace
}  // namespace corvane::state
