// The session database: its file, the batches a recording writes and what a failing batch leaves.

#include "storage/session_repository.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "support/files.h"
#include "support/runtime.h"

namespace corvane::storage {
namespace {

using corvane::testing::ScratchDir;
namespace fs = std::filesystem;

models::RequestDetails captured(std::string id, std::optional<std::string> body = std::nullopt) {
  models::RequestDetails d;
  d.request.id = std::move(id);
  d.request.method = "GET";
  d.request.url = "https://api.example.com/items";
  d.request.timestamp = *base::Timestamp::from_unix(1'714'555'812, 345'000'000);
  if (body) d.request.body = models::to_bytes(*body);
  return d;
}

class SessionDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SessionDatabase::open(dir_.path(), clock_);
    ASSERT_TRUE(opened) << opened.error().full();
    db_ = *opened;
    auto session = db_->create_session("Checkout", R"({"kind":"all"})");
    ASSERT_TRUE(session);
    session_ = session->id;
  }

  // Writes one batch; `keys` name the exchanges by capture key (each key's exchange has that id).
  EntriesWriteOutcome write(std::vector<std::string> keys, std::vector<std::string> remove = {},
                            uint64_t limit = 25'000) {
    std::vector<models::RequestDetails> details;
    for (const auto& key : keys) details.push_back(captured(key));
    std::vector<EntryWrite> writes;
    for (std::size_t i = 0; i < keys.size(); ++i) writes.push_back({keys[i], &details[i]});
    auto outcome = db_->write_entries(session_, writes, remove, limit);
    EXPECT_TRUE(outcome) << outcome.error().full();
    return outcome.value_or(EntriesWriteOutcome{});
  }

  std::vector<std::pair<std::string, uint64_t>> stored() {
    std::vector<std::pair<std::string, uint64_t>> out;
    const auto entries = db_->list_entries(session_).value();
    for (const auto& e : entries) out.emplace_back(e.original_request_id, e.sequence);
    return out;
  }

  uint64_t count() { return db_->get_session(session_).value()->entry_count; }

  int64_t query(std::string_view sql) {
    auto connection = db_->pool()->acquire();
    return (*connection)->query_integer(sql).value();
  }
  void execute(std::string_view sql) {
    auto connection = db_->pool()->acquire();
    ASSERT_TRUE((*connection)->execute(sql));
  }

  ScratchDir dir_;
  base::ManualClock clock_;
  std::shared_ptr<SessionDatabase> db_;
  std::string session_;
};

TEST_F(SessionDatabaseTest, NewFileIsIncrementalAndWal) {
  EXPECT_EQ(query("PRAGMA auto_vacuum"), 2);
  auto connection = db_->pool()->acquire();
  EXPECT_EQ((*connection)->query_text("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ((*connection)->query_integer("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ((*connection)->query_integer("PRAGMA synchronous").value(), 1);  // NORMAL
}

TEST(SessionDatabaseFiles, ANewFileAndItsJournalsAreTheOwnersAlone) {
  const mode_t previous = ::umask(022);
  ScratchDir dir;
  base::ManualClock clock;
  auto db = SessionDatabase::open(dir.path(), clock);
  ::umask(previous);
  ASSERT_TRUE(db) << db.error().full();
  ASSERT_TRUE((*db)->create_session("Checkout", R"({"kind":"all"})"));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    files.push_back(entry.path().filename().string());
    EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << files.back();
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"sessions.db", "sessions.db-shm", "sessions.db-wal"}));
}

TEST_F(SessionDatabaseTest, OneKeyTwiceInABatchInsertsThenUpdates) {
  const auto outcome = write({"a", "a"});
  ASSERT_EQ(outcome.written.size(), 2u);
  EXPECT_EQ(outcome.written[0], outcome.written[1]);
  EXPECT_EQ(outcome.written[0].sequence, 1u);
  EXPECT_EQ(outcome.entry_count, 1u);
  EXPECT_EQ(count(), 1u);
}

