// The event sink: emits before connect dropped unbuilt, one sink kept, compact JSON payloads,
// unwritable payloads never sent, throttled warnings, and racing connects and emits.
#include "state/events.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "base/clock.h"
#include "base/log_throttle.h"
#include "state/recording_event_sink.h"
#include "support/log_capture.h"

namespace corvane::state {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LogCapture;

// A record whose writer always fails, as one with unwritable content would.
struct Unwritable {};
// Drives an Events hub with a recording sink, a log capture and a clock moved by hand. Payloads
// are turned into JSON by write_json overloads, so this one stands for a writer that fails and the
// one for Row for a writer that succeeds. An emit returns true once the sink has taken the event;
// with no sink, a failed write or a failing sink it returns false. Failed writes and failing sinks
// also log a warning through one shared throttle.
std::expected<void, std::string> write_json(std::string&, const Unwritable&) {
  return std::unexpected(std::string("cannot write this record"));
}

struct Row {
  int id;
};
// Appends to the buffer it is given and returns an empty expected for success. It sits in the same
// namespace as Row, where argument-dependent lookup finds it.
std::expected<void, std::string> write_json(std::string& out, const Row& row) {
  out += "{\"id\":" + std::to_string(row.id) + "}";
  return {};
}

// Declaration order matters: the throttle is built from the clock and the hub from the throttle,
// so each must exist before the next. The sink is left unconnected; a test connects it when it
// needs to.
struct EventsTest : ::testing::Test {
  base::ManualClock clock;
  base::LogThrottle throttle{10s, clock};
  Events hub{throttle};
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  LogCapture logs;
};

TEST_F(EventsTest, EmitsBeforeConnectAreDroppedWithoutBuildingThePayload) {
  bool built = false;
  EXPECT_FALSE(hub.is_connected());
  EXPECT_EQ(hub.sink(), nullptr);
  EXPECT_FALSE(hub.emit("proxy:request", Row{1}));
  // The flag is set inside the builder, so it shows whether the hub ran it at all.
  EXPECT_FALSE(hub.emit_with("proxy:sources", [&] {
    built = true;
    return Row{2};
  }));
  EXPECT_FALSE(built);
  EXPECT_TRUE(logs.lines().empty());

  hub.connect(sink);
  EXPECT_TRUE(hub.is_connected());
  EXPECT_EQ(hub.sink(), sink.get());
  EXPECT_TRUE(hub.emit("proxy:request", Row{1}));
  EXPECT_TRUE(hub.emit_with("proxy:sources", [&] {
    built = true;
    return Row{2};
  }));
  EXPECT_TRUE(built);
  EXPECT_EQ(sink->emitted(), (std::vector<RecordingEventSink::Emitted>{{"proxy:request", R"({"id":1})"},
                                                                       {"proxy:sources", R"({"id":2})"}}));
}

TEST_F(EventsTest, SecondConnectKeepsTheFirstSinkAndReleasesTheOther) {
  hub.connect(sink);
  auto second = std::make_shared<RecordingEventSink>();
  hub.connect(second);
  // Only the test's own pointer is left, so the hub kept no share in the refused sink.
  EXPECT_EQ(second.use_count(), 1);
  EXPECT_EQ(logs.at(spdlog::level::warn),
            std::vector<std::string>{"Events already go to a sink; keeping the first one"});
  hub.emit("a:b", nullptr);
  EXPECT_EQ(sink->emitted().size(), 1u);
  EXPECT_TRUE(second->emitted().empty());
}

TEST_F(EventsTest, PayloadsBecomeCompactJson) {
  hub.connect(sink);
  hub.emit("x:null", nullptr);
  hub.emit("x:text", std::string("say \"hi\"\\\n\x01"));
  hub.emit("x:list", std::vector<int>{1, 2});
  // The keys go in as b, a and come out as a, b, because nlohmann::json sorts object keys by
  // default. The inner braces make an array, as their first element is not a string.
  hub.emit("x:tree", nlohmann::json{{"b", 1}, {"a", {true, "z"}}});
  EXPECT_EQ(sink->emitted(), (std::vector<RecordingEventSink::Emitted>{
                                 {"x:null", "null"},
                                 {"x:text", R"("say \"hi\"\\\n\u0001")"},
                                 {"x:list", "[1,2]"},
                                 {"x:tree", R"({"a":[true,"z"],"b":1})"},
                             }));
}

TEST_F(EventsTest, UnwritablePayloadNeverReachesTheSink) {
  hub.connect(sink);
  EXPECT_FALSE(hub.emit("x:bad", Unwritable{}));
  // The byte 0xff never occurs in valid UTF-8, so this string has no JSON form.
  EXPECT_FALSE(hub.emit("x:utf8", std::string("\xff")));
  EXPECT_TRUE(sink->emitted().empty());
  auto warnings = logs.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);  // the second failure falls inside the throttle's interval
  EXPECT_EQ(warnings[0], "Failed to emit x:bad: cannot write this record");
}

TEST_F(EventsTest, FailureWarningsAreThrottledAcrossAllEvents) {
  hub.connect(sink);
  sink->fail_emits("window closed");
  EXPECT_FALSE(hub.emit("a:one", 1));
  clock.advance(5s);
  EXPECT_FALSE(hub.emit("a:two", 2));
  EXPECT_FALSE(hub.emit("a:three", 3));
  // The limit is inclusive: exactly 10 s after a:one, a:four is logged. It reports 2 suppressed,
  // a:two and a:three, both from the 5 s mark.
  clock.advance(5s);  // 10 s after the line let through
  EXPECT_FALSE(hub.emit("a:four", 4));
  // The suppressed count started over with a:four, so the line for a:five carries none.
  clock.advance(10s);
  EXPECT_FALSE(hub.emit("a:five", 5));
  EXPECT_EQ(logs.at(spdlog::level::warn), (std::vector<std::string>{
                                              "Failed to emit a:one: window closed",
                                              "Failed to emit a:four: window closed (2 similar suppressed)",
                                              "Failed to emit a:five: window closed",
                                          }));
}

TEST_F(EventsTest, ConcurrentConnectsAndEmitsSettleOnOneSink) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<RecordingEventSink>> sinks;
  for (int i = 0; i < kThreads; ++i) sinks.push_back(std::make_shared<RecordingEventSink>());
  {
    // Declared before the threads, so it outlives them; the jthreads join at the end of this
    // block, before the sinks are read.
    std::barrier start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // The result is not checked, since it depends on whether another thread has connected yet.
        hub.emit("x:early", t);
        hub.connect(sinks[t]);
        // Must succeed whichever sink won, because this thread's connect has returned and some
        // sink is in place.
        EXPECT_TRUE(hub.emit("x:late", t));
      });
  }
  int holding = 0;
  std::size_t received = 0;
  for (const auto& s : sinks) {
    holding += s.get() == hub.sink();
    received += s->emitted().size();
    if (s.get() != hub.sink()) {
      EXPECT_TRUE(s->emitted().empty());
    }
  }
  EXPECT_EQ(holding, 1);
  // The 8 late emits are certain. Early ones can add up to 7, as the winning thread's own early
  // emit ran before there was a sink.
  EXPECT_GE(received, static_cast<std::size_t>(kThreads));
  // Each of the 7 losing connects warns although the clock stands still, so these warnings do not
  // pass through the throttle.
  EXPECT_EQ(logs.at(spdlog::level::warn).size(), static_cast<std::size_t>(kThreads - 1));
}

}  // namespace
}  // namespace corvane::state
