// Live recordings on the manual clock: how changes are noted and folded, the writer's wake-ups, the
// flush's writes and removals, the entry limit, failed writes, stops, timers, deletion, the slot
// limit, shutdown and the exit flush, with "sessions.db" and the events checked as the user sees them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>

#include "base/logging.h"
#include "filter/evaluator.h"
#include "session_support.h"
#include "support/log_capture.h"

namespace corvane::state {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LogCapture;
using sessions::RecordingStopReason;
using sessions::SessionCapture;
using testing::eventually;
using testing::scope_of;

constexpr std::string_view kAll = R"({"kind":"all"})";
constexpr std::string_view kApiHost = R"({"kind":"host","host":"api.test"})";
// Matches while no response has come, then only a 200.
constexpr std::string_view kPendingOr200 =
    R"({"kind":"query","query":{"id":"g","combinator":"or","rules":[)"
    R"({"id":"r1","field":"statusCode","operator":"isEmpty","value":""},)"
    R"({"id":"r2","field":"statusCode","operator":"equals","value":200}]}})";

// What the recorder's own logger writes.
struct RecorderLogs : LogCapture {
  RecorderLogs()
      : LogCapture(base::named_logger("corvane_core::state::session_recorder"), spdlog::level::debug) {}
};

class SessionRecordingTest : public testing::SessionFixture {
 protected:
  // The payloads of one event name, from now on.
  std::vector<std::string> events(std::string_view name) const { return sink_->payloads_of(name); }
  std::string stopped_reason(const std::string& payload) const {
    auto tree = nlohmann::json::parse(payload);
    return tree.at("reason").get<std::string>();
  }
  // A session of `scope` filled with `count` entries of exchanges that no longer exist.
  std::string prefilled(std::string_view scope, uint64_t count) {
    auto session = create("full", scope, SessionCapture::Existing);
    std::vector<models::RequestDetails> fake(count);
    std::vector<storage::EntryWrite> writes;
    for (uint64_t i = 0; i < count; ++i) {
      fake[i].request.id = fmt::format("old-{}", i);
      fake[i].request.url = "http://api.test/old";
      writes.push_back({fmt::format("earlier-run:{}", i + 1), &fake[i]});
    }
    auto repository = run(state_->session_repository());
    auto written = run((*repository)->write_entries(session.id, std::move(writes), {}, 25'000));
    EXPECT_TRUE(written);
    return session.id;
  }
};

TEST_F(SessionRecordingTest, NothingIsNotedWhileNothingRecords) {
  capture("http://api.test/a");
  EXPECT_TRUE(state_->session_recorder().take_pending().ids.empty());
  EXPECT_EQ(stats().wake_ups, 0u);
}

TEST_F(SessionRecordingTest, FiveChangesOfOneExchangeGiveOneWakeUpAndOneEntry) {
  auto session = create("live", kAll);
  const auto id = capture("http://api.test/a");
  state_->traffic().set_http_version(id, "HTTP/1.1");
  state_->traffic().set_remote_address(id, "127.0.0.1:80");
  state_->traffic().merge_timing(id, models::TimingInfo{});
  respond(id, 200);
  EXPECT_EQ(stats().wake_ups, 1u);
  capture("http://api.test/b");
  EXPECT_EQ(stats().wake_ups, 2u);
  flush();
  const auto listed = entries(session.id);
  ASSERT_EQ(listed.size(), 2u);
  // Written once, in its latest state.
  EXPECT_EQ(listed[0].original_request_id, id);
  EXPECT_EQ(listed[0].row.status, std::optional<uint16_t>(200));
  EXPECT_EQ(listed[0].sequence, 1u);
}

TEST_F(SessionRecordingTest, AWakeUpGivenWhileTheWriterIsBusyIsKept) {
  auto session = create("live", kAll);
  capture("http://api.test/a");
  ASSERT_TRUE(eventually([&] { return stats().writer_pauses == 1; }));
  // The flush after the pause waits for the lock the test holds.
  auto held = run(state_->hold_recording_lock());
  clock_.advance(250ms);
  capture("http://api.test/b");
  held.release();
  ASSERT_TRUE(eventually([&] { return stats().writer_pauses == 2; }));
  clock_.advance(250ms);
  ASSERT_TRUE(eventually([&] { return entries(session.id).size() == 2; }));
}

TEST_F(SessionRecordingTest, TheWriterFlushesAfterItsPause) {
  auto session = create("live", kAll);
  capture("http://api.test/a");
  ASSERT_TRUE(eventually([&] { return stats().writer_pauses == 1; }));
  clock_.advance(249ms);
  EXPECT_EQ(stats().flushes, 0u);
  clock_.advance(1ms);
  ASSERT_TRUE(eventually([&] { return entries(session.id).size() == 1; }));
}

TEST_F(SessionRecordingTest, ChangesNotedDuringASlowFlushAreDueOnePauseAfterItsStart) {
  auto session = create("live", kAll);
  capture("http://api.test/a");
  ASSERT_TRUE(eventually([&] { return stats().writer_pauses == 1; }));
  // A write transaction of the test's own holds the batch back, as a slow disk or a long commit
  // would.
  auto db = database();
  ASSERT_TRUE(db.execute("BEGIN IMMEDIATE"));
  clock_.advance(250ms);
  ASSERT_TRUE(eventually([&] { return stats().flushes == 1; }));
  capture("http://api.test/b");
  // The flush has now run longer than a pause.
  clock_.advance(400ms);
  ASSERT_TRUE(db.execute("COMMIT"));
  // The change noted meanwhile was due 250 ms after that flush began: it is written without
  // waiting another whole pause.
  ASSERT_TRUE(eventually([&] { return entries(session.id).size() == 2; }));
  EXPECT_EQ(stats().writer_pauses, 2u);
}

TEST_F(SessionRecordingTest, BatchesAreWrittenWhileTheSharedBlockingPoolIsBusy) {
  auto session = create("live", kAll);
  // Every thread of the shared pool busy, as under a stream of new connections whose processes
  // are looked up there.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  for (int i = 0; i < 4; ++i)
    pool_.post([released, &busy] {
      ++busy;
      released.wait();
    });
  ASSERT_TRUE(eventually([&] { return busy.load() == 4; }));
  capture("http://api.test/a");
  ASSERT_TRUE(eventually([&] { return stats().writer_pauses == 1; }));
  clock_.advance(250ms);
  // Read through a connection of the test's own: the state's readers would need the busy pool.
  auto db = database();
  const auto stored = [&] {
    auto statement = db.prepare("SELECT COUNT(*) AS n FROM session_entries WHERE session_id = ?");
    statement->bind(1, std::string_view(session.id));
    auto has_row = statement->step();
    return has_row && *has_row ? statement->row().integer("n").value_or(-1) : -1;
  };
  const bool written = eventually([&] { return stored() == 1; });
  release.set_value();
  EXPECT_TRUE(written);
}

TEST_F(SessionRecordingTest, ExchangesCapturedBeforeTheStartStayOutUnlessCopied) {
  const auto before = capture("http://api.test/before");
  auto fresh = create("new only", kAll, SessionCapture::New);
  auto copied = create("with existing", kAll, SessionCapture::ExistingAndNew);
  respond(before, 200);
  const auto after = capture("http://api.test/after");
  flush();
  EXPECT_EQ(original_ids(fresh.id), std::vector<std::string>{after});
  EXPECT_EQ(original_ids(copied.id), (std::vector<std::string>{before, after}));
  // The copied exchange's later change updated its entry in place.
  EXPECT_EQ(entries(copied.id)[0].row.status, std::optional<uint16_t>(200));
  EXPECT_EQ(entries(copied.id)[0].sequence, 1u);
}

TEST_F(SessionRecordingTest, ScopesMatchByHostAppAndSelection) {
  auto host = create("host", kApiHost);
  auto app = create("app", R"({"kind":"app","name":"Safari"})");
  capture("http://API.Test:8080/x", "Safari");
  capture("http://sub.api.test/x", "safari");
  capture("https://api.test/y");
  capture("not a url", "Safari");
  flush();
  const auto host_entries = entries(host.id);
  ASSERT_EQ(host_entries.size(), 2u);
  EXPECT_EQ(host_entries[0].row.url, "http://API.Test:8080/x");
  EXPECT_EQ(host_entries[1].row.url, "https://api.test/y");
  const auto app_entries = entries(app.id);
  ASSERT_EQ(app_entries.size(), 2u);
  EXPECT_EQ(app_entries[1].row.url, "not a url");

  filter::evaluator::FilterEvaluator evaluator;
  models::RequestDetails any;
  EXPECT_FALSE(session_recorder::CompiledScope(scope_of(R"({"kind":"selection"})")).matches(any, evaluator));
}

TEST_F(SessionRecordingTest, AQueryScopeDropsAnEntryThatNoLongerMatches) {
  auto session = create("pending or 200", kPendingOr200);
  const auto failing = capture("http://api.test/fails");
  const auto fine = capture("http://api.test/fine");
  flush();
  const auto stored = entries(session.id);
  ASSERT_EQ(stored.size(), 2u);
  sink_->clear();
  respond(failing, 500);
  respond(fine, 200);
  flush();
  EXPECT_EQ(original_ids(session.id), std::vector<std::string>{fine});
  const auto announced = events("sessions:entries");
  ASSERT_EQ(announced.size(), 1u);
  const auto payload = nlohmann::json::parse(announced[0]);
  EXPECT_EQ(payload.at("removedIds"), nlohmann::json::array({stored[0].row.id}));
  EXPECT_EQ(payload.at("upserted").size(), 1u);
  EXPECT_EQ(events("sessions:changed").size(), 1u);
}

TEST_F(SessionRecordingTest, ACopyThatFillsTheSessionEndsItsRecordingWithLimit) {
  const auto session = prefilled(kApiHost, 24'990);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(capture(fmt::format("http://api.test/{}", i)));
  sink_->clear();
  sessions::RecordSessionInput input;
  input.include_existing = true;
  auto started = run(state_->start_session_recording(session, input));
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->recording);
  EXPECT_EQ(started->request_count, 25'000u);
  const auto announced = events("sessions:entries");
  ASSERT_EQ(announced.size(), 1u);
  const auto upserted = nlohmann::json::parse(announced[0]).at("upserted");
  ASSERT_EQ(upserted.size(), 10u);
  EXPECT_EQ(upserted[0].at("originalRequestId"), ids[0]);
  EXPECT_EQ(upserted[9].at("originalRequestId"), ids[9]);
  EXPECT_EQ(upserted[0].at("sequence"), 24'991);
  const auto stops = events("sessions:recording-stopped");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(stops[0]),
            nlohmann::json(
                {{"sessionId", session}, {"name", "full"}, {"requestCount", 25'000}, {"reason", "limit"}}));

  // Full now: recording again needs Replace.
  auto again = run(state_->start_session_recording(session, {}));
  EXPECT_EQ(again.error(),
            "This session is full (25000 requests). Record again with Replace, or create a new session.");

  // A batch that updates a stored exchange and brings a new one: the update lands, the new one is
  // refused and the recording ends.
  std::shared_ptr<session_recorder::ActiveRecording> live;
  {
    auto held = run(state_->hold_recording_lock());
    live = state_->begin_recording_locked(held, session, scope_of(kApiHost), std::nullopt);
  }
  const auto stored_sequence = state_->traffic().get_request_details(ids[0])->capture_sequence;
  const uint64_t stored_list[] = {stored_sequence};
  live->remember(stored_list, {});
  sink_->clear();
  RecorderLogs logs;
  respond(ids[0], 201);
  capture("http://api.test/new");
  flush();
  const auto update = events("sessions:entries");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(update[0]).at("upserted").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(update[0]).at("upserted")[0].at("status"), 201);
  EXPECT_EQ(logs.find(spdlog::level::warn, "Session is full; recording stopped").size(), 1u);
  ASSERT_EQ(events("sessions:recording-stopped").size(), 1u);
  EXPECT_EQ(stopped_reason(events("sessions:recording-stopped")[0]), "limit");
  EXPECT_FALSE(recording(session));
}

TEST_F(SessionRecordingTest, AFailingWriteEndsOnlyItsOwnRecording) {
  auto failing = create("failing", kAll);
  auto healthy = create("healthy", kAll);
  auto db = database();
  ASSERT_TRUE(
      db.execute(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON session_entries WHEN NEW.session_id = "
                             "'{}' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
                             failing.id)));
  RecorderLogs logs;
  capture("http://api.test/a");
  flush();
  EXPECT_FALSE(recording(failing.id));
  EXPECT_TRUE(recording(healthy.id));
  EXPECT_EQ(entries(healthy.id).size(), 1u);
  EXPECT_TRUE(entries(failing.id).empty());
  const auto errors = logs.find(spdlog::level::err, "Session recording write failed: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("refused by the test"), std::string::npos);
  EXPECT_NE(errors[0].find("session_id=" + failing.id), std::string::npos);
  const auto stops = events("sessions:recording-stopped");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stopped_reason(stops[0]), "writeFailed");
  capture("http://api.test/b");
  flush();
  EXPECT_EQ(entries(healthy.id).size(), 2u);
}

TEST_F(SessionRecordingTest, StopWritesWhatWasNotedFirstAndASecondStopIsSilent) {
  auto session = create("live", kAll);
  capture("http://api.test/a");
  capture("http://api.test/b");
  sink_->clear();
  auto stopped = run(state_->stop_session_recording(session.id));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->request_count, 2u);
  EXPECT_FALSE(stopped->recording);
  const auto stops = events("sessions:recording-stopped");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(stops[0]).at("requestCount"), 2);
  EXPECT_EQ(stopped_reason(stops[0]), "stopped");
  sink_->clear();
  auto again = run(state_->stop_session_recording(session.id));
  ASSERT_TRUE(again);
  EXPECT_TRUE(sink_->emitted().empty());
  auto held = run(state_->hold_recording_lock());
  EXPECT_FALSE(
      run(state_->end_recording_locked(held, session.id, std::nullopt, RecordingStopReason::Stopped)));
}

TEST_F(SessionRecordingTest, AFiveSecondRecordingEndsAfterOneSleep) {
  auto session = create("timed", kAll, SessionCapture::New, 5);
  ASSERT_TRUE(session.recording && session.recording->stops_at);
  EXPECT_EQ(session.recording->stops_at->seconds() - session.recording->started_at.seconds(), 5);
  ASSERT_TRUE(eventually([&] { return stats().timer_sleeps == 1; }));
  clock_.advance(5s);
  ASSERT_TRUE(eventually([&] { return !events("sessions:recording-stopped").empty(); }));
  EXPECT_EQ(stopped_reason(events("sessions:recording-stopped")[0]), "duration");
  EXPECT_EQ(stats().timer_sleeps, 1u);
}

TEST_F(SessionRecordingTest, AnHourLongRecordingWakesEveryTenSecondsAndIgnoresTheWallClock) {
  auto session = create("hour", kAll, SessionCapture::New, 3600);
  // The wall clock is set back an hour: the recording still lasts one hour.
  clock_.set_wall(clock_.wall_now() - 1h);
  for (uint64_t step = 1; step <= 360; ++step) {
    ASSERT_TRUE(eventually([&] { return stats().timer_sleeps == step; })) << step;
    EXPECT_TRUE(recording(session.id)) << step;
    clock_.advance(10s);
  }
  ASSERT_TRUE(eventually([&] { return !events("sessions:recording-stopped").empty(); }));
  EXPECT_FALSE(recording(session.id));
  EXPECT_EQ(stopped_reason(events("sessions:recording-stopped")[0]), "duration");
}

TEST_F(SessionRecordingTest, ATimerWhoseRecordingStoppedEarlyEndsAtItsNextWakeUp) {
  auto session = create("hour", kAll, SessionCapture::New, 3600);
  ASSERT_TRUE(eventually([&] { return stats().timer_sleeps == 1; }));
  clock_.advance(10s);
  ASSERT_TRUE(eventually([&] { return stats().timer_sleeps == 2; }));
  clock_.advance(10s);
  ASSERT_TRUE(eventually([&] { return stats().timer_sleeps == 3; }));
  ASSERT_TRUE(run(state_->stop_session_recording(session.id)));
  // A new recording of the same session, without a timer: the old timer must not end it.
  ASSERT_TRUE(run(state_->start_session_recording(session.id, {})));
  const std::size_t subscribed = clock_.subscriber_count();
  clock_.advance(10s);
  ASSERT_TRUE(eventually([&] { return clock_.subscriber_count() < subscribed; }));
  EXPECT_EQ(stats().timer_sleeps, 3u);
  EXPECT_TRUE(recording(session.id));
  EXPECT_EQ(events("sessions:recording-stopped").size(), 1u);
}

TEST_F(SessionRecordingTest, DeletingARecordingSessionEndsItWithoutAStopEvent) {
  auto session = create("live", kAll);
  capture("http://api.test/a");
  sink_->clear();
  ASSERT_TRUE(run(state_->delete_session(session.id)));
  EXPECT_FALSE(recording(session.id));
  EXPECT_TRUE(events("sessions:recording-stopped").empty());
  EXPECT_EQ(events("sessions:changed"), std::vector<std::string>{"[]"});
  capture("http://api.test/b");
  flush();
  EXPECT_EQ(run(state_->delete_session(session.id)).error(), "This session no longer exists");
}

TEST_F(SessionRecordingTest, ABatchForADeletedSessionEndsTheRecordingQuietly) {
  auto session = create("live", kAll);
  auto db = database();
  ASSERT_TRUE(db.execute(fmt::format("DELETE FROM sessions WHERE id = '{}'", session.id)));
  capture("http://api.test/a");
  sink_->clear();
  flush();
  EXPECT_FALSE(recording(session.id));
  EXPECT_TRUE(sink_->emitted().empty());
}

TEST_F(SessionRecordingTest, FiveRecordingsFillEverySlot) {
  for (int i = 0; i < 4; ++i) create(fmt::format("s{}", i), kAll);
  EXPECT_TRUE(sessions::ensure_recording_slot(*state_));
  auto fifth = create("s4", kAll);
  EXPECT_EQ(sessions::ensure_recording_slot(*state_).error(),
            "5 sessions are already recording. Stop one to start another.");
  sessions::CreateSessionInput input;
  input.name = "sixth";
  input.scope = scope_of(kAll);
  input.capture = SessionCapture::New;
  EXPECT_EQ(run(state_->create_session(input)).error(),
            "5 sessions are already recording. Stop one to start another.");
  EXPECT_EQ(run(state_->get_sessions())->size(), 5u);
  input.capture = SessionCapture::Existing;
  EXPECT_TRUE(run(state_->create_session(input)));
  ASSERT_TRUE(run(state_->stop_session_recording(fifth.id)));
  EXPECT_EQ(run(state_->start_session_recording(fifth.id, {}))->id, fifth.id);
  // Generations follow the order of the starts; the list keeps it.
  const auto list = state_->session_recorder().recordings();
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0]->generation, 1u);
  EXPECT_EQ((*list)[4]->generation, 6u);
}

TEST_F(SessionRecordingTest, DuringShutdownBatchesAreWrittenButNothingIsAnnounced) {
  auto session = create("live", kAll);
  capture("http://api.test/a");
  state_->set_shutting_down();
  sink_->clear();
  flush();
  ASSERT_TRUE(run(state_->stop_session_recording(session.id)));
  EXPECT_TRUE(sink_->emitted().empty());
  EXPECT_EQ(entries(session.id).size(), 1u);
}

TEST_F(SessionRecordingTest, TheExitFlushReturnsAtOnceOrAtItsBound) {
  RecorderLogs logs;
  const auto started = std::chrono::steady_clock::now();
  state_->flush_session_recordings_blocking(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  auto session = create("live", kAll);
  capture("http://api.test/a");
  {
    auto held = run(state_->hold_recording_lock());
    state_->flush_session_recordings_blocking(50ms);
    EXPECT_TRUE(logs.contains(spdlog::level::warn, "Timed out writing session recordings on exit"));
  }
  // Once the lock is free the exit flush writes what was noted.
  logs.clear();
  capture("http://api.test/b");
  state_->flush_session_recordings_blocking(10s);
  EXPECT_TRUE(logs.find(spdlog::level::warn, "Timed out").empty());
  EXPECT_EQ(entries(session.id).size(), 2u);
}

TEST_F(SessionRecordingTest, RequestsLeavingTheStoreAreWrittenFromTheirDetachedCopies) {
  auto session = create("live", kAll);
  const auto gone = capture("http://api.test/gone");
  const auto stays = capture("http://api.test/stays");
  state_->traffic().remove_requests({gone});
  // Only the leaving request was copied; the other is still pending by id.
  flush();
  EXPECT_EQ(original_ids(session.id), (std::vector<std::string>{gone, stays}));
  capture("http://api.test/cleared");
  state_->traffic().clear_requests();
  flush();
  EXPECT_EQ(entries(session.id).size(), 3u);
}

// What the recording keeps of a request that left the traffic list (its large head here) counts
// against the store's body budget until the flush has written it, and is written whole.
TEST_F(SessionRecordingTest, DetachedCopiesCountAgainstTheBodyBudgetUntilWritten) {
  auto session = create("live", kAll);
  const std::string url = "http://api.test/gone?pad=" + std::string(64 * 1024, 'p');
  const auto gone = capture(url);
  state_->traffic().remove_requests({gone});
  EXPECT_GE(state_->traffic().body_budget_in_use(), url.size());
  flush();
  EXPECT_EQ(state_->traffic().body_budget_in_use(), 0u);
  auto repository = run(state_->session_repository());
  auto stored = run((*repository)->list_entries_page(session.id, 0, 10));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].details.request.url, url);
}

// Many large exchanges are copied out of the store and written a turn (about 8 MiB) at a time, so
// neither a writer that fell behind nor a copy of the captured traffic into a new session holds them
// all at once; every one is written whole.
TEST_F(SessionRecordingTest, LargeChangesAreCopiedAndWrittenInTurns) {
  constexpr int kChanges = 12;  // 12 MiB of heads: two turns
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded as they come" : "copied into a new session");
    state_->traffic().clear_requests();
    const std::size_t events_before = events("sessions:entries").size();
    std::optional<sessions::SessionSummary> session;
    if (recorded) session = create("live", kAll);
    std::vector<std::string> urls;
    for (int i = 0; i < kChanges; ++i) {
      urls.push_back(fmt::format("http://api.test/{}?pad={}", i, std::string(1 << 20, 'p')));
      capture(urls.back());
    }
    if (recorded)
      flush();
    else
      session = create("copied", kAll, SessionCapture::Existing);
    const auto batches = events("sessions:entries");
    ASSERT_GE(batches.size(), events_before + 2);
    std::size_t upserted = 0;
    for (std::size_t i = events_before; i < batches.size(); ++i) {
      const auto rows = nlohmann::json::parse(batches[i]).at("upserted").size();
      EXPECT_LT(rows, static_cast<std::size_t>(kChanges));
      upserted += rows;
    }
    EXPECT_EQ(upserted, static_cast<std::size_t>(kChanges));
    auto repository = run(state_->session_repository());
    auto stored = run((*repository)->list_entries_page(session->id, 0, kChanges + 1));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), static_cast<std::size_t>(kChanges));
    for (int i = 0; i < kChanges; ++i) EXPECT_EQ((*stored)[i].details.request.url, urls[i]) << i;
    if (recorded) {
      EXPECT_TRUE(run(state_->stop_session_recording(session->id)));
    }
  }
}