TEST_F(SessionDatabaseTest, FullSessionUpdatesKnownAndSkipsNew) {
  write({"a", "b"});
  const auto outcome = write({"a", "c"}, {}, 2);
  ASSERT_EQ(outcome.written.size(), 1u);
  EXPECT_EQ(outcome.written[0].capture_key, "a");
  EXPECT_EQ(outcome.skipped, 1u);
  EXPECT_EQ(outcome.entry_count, 2u);
  EXPECT_EQ(stored(), (std::vector<std::pair<std::string, uint64_t>>{{"a", 1}, {"b", 2}}));
}

TEST_F(SessionDatabaseTest, OnlySkippedBatchLeavesTheSessionRowAlone) {
  write({"a"});
  const auto before = db_->get_session(session_).value();
  clock_.advance(std::chrono::seconds(5));
  const auto outcome = write({"b"}, {}, 1);
  EXPECT_EQ(outcome.skipped, 1u);
  EXPECT_EQ(db_->get_session(session_).value(), before);
}

TEST_F(SessionDatabaseTest, RemovedKeyWrittenAgainGetsANewIdAndTheNextSequence) {
  const auto first = write({"a", "b"});
  const auto removed = write({}, {"a", "unknown"});
  EXPECT_EQ(removed.removed_ids, std::vector<std::string>{first.written[0].id});
  EXPECT_EQ(removed.entry_count, 1u);
  const auto again = write({"a"});
  ASSERT_EQ(again.written.size(), 1u);
  EXPECT_NE(again.written[0].id, first.written[0].id);
  EXPECT_EQ(again.written[0].sequence, 3u);
  EXPECT_EQ(stored(), (std::vector<std::pair<std::string, uint64_t>>{{"b", 2}, {"a", 3}}));
}

TEST_F(SessionDatabaseTest, RemovingOnlyUnknownKeysChangesNothing) {
  write({"a"});
  const auto before = db_->get_session(session_).value();
  clock_.advance(std::chrono::seconds(5));
  const auto outcome = write({}, {"nope"});
  EXPECT_TRUE(outcome.removed_ids.empty());
  EXPECT_EQ(db_->get_session(session_).value(), before);
}

TEST_F(SessionDatabaseTest, WriteToAMissingSessionStoresNothing) {
  session_ = "missing";
  const auto outcome = write({"a"});
  EXPECT_EQ(outcome, EntriesWriteOutcome{});
  EXPECT_EQ(query("SELECT COUNT(*) FROM session_entries"), 0);
}

