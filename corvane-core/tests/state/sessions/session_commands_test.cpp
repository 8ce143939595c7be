// The session commands' checks, messages and undo paths, and the queries that read sessions back:
// the order in which checks answer, what a failure leaves behind, and the bounds of previews and
// sides.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "session_support.h"

namespace corvane::state {
namespace {

using sessions::SessionCapture;
using testing::scope_of;

// Drives the session commands through the fixture's state and compares what they return with what
// the database, the recorder and the event sink show afterwards. Tests that expect a refusal go
// through try_create, which keeps the error for the caller. Several tests clear the sink just
// before the call under test, so that the events counted later come from that call alone.
class SessionCommandsTest : public testing::SessionFixture {
 protected:
  // Hands the result back unchecked so that a test can read the message of a refusal. Absent ids
  // and an empty list differ: a selection without ids is refused, while one with an empty list
  // creates an empty session.
  std::expected<sessions::SessionSummary, std::string> try_create(
      std::string name, std::string_view scope, SessionCapture capture,
      std::optional<uint64_t> stop_after = {}, std::optional<std::vector<std::string>> ids = {}) {
    sessions::CreateSessionInput input;
    input.name = std::move(name);
    input.scope = scope_of(scope);
    input.capture = capture;
    input.stop_after_secs = stop_after;
    input.request_ids = std::move(ids);
    return run(state_->create_session(std::move(input)));
  }
};

// Some rows break more than one rule, and the expected message then shows which check answers
// first. The first row has a blank name and a zero duration, and the name wins.
TEST_F(SessionCommandsTest, CreateAnswersTheFirstFailingCheck) {
  // One character past the limit of 120, which is itself accepted at the end of the test.
  const std::string long_name(121, 'n');
  struct Case {
    std::string name;
    std::string_view scope;
    SessionCapture capture;
    std::optional<uint64_t> stop_after;
    std::string message;
  } cases[] = {
      {"   ", R"({"kind":"all"})", SessionCapture::New, 0, "Enter a name for the session"},
      {long_name,
       R"({"kind":"all"})",
       SessionCapture::New,
       {},
       "Use 120 characters or fewer for the session name"},
      {"s",
       R"({"kind":"app","name":"  "})",
       SessionCapture::New,
       {},
       "Choose the app to collect requests from"},
      {"s", R"({"kind":"all"})", SessionCapture::Existing, 0,
       "A timed recording lasts from 1 second to 24 hours"},
      {"s", R"({"kind":"all"})", SessionCapture::New, 86'401,
       "A timed recording lasts from 1 second to 24 hours"},
      {"s",
       R"({"kind":"selection"})",
       SessionCapture::New,
       {},
       "This session holds picked requests, so there is no rule to record new ones by"},
      {"s",
       R"({"kind":"selection"})",
       SessionCapture::ExistingAndNew,
       {},
       "This session holds picked requests, so there is no rule to record new ones by"},
      {"s",
       R"({"kind":"selection"})",
       SessionCapture::Existing,
       {},
       "Pick the requests the session should hold"},
  };
  for (const auto& c : cases) {
    auto created = try_create(c.name, c.scope, c.capture, c.stop_after);
    ASSERT_FALSE(created) << c.message;
    EXPECT_EQ(created.error(), c.message);
  }
  // A refused create must leave neither a stored session nor an event, whichever check stopped it.
  EXPECT_TRUE(run(state_->get_sessions())->empty());
  EXPECT_TRUE(sink_->emitted().empty());
  // Both limits are inclusive: 120 characters pass where 121 fail, and 86,400 seconds (24 times
  // 3,600) pass where 86,401 fail. The next line does the same for the lower end, 1 against 0.
  EXPECT_TRUE(try_create(std::string(120, 'n'), R"({"kind":"all"})", SessionCapture::New, 86'400));
  EXPECT_TRUE(try_create("one second", R"({"kind":"all"})", SessionCapture::New, 1));
}

TEST_F(SessionCommandsTest, PickedRequestsAreCopiedWhateverTheScope) {
  const auto a = capture("http://other.test/a");
  const auto b = capture("http://api.test/b");
  // The scope names api.test, yet the request to other.test is copied as well: given ids decide
  // the content, and the scope does not filter them. The unknown id is skipped without failing the
  // create.
  auto picked = try_create("picked", R"({"kind":"host","host":"api.test"})", SessionCapture::Existing, {},
                           std::vector<std::string>{a, "no-such-request", b});
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(original_ids(picked->id), (std::vector<std::string>{a, b}));
  EXPECT_FALSE(picked->recording);
  auto empty = try_create("empty", R"({"kind":"selection"})", SessionCapture::Existing, {},
                          std::vector<std::string>{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->request_count, 0u);
  EXPECT_EQ(empty->created_at, empty->updated_at);
}

TEST_F(SessionCommandsTest, AFailedCopyLeavesNoSessionAndNoEvent) {
  capture("http://api.test/a");
  ASSERT_TRUE(run(state_->get_sessions()));  // opens the database, so the trigger has a table
  auto db = database();
  // The trigger is stored in the database file, so it also fires for inserts made through the
  // state's own connection. Its text comes back as the end of the error message below.
  ASSERT_TRUE(db.execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON session_entries BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  sink_->clear();
  // ExistingAndNew asks for a copy and a recording, so the failed copy must undo the session row
  // and also leave no recording running.
  auto created = try_create("doomed", R"({"kind":"all"})", SessionCapture::ExistingAndNew);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Could not save the requests: disk full");
  EXPECT_TRUE(run(state_->get_sessions())->empty());
  EXPECT_TRUE(state_->session_recorder().recordings()->empty());
  EXPECT_TRUE(sink_->payloads_of("sessions:changed").empty());
}

TEST_F(SessionCommandsTest, RenameTrimsKeepsTheCreationTimeAndAnswersForMissingSessions) {
  auto session = create("first", R"({"kind":"all"})", SessionCapture::Existing);
  // The clock is manual, so without this step the rename would carry the same time as the creation
  // and the strict comparison of updated_at would fail.
  clock_.advance(std::chrono::seconds(5));
  sink_->clear();
  auto renamed = run(state_->rename_session(session.id, "  second  "));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "second");
  EXPECT_EQ(renamed->created_at, session.created_at);
  EXPECT_GT(renamed->updated_at, session.updated_at);
  EXPECT_EQ(sink_->payloads_of("sessions:changed").size(), 1u);
  EXPECT_EQ(run(state_->rename_session(session.id, " ")).error(), "Enter a name for the session");
  EXPECT_EQ(run(state_->rename_session("missing", "x")).error(), "This session no longer exists");
  EXPECT_EQ(run(state_->delete_session("missing")).error(), "This session no longer exists");
  // Still the one event of the successful rename: the three refusals in between announce nothing.
  EXPECT_EQ(sink_->payloads_of("sessions:changed").size(), 1u);
}

TEST_F(SessionCommandsTest, StartChecksInOrderAndReplaceEmptiesFirst) {
  capture("http://api.test/a");
  auto picked = try_create("picked", R"({"kind":"selection"})", SessionCapture::Existing, {},
                           std::vector<std::string>{});
  ASSERT_TRUE(picked);
  sessions::RecordSessionInput input;
  // Both the duration and the session id are wrong here, and the duration answers first. With the
  // duration cleared, the same id gives the missing-session message.
  input.stop_after_secs = 0;
  EXPECT_EQ(run(state_->start_session_recording("missing", input)).error(),
            "A timed recording lasts from 1 second to 24 hours");
  input.stop_after_secs.reset();
  EXPECT_EQ(run(state_->start_session_recording("missing", input)).error(), "This session no longer exists");
  // This session exists and is not recording, so the refusal comes from its selection scope, which
  // cannot match new requests.
  EXPECT_EQ(run(state_->start_session_recording(picked->id, input)).error(),
            "This session holds picked requests, so there is no rule to record new ones by");

  auto session = create("all", R"({"kind":"all"})", SessionCapture::Existing);
  ASSERT_EQ(session.request_count, 1u);
  sink_->clear();
  // With both flags set the stored entry is deleted before the captured request is copied in
  // again, so the count stays 1. Without the emptying, the reset event below would be missing.
  input.replace = true;
  input.include_existing = true;
  auto started = run(state_->start_session_recording(session.id, input));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->recording);
  EXPECT_EQ(started->request_count, 1u);
  // Emptied first, then the existing exchange copied in again from sequence 1.
  const auto announced = sink_->payloads_of("sessions:entries");
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0],
            fmt::format(R"({{"sessionId":"{}","reset":true,"upserted":[],"removedIds":[]}})", session.id));
  EXPECT_EQ(entries(session.id)[0].sequence, 1u);
  // Replace is still set in the input, but it does not restart a running recording.
  EXPECT_EQ(run(state_->start_session_recording(session.id, input)).error(),
            "This session is already recording");
}

TEST_F(SessionCommandsTest, ListsPreviewsAndSidesReadWithinTheirBounds) {
  auto session = create("live", R"({"kind":"all"})");
  const auto id = capture("http://api.test/a");
  respond(id, 200, "12345");
  // Writes the noted exchange to the database; the entry list below is read from there and would
  // otherwise have no first element.
  flush();
  // An unknown session lists as empty and is not an error.
  EXPECT_TRUE(run(state_->get_session_requests("missing"))->empty());
  const auto entry_id = entries(session.id).at(0).row.id;

  // Keeps an absent body apart from an empty one, which would come out as an empty string.
  auto body_of = [](const std::optional<models::Bytes>& body) {
    return body ? std::string(body->begin(), body->end()) : std::string("<none>");
  };
  // A body is given whole or not at all. For the 5 bytes stored, a limit of 4 leaves it out
  // instead of cutting it to "1234", a limit of 5 includes it, and no limit given means no body.
  // The largest value must still count as a large limit.
  struct Bound {
    std::optional<uint64_t> limit;
    std::string body;
  } bounds[] = {{std::nullopt, "<none>"}, {4, "<none>"}, {5, "12345"}, {UINT64_MAX, "12345"}};
  for (const auto& b : bounds) {
    auto preview = run(state_->get_session_request_details_preview(entry_id, b.limit));
    // Two layers are checked: the outer one says the read worked, the inner one that the entry
    // exists.
    ASSERT_TRUE(preview && *preview);
    EXPECT_EQ(body_of((*preview)->response->body), b.body) << b.limit.value_or(0);
    // The size is reported even when the body is held back, so a reader can tell an omitted body
    // from a missing one.
    EXPECT_EQ((*preview)->response_body_size, std::optional<uint64_t>(5));
  }
  // The read itself succeeds, and only the inner optional is empty for an unknown entry.
  EXPECT_FALSE(*run(state_->get_session_request_details_preview("missing", 10)));

  auto whole = run(state_->get_session_request_details(entry_id));
  ASSERT_TRUE(whole && *whole);
  // The details carry the entry's id in place of the id the request was captured under.
  EXPECT_EQ((*whole)->request.id, entry_id);
  EXPECT_EQ(body_of((*whole)->response->body), "12345");

  // The last argument decides whether the body comes along; without it the size still does.
  auto without = run(state_->get_session_request_side(entry_id, sessions::SessionSide::Response, false));
  ASSERT_TRUE(without && *without);
  EXPECT_EQ(body_of((*without)->details.response->body), "<none>");
  EXPECT_EQ((*without)->details.response_body_size, std::optional<uint64_t>(5));
  auto with = run(state_->get_session_request_side(entry_id, sessions::SessionSide::Response, true));
  EXPECT_EQ(body_of((*with)->details.response->body), "12345");

  // Entries are found by origin too.
  auto by_origin = run(state_->get_request_details_by_origin(entry_id, models::RequestOrigin::Session));
  ASSERT_TRUE(by_origin && *by_origin);
  EXPECT_EQ((*by_origin)->request.url, "http://api.test/a");
}

TEST_F(SessionCommandsTest, ADamagedScopeStillListsAsSelection) {
  auto session = create("damaged", R"({"kind":"all"})", SessionCapture::Existing);
  auto db = database();
  // The doubled brace is the formatter's escape, so the column receives a single "{", which is not
  // valid JSON.
  ASSERT_TRUE(db.execute(fmt::format("UPDATE sessions SET scope = '{{' WHERE id = '{}'", session.id)));
  auto listed = run(state_->get_sessions());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<sessions::SessionScope::Selection>(listed->at(0).scope.value));
  // A timestamp that does not read fails the whole list, and the announcement is skipped.
  ASSERT_TRUE(
      db.execute(fmt::format("UPDATE sessions SET created_at = 'yesterday' WHERE id = '{}'", session.id)));
  EXPECT_FALSE(run(state_->get_sessions()));
  // Drops the events of the create, so that anything found afterwards would come from the explicit
  // announcement.
  sink_->clear();
  run(state_->emit_sessions_changed());
  EXPECT_TRUE(sink_->emitted().empty());
}

}  // namespace
}  // namespace corvane::state