// The copies held for requests that left the traffic list before a flush are bounded, heads and
// bodies: within the budget they are written, past it every recording ends rather than the proxy side
// holding more.
class DetachedBudgetTest : public testing::SessionFixture {
 protected:
  DetachedBudgetTest() : SessionFixture(true, 64) {}
};

TEST_F(DetachedBudgetTest, CopiesPastTheBudgetEndEveryRecordingWithWriteFailed) {
  auto first = create("first", kAll);
  auto second = create("second", kAll);
  const auto within = capture("http://api.test/within");  // 22 bytes of URL, 5 of headers
  respond(within, 200, std::string(37, 'b'));             // exactly the budget
  state_->traffic().remove_requests({within});
  flush();
  EXPECT_EQ(original_ids(first.id), std::vector<std::string>{within});
  ASSERT_TRUE(recording(first.id));

  RecorderLogs logs;
  const auto past = capture("http://api.test/past");
  respond(past, 200, std::string(40, 'b'));  // one byte past it
  state_->traffic().remove_requests({past});
  flush();
  EXPECT_FALSE(recording(first.id));
  EXPECT_FALSE(recording(second.id));
  EXPECT_EQ(original_ids(first.id), std::vector<std::string>{within});
  EXPECT_EQ(logs.find(spdlog::level::err, "Session recording fell behind").size(), 1u);
  const auto stops = sink_->payloads_of("sessions:recording-stopped");
  ASSERT_EQ(stops.size(), 2u);
  for (const auto& stop : stops) EXPECT_EQ(nlohmann::json::parse(stop).at("reason"), "writeFailed");
}

}  // namespace
}  // namespace corvane::state