TEST_F(SessionDatabaseTest, FailingBatchKeepsNothing) {
  write({"a", "b"});
  // "c" takes sequence 0, then "d" clashes with "a" on sequence 1: "c" must not stay either.
  execute("UPDATE sessions SET next_sequence = 0");
  std::vector<models::RequestDetails> details{captured("c"), captured("d")};
  std::vector<EntryWrite> writes{{"c", &details[0]}, {"d", &details[1]}};
  auto outcome = db_->write_entries(session_, writes, std::vector<std::string>{"a"}, 10);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().full(),
            "UNIQUE constraint failed: session_entries.session_id, session_entries.sequence");
  EXPECT_EQ(stored(), (std::vector<std::pair<std::string, uint64_t>>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(count(), 2u);
}

TEST_F(SessionDatabaseTest, ClearRestartsSequencesAndUnknownIdsAreReported) {
  write({"a", "b"});
  EXPECT_FALSE(db_->clear_entries("missing").value());
  EXPECT_EQ(query("SELECT COUNT(*) FROM session_entries"), 2);
  EXPECT_TRUE(db_->clear_entries(session_).value());
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(write({"c"}).written[0].sequence, 1u);
}

TEST_F(SessionDatabaseTest, DeleteCascadesAndShrinksTheFile) {
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(std::to_string(i));
  std::vector<models::RequestDetails> details;
  for (const auto& key : keys) details.push_back(captured(key, std::string(64 * 1024, 'x')));
  std::vector<EntryWrite> writes;
  for (std::size_t i = 0; i < keys.size(); ++i) writes.push_back({keys[i], &details[i]});
  ASSERT_TRUE(db_->write_entries(session_, writes, {}, 100));
  execute("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto file = dir_.path() / kSessionDatabaseFile;
  const auto full = fs::file_size(file);

  EXPECT_FALSE(db_->delete_session("missing").value());
  EXPECT_TRUE(db_->delete_session(session_).value());
  execute("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(query("SELECT COUNT(*) FROM session_entries"), 0);
  EXPECT_LT(fs::file_size(file), full / 4);
  EXPECT_FALSE(db_->get_session(session_).value());
}

TEST_F(SessionDatabaseTest, BodyLimitsAtAndBelowTheSize) {
  std::vector<models::RequestDetails> details{captured("a", "12345")};
  details[0].response =
      models::HttpResponse{"a", 200, {}, models::to_bytes("abc"), details[0].request.timestamp, {}};
  std::vector<EntryWrite> writes{{"a", &details[0]}};
  const auto id = db_->write_entries(session_, writes, {}, 10).value().written.at(0).id;
  struct Case {
    std::optional<uint64_t> request_limit, response_limit;
    bool request_body, response_body;
  };
  for (const auto& c : {Case{5, 3, true, true}, Case{4, 3, false, true}, Case{5, 2, true, false},
                        Case{std::nullopt, std::nullopt, true, true}, Case{0, 0, false, false}}) {
    const auto entry = db_->get_entry_with_limits(id, c.request_limit, c.response_limit).value();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->details.request.body.has_value(), c.request_body) << c.request_limit.value_or(99);
    EXPECT_EQ(entry->details.response->body.has_value(), c.response_body) << c.response_limit.value_or(99);
    EXPECT_EQ(entry->request_body_size, 5u);
    EXPECT_EQ(entry->response_body_size, 3u);
  }
  EXPECT_EQ(db_->get_entry(id, 4).value()->details.request.body, std::nullopt);
  EXPECT_FALSE(db_->get_entry("missing", std::nullopt).value());
}

TEST_F(SessionDatabaseTest, NegativeCountsAndSizesReadAsZero) {
  write({"a"});
  execute("UPDATE sessions SET entry_count = -5");
  execute("UPDATE session_entries SET request_body_size = -1, sequence = -3");
  EXPECT_EQ(count(), 0u);
  const auto entries = db_->list_entries(session_).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].request_body_size, 0u);
  EXPECT_EQ(entries[0].sequence, 0u);
}

TEST_F(SessionDatabaseTest, WindowsAndPages) {
  write({"a", "b", "c"});
  auto keys = [](const std::vector<StoredEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.original_request_id);
    return out;
  };
  EXPECT_EQ(keys(db_->list_entries_window(session_, true, 1, 0).value()), std::vector<std::string>{"c"});
  EXPECT_EQ(keys(db_->list_entries_window(session_, true, 2, 1).value()),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(keys(db_->list_entries_window(session_, false, 2, 0).value()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keys(db_->list_entries_page(session_, 0, 2).value()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keys(db_->list_entries_page(session_, 2, 2).value()), std::vector<std::string>{"c"});
  EXPECT_TRUE(db_->list_entries_page(session_, 3, 2).value().empty());
}

TEST_F(SessionDatabaseTest, UnreadableEntriesAreSkippedInListsAndFailSingleReads) {
  const auto written = write({"a", "b"});
  execute("UPDATE session_entries SET record = '{\"version\":1}' WHERE capture_key = 'a'");
  EXPECT_EQ(db_->list_entries(session_).value().size(), 1u);
  EXPECT_EQ(db_->list_entries_window(session_, false, 10, 0).value().size(), 1u);
  auto page = db_->list_entries_page(session_, 0, 10);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().full(),
            "session entry record does not parse: missing field `request` at line 1 column 13");
  EXPECT_FALSE(db_->get_entry(written.written[0].id, std::nullopt));
}

TEST_F(SessionDatabaseTest, SessionsListNewestFirstAndRename) {
  clock_.advance(std::chrono::seconds(1));
  const auto newer = db_->create_session("Later", R"({"kind":"all"})").value();
  const auto rows = db_->list_sessions().value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, newer.id);
  EXPECT_EQ(rows[1].id, session_);
  EXPECT_EQ(rows[0], newer);  // what create returned is what reads back

  clock_.advance(std::chrono::seconds(1));
  const auto renamed = db_->rename_session(session_, "Renamed").value();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Renamed");
  EXPECT_GT(renamed->updated_at, renamed->created_at);
  EXPECT_FALSE(db_->rename_session("missing", "x").value());

  auto connection = db_->pool()->acquire();
  auto stored =
      (*connection)->query_text("SELECT created_at FROM sessions ORDER BY created_at LIMIT 1").value();
  EXPECT_TRUE(stored.ends_with("+00:00")) << stored;
}

TEST_F(SessionDatabaseTest, BadSessionTimeFailsTheList) {
  execute("UPDATE sessions SET created_at = 'yesterday'");
  auto rows = db_->list_sessions();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().outermost(), "invalid session timestamp \"yesterday\"");
  EXPECT_FALSE(db_->get_session(session_));
}

// --- stored entries: an exchange into a row and back ---

class StoredEntryTest : public SessionDatabaseTest {
 protected:
  // Stores one exchange and reads it back with its bodies.
  StoredEntry round_trip(const models::RequestDetails& details, std::string key = "k") {
    std::vector<EntryWrite> writes{{std::move(key), &details}};
    const auto id = db_->write_entries(session_, writes, {}, 10).value().written.at(0).id;
    return db_->get_entry(id, std::nullopt).value().value();
  }
  std::string column_text(std::string_view sql) {
    auto connection = db_->pool()->acquire();
    return (*connection)->query_text(sql).value();
  }
};

TEST_F(StoredEntryTest, BareExchangeWritesOnlyTheRequiredKeys) {
  EXPECT_EQ(EncodedEntry::encode(captured("7")).record,
            R"({"version":1,"request":{"id":"7","method":"GET","url":"https://api.example.com/items",)"
            R"("headers":[],"timestamp":"2024-05-01T09:30:12.345Z","status":"pending"}})");
  const auto entry = round_trip(captured("7"));
  EXPECT_FALSE(entry.details.response);
  EXPECT_EQ(entry.request_body_size, std::nullopt);
  EXPECT_EQ(column_text("SELECT typeof(request_body) || typeof(request_body_size) FROM session_entries"),
            "nullnull");
}

TEST_F(StoredEntryTest, WholeExchangeRoundTripsWithTheEntryIdInPlaceOfTheRequestId) {
  auto details = captured("7", "");
  details.request.headers = {{"Accept", "*/*"}, {"accept", "text/html"}};
  details.request.status = models::RequestStatus::Completed;
  details.request.client = "Safari";
  details.request.scenario_id = "sc";
  details.request.scenario_name = "Scenario";
  details.response = models::HttpResponse{
      "7", 204, {{"X", "1"}}, std::nullopt, details.request.timestamp, {models::ToolName::MapLocal}};
  details.meta.request_tools = {models::ToolName::Breakpoint};
  details.meta.response_tools = {models::ToolName::Scripting};
  details.meta.answering_rule = models::AnsweringRule{"rule", "ext"};
  details.meta.timing.emplace();
  details.meta.timing->ttfb_ms = 12.5;
  details.meta.remote_address = "127.0.0.1:8080";
  details.meta.http_version = "HTTP/1.1";
  details.meta.tunnel_stats = models::TunnelStats{1, 2, details.request.timestamp};
  details.session_id = "capture";  // belongs to no capture session once stored
  const auto entry = round_trip(details);

  auto expected = details;
  expected.request.id = entry.id;
  expected.response->request_id = entry.id;
  expected.session_id.reset();
  EXPECT_EQ(entry.details, expected);
  EXPECT_EQ(entry.original_request_id, "7");
  EXPECT_EQ(entry.request_body_size, 0u);  // an empty body is present, not absent
  EXPECT_EQ(entry.response_body_size, std::nullopt);
  EXPECT_EQ(column_text("SELECT typeof(request_body) FROM session_entries"), "blob");
}

TEST_F(StoredEntryTest, FailureMarkRoundTripsAndNullReadsAsNone) {
  auto rejected = captured("1");
  rejected.meta.failure = models::RequestFailure::CertificateRejected;
  EXPECT_NE(EncodedEntry::encode(rejected).record.find(R"("failure":"certificateRejected")"),
            std::string::npos);
  EXPECT_EQ(EncodedEntry::encode(captured("1")).record.find("failure"), std::string::npos);
  EXPECT_EQ(round_trip(rejected).details.meta.failure, models::RequestFailure::CertificateRejected);

  execute(R"(UPDATE session_entries SET record = json_set(record, '$.failure', json('null')))");
  EXPECT_EQ(db_->list_entries(session_).value().at(0).details.meta.failure, std::nullopt);
}

TEST_F(StoredEntryTest, TheRecordHoldsTheStatusTheExchangeEndedWith) {
  using models::RequestStatus;
  struct Case {
    RequestStatus live;
    bool answered;
    std::string stored;
    RequestStatus read;
  };
  for (const auto& c : {
           Case{RequestStatus::Pending, true, "completed", RequestStatus::Completed},
           Case{RequestStatus::Pending, false, "pending", RequestStatus::Pending},
           Case{RequestStatus::Failed, true, "failed", RequestStatus::Failed},
           Case{RequestStatus::Blocked, true, "blocked", RequestStatus::Blocked},
       }) {
    auto details = captured("1");
    details.request.status = c.live;
    if (c.answered) details.response = models::HttpResponse{"1", 200, {}, {}, details.request.timestamp, {}};
    const auto entry = round_trip(details, c.stored);
    EXPECT_EQ(column_text(fmt::format(
                  "SELECT json_extract(record, '$.request.status') FROM session_entries WHERE id = '{}'",
                  entry.id)),
              c.stored);
    EXPECT_EQ(entry.details.request.status, c.read) << c.stored;
  }
}

TEST_F(StoredEntryTest, AnsweredRowsWrittenPendingReadAsCompleted) {
  auto details = captured("1");
  details.response = models::HttpResponse{"1", 200, {}, {}, details.request.timestamp, {}};
  const auto written = round_trip(details);
  round_trip(captured("2"), "other");  // unanswered: stays pending
  execute(R"(UPDATE session_entries SET record = json_set(record, '$.request.status', 'pending'))");
  EXPECT_EQ(db_->get_entry(written.id, std::nullopt).value()->details.request.status,
            models::RequestStatus::Completed);
  const auto entries = db_->list_entries(session_).value();
  std::vector<models::RequestStatus> listed;
  for (const auto& e : entries) listed.push_back(e.details.request.status);
  EXPECT_EQ(listed, (std::vector{models::RequestStatus::Completed, models::RequestStatus::Pending}));
}

TEST_F(StoredEntryTest, RecordedResponseSizeWinsOverTheKeptBody) {
  auto details = captured("1");
  details.response =
      models::HttpResponse{"1", 200, {}, models::to_bytes("abc"), details.request.timestamp, {}};
  details.response_body_size = 1'000'000;
  const auto entry = round_trip(details);
  EXPECT_EQ(entry.response_body_size, 1'000'000u);
  EXPECT_EQ(entry.details.response_body_size, 1'000'000u);
  EXPECT_EQ(entry.details.response->body, models::to_bytes("abc"));
}

TEST_F(StoredEntryTest, ListsReadWithoutBodiesButKeepTheSizes) {
  auto details = captured("1", "hello");
  details.response =
      models::HttpResponse{"1", 200, {}, models::to_bytes("abc"), details.request.timestamp, {}};
  round_trip(details);
  const auto entry = db_->list_entries(session_).value().at(0);
  EXPECT_EQ(entry.details.request.body, std::nullopt);
  EXPECT_EQ(entry.details.response->body, std::nullopt);
  EXPECT_EQ(entry.request_body_size, 5u);
  EXPECT_EQ(entry.response_body_size, 3u);
}

TEST_F(StoredEntryTest, RecordsFromOtherVersionsRead) {
  const auto written = round_trip(captured("1", "x"));
  // A later version's extra key is ignored; its version number is read but not acted on; a response
  // body without a response in the record is dropped.
  execute(R"(UPDATE session_entries SET record = json_set(record, '$.version', 2, '$.future', json('[1]')),)"
          R"( response_body = x'01')");
  const auto entry = db_->get_entry(written.id, std::nullopt).value().value();
  EXPECT_EQ(entry.details, written.details);
  EXPECT_FALSE(entry.details.response);
}

TEST_F(StoredEntryTest, BrokenRecordsFailWithTheReadersMessage) {
  const auto written = round_trip(captured("1"));
  struct Case {
    std::string record, cause;
  };
  for (const auto& c : {
           Case{"not json", "expected ident at line 1 column 2"},
           Case{R"({"version":1,"request":{"id":"1"}})", "missing field `method` at line 1 column 33"},
           Case{R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
       }) {
    auto connection = db_->pool()->acquire();
    auto update = (*connection)->prepare("UPDATE session_entries SET record = ?");
    update->bind(1, std::string_view(c.record));
    ASSERT_TRUE(update->run());
    auto entry = db_->get_entry(written.id, std::nullopt);
    ASSERT_FALSE(entry) << c.record;
    EXPECT_EQ(entry.error().chain,
              (std::vector<std::string>{"session entry record does not parse", c.cause}));
  }
}

TEST_F(StoredEntryTest, TwoSessionsHoldingOneExchangeGiveTwoIdsAndOneOriginal) {
  const auto first = round_trip(captured("42"));
  session_ = db_->create_session("Other", R"({"kind":"all"})").value().id;
  const auto second = round_trip(captured("42"));
  EXPECT_NE(first.details.request.id, second.details.request.id);
  EXPECT_EQ(first.original_request_id, second.original_request_id);
}

TEST_F(StoredEntryTest, ClientNameThatIsNotUtf8WritesReadsAndLists) {
  auto details = captured("1");
  details.request.client = std::string(
      "Caf\xE9 \xFF"
      " app");
  details.request.headers = {{"X-Raw", std::string("\x80")}};
  const auto entry = round_trip(details);
  EXPECT_EQ(entry.details.request.client, "Caf\uFFFD \uFFFD app");
  EXPECT_EQ(entry.details.request.headers, (models::HeaderList{{"X-Raw", "\uFFFD"}}));
  ASSERT_EQ(db_->list_entries(session_).value().size(), 1u);
  EXPECT_EQ(db_->list_entries_page(session_, 0, 10).value().size(), 1u);
}

TEST(SessionDatabaseOpen, DataDirectoryThatCannotHoldTheFile) {
  ScratchDir dir;
  base::ManualClock clock;
  const auto blocked = dir.path() / "data";
  corvane::testing::put_file(blocked, "a file where the folder should be");
  auto failed = SessionDatabase::open(blocked, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "failed to open the session database: unable to open database file");
}

TEST(SessionRepositoryAsync, RunsOperationsOnTheBlockingPool) {
  ScratchDir dir;
  base::ManualClock clock;
  base::ThreadBlockingPool pool(2);
  corvane::testing::Runtime runtime;
  const SessionRepository repository(SessionDatabase::open(dir.path(), clock).value(), pool);
  const auto details = captured("1");
  auto run = [&]() -> boost::asio::awaitable<std::vector<StoredEntry>> {
    auto creating = repository.create_session("S", R"({"kind":"all"})");
    auto session = co_await std::move(creating);
    auto writing = repository.write_entries(session->id, {{"run:1", &details}}, {}, 10);
    auto outcome = co_await std::move(writing);
    EXPECT_TRUE(outcome && outcome->session_found);
    auto listing = repository.list_entries(session->id);
    auto entries = co_await std::move(listing);
    co_return entries.value_or(std::vector<StoredEntry>{});
  };
  const auto entries = runtime.run(run());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].original_request_id, "1");
}

}  // namespace
}  // namespace corvane::storage
