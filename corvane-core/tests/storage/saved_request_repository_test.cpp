// The saved requests database: key texts, migrating an older file once, one row per exchange even
// from two threads, summaries and previews, pages newest first, and removals.
#include "storage/saved_request_repository.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "support/files.h"

namespace corvane::storage {
namespace {

using corvane::testing::ScratchDir;

base::Timestamp saved_at_time(int64_t seconds, uint32_t nanos = 0) {
  return *base::Timestamp::from_unix(seconds, nanos);
}

models::RequestDetails saved_exchange(std::string id, bool with_response = true) {
  models::RequestDetails d;
  d.request.id = std::move(id);
  d.request.method = "POST";
  d.request.url = "https://api.example.com/items?q=1";
  d.request.headers = {{"Content-Type", "application/json"}};
  d.request.body = models::to_bytes("12345");
  d.request.timestamp = saved_at_time(1'714'555'812, 345'000'000);
  d.request.client = "curl";
  d.meta.request_tools = {models::ToolName::Breakpoint};
  d.meta.answering_rule = models::AnsweringRule{"rule-1", std::nullopt};
  d.meta.timing.emplace();
  d.meta.timing->ttfb_ms = 4.0;
  d.meta.remote_address = "93.184.216.34:443";
  d.meta.http_version = "HTTP/1.1";
  if (with_response) {
    d.response = models::HttpResponse{d.request.id,
                                      201,
                                      {{"Content-Type", "text/html; charset=utf-8"}},
                                      models::to_bytes("abc"),
                                      saved_at_time(1'714'555'812, 845'000'000),
                                      {}};
  }
  return d;
}

class SavedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SavedRequestRepository::open(path(), clock_);
    ASSERT_TRUE(opened) << opened.error().full();
    repo_.emplace(std::move(*opened));
  }
  std::filesystem::path path() const { return dir_.path() / kSavedRequestDatabaseFile; }
  int64_t query(std::string_view sql) {
    auto connection = repo_->pool()->acquire();
    return (*connection)->query_integer(sql).value();
  }
  void execute(std::string_view sql) {
    auto connection = repo_->pool()->acquire();
    ASSERT_TRUE((*connection)->execute(sql));
  }

  ScratchDir dir_;
  base::ManualClock clock_;
  std::optional<SavedRequestRepository> repo_;
};

TEST(SavedRequestKeys, TimeTextAndStatusTexts) {
  models::HttpRequest request;
  request.id = "42";
  request.timestamp = *base::Timestamp::from_utc(2024, 5, 1, 9, 30, 12, 345'000'000);
  EXPECT_EQ(build_original_request_key(request), "42:2024-05-01T09:30:12.345+00:00");
  request.timestamp = *base::Timestamp::from_utc(2024, 5, 1, 9, 30, 12);
  EXPECT_EQ(build_original_request_key(request), "42:2024-05-01T09:30:12+00:00");
  request.timestamp = *base::Timestamp::from_utc(2024, 5, 1, 9, 30, 12, 5'000'000);
  EXPECT_EQ(build_original_request_key(request), "42:2024-05-01T09:30:12.005+00:00");
  request.timestamp = *base::Timestamp::from_utc(2024, 5, 1, 9, 30, 12, 5'000);
  EXPECT_EQ(build_original_request_key(request), "42:2024-05-01T09:30:12.000005+00:00");
  request.timestamp = *base::Timestamp::from_utc(2024, 5, 1, 9, 30, 12, 5);
  EXPECT_EQ(build_original_request_key(request), "42:2024-05-01T09:30:12.000000005+00:00");

  using models::RequestStatus;
  const std::pair<std::string_view, RequestStatus> cases[] = {
      {"completed", RequestStatus::Completed},
      {"Completed", RequestStatus::Completed},
      {"\"completed\"", RequestStatus::Completed},
      {"COMPLETED", RequestStatus::Pending},
      {"failed", RequestStatus::Failed},
      {"\"blocked\"", RequestStatus::Blocked},
      {"Blocked", RequestStatus::Blocked},
      {"pending", RequestStatus::Pending},
      {"", RequestStatus::Pending},
      {"done", RequestStatus::Pending},
  };
  for (const auto& [text, status] : cases) EXPECT_EQ(parse_request_status(text), status) << text;
}

TEST(SavedRequestMigration, OlderFileGainsTheFourColumnsOnce) {
  ScratchDir dir;
  base::ManualClock clock;
  const auto path = dir.path() / kSavedRequestDatabaseFile;
  {
    auto db = sqlite::Connection::open(path.string()).value();
    ASSERT_TRUE(db.execute(
        "CREATE TABLE saved_requests (id TEXT PRIMARY KEY, original_request_id TEXT NOT NULL, "
        "original_request_key TEXT NOT NULL UNIQUE, saved_at TEXT NOT NULL, method TEXT NOT NULL, url TEXT "
        "NOT "
        "NULL, headers TEXT NOT NULL, body BLOB, timestamp TEXT NOT NULL, request_status TEXT NOT NULL, "
        "client "
        "TEXT, request_tools TEXT NOT NULL, response_tools TEXT NOT NULL, timing TEXT, remote_address TEXT, "
        "http_version TEXT)"));
    ASSERT_TRUE(db.execute(
        "INSERT INTO saved_requests VALUES ('old', '1', '1:2024-05-01T09:30:12+00:00', "
        "'2024-05-01T09:31:00+00:00', 'GET', 'https://a.test/', '[]', NULL, '2024-05-01T09:30:12+00:00', "
        "'completed', NULL, '[]', '[]', NULL, NULL, NULL)"));
  }
  auto columns = [&] {
    auto db = sqlite::Connection::open(path.string()).value();
    return db.query_text("SELECT group_concat(name || ':' || type) FROM pragma_table_info('saved_requests')")
        .value();
  };
  for (int open = 0; open < 2; ++open) {
    auto repo = SavedRequestRepository::open(path, clock);
    ASSERT_TRUE(repo) << repo.error().full();
    EXPECT_EQ(columns(),
              "id:TEXT,original_request_id:TEXT,original_request_key:TEXT,saved_at:TEXT,method:TEXT,url:TEXT,"
              "headers:TEXT,body:BLOB,timestamp:TEXT,request_status:TEXT,client:TEXT,request_tools:TEXT,"
              "response_tools:TEXT,timing:TEXT,remote_address:TEXT,http_version:TEXT,scenario_id:TEXT,"
              "scenario_name:TEXT,answering_rule_id:TEXT,answering_rule_external_key:TEXT");
    const auto listed = repo->list_saved_requests().value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].row.scenario_id, std::nullopt);
    EXPECT_EQ(listed[0].row.request_status, models::RequestStatus::Completed);
  }
}

TEST(SavedRequestOpen, FileThatIsNoDatabaseFails) {
  ScratchDir dir;
  base::ManualClock clock;
  const auto path = dir.path() / kSavedRequestDatabaseFile;
  corvane::testing::put_file(path, std::string(4096, 'x'));
  auto repo = SavedRequestRepository::open(path, clock);
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().full(), "file is not a database");
}

TEST_F(SavedRequestTest, SavingTwiceGivesTheFirstSnapshot) {
  const auto first = repo_->save_request(saved_exchange("1", false)).value();
  clock_.advance(std::chrono::seconds(3));
  const auto second = repo_->save_request(saved_exchange("1", true)).value();  // its response came later
  EXPECT_EQ(second.row.id, first.row.id);
  EXPECT_EQ(second.saved_at, first.saved_at);
  EXPECT_EQ(second.row.status, std::nullopt);
  EXPECT_EQ(query("SELECT COUNT(*) FROM saved_requests"), 1);
  EXPECT_EQ(query("SELECT COUNT(*) FROM saved_responses"), 0);
  EXPECT_EQ(repo_->list_saved_requests().value(), std::vector<models::SavedRequestSummary>{first});
}

TEST_F(SavedRequestTest, TwoThreadsSavingOneExchangeStoreOneRow) {
  for (int round = 0; round < 20; ++round) {
    const auto details = saved_exchange(std::to_string(round));
    std::optional<sqlite::Result<models::SavedRequestSummary>> a, b;
    std::thread left([&] { a = repo_->save_request(details); });
    std::thread right([&] { b = repo_->save_request(details); });
    left.join();
    right.join();
    ASSERT_TRUE(*a) << a->error().full();
    ASSERT_TRUE(*b) << b->error().full();
    EXPECT_EQ((*a)->row.id, (*b)->row.id);
    EXPECT_EQ((*a)->saved_at, (*b)->saved_at);
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM saved_requests"), 20);
}

TEST_F(SavedRequestTest, SummaryDetailsAndPreviewOfASave) {
  const auto details = saved_exchange("7");
  const auto saved = repo_->save_request(details).value();
  EXPECT_EQ(saved.original_request_id, "7");
  EXPECT_EQ(saved.original_request_key, "7:2024-05-01T09:30:12.345+00:00");

  const auto listed = repo_->list_saved_requests().value().at(0);
  EXPECT_EQ(listed, saved);  // what the save answers is what lists later
  EXPECT_EQ(listed.row.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(listed.row.duration, 500);
  EXPECT_EQ(listed.row.request_size, 5u);
  EXPECT_EQ(listed.row.response_size, 3u);
  EXPECT_EQ(listed.row.request_status, models::RequestStatus::Completed);

  const auto read = repo_->get_request_details(saved.row.id).value().value();
  auto expected = details;
  expected.request.id = saved.row.id;
  expected.response->request_id = saved.row.id;
  EXPECT_EQ(read, expected);

  const auto whole = repo_->get_request_details_preview(saved.row.id, 5).value().value();
  EXPECT_EQ(whole.request.body, models::to_bytes("12345"));
  EXPECT_EQ(whole.response->body, models::to_bytes("abc"));
  const auto cut = repo_->get_request_details_preview(saved.row.id, 4).value().value();
  EXPECT_EQ(cut.request.body, std::nullopt);
  EXPECT_EQ(cut.request_body_size, 5u);
  EXPECT_EQ(cut.response->body, models::to_bytes("abc"));
  EXPECT_EQ(cut.response_body_size, 3u);
  EXPECT_EQ(repo_->get_request_details_preview(saved.row.id, UINT64_MAX).value()->request.body,
            models::to_bytes("12345"));
  EXPECT_FALSE(repo_->get_request_details_preview("missing", 10).value());
}

TEST_F(SavedRequestTest, WithoutResponseListsNoResponseFields) {
  const auto saved = repo_->save_request(saved_exchange("1", false)).value();
  const auto row = repo_->list_saved_requests().value().at(0).row;
  EXPECT_EQ(row.status, std::nullopt);
  EXPECT_EQ(row.response_size, std::nullopt);
  EXPECT_EQ(row.duration, std::nullopt);
  EXPECT_EQ(row.content_type, std::nullopt);
  EXPECT_EQ(row.request_status, models::RequestStatus::Pending);
  EXPECT_FALSE(repo_->get_request_details(saved.row.id).value()->response);
}

TEST_F(SavedRequestTest, PagesCountEveryRowAndListNewestFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(repo_->save_request(saved_exchange(std::to_string(i))).value().row.id);
    clock_.advance(std::chrono::milliseconds(5));
  }
  auto page_ids = [&](uint64_t limit, uint64_t offset) {
    const auto page = repo_->list_saved_requests_page(limit, offset).value();
    EXPECT_EQ(page.total, 3u);
    std::vector<std::string> out;
    for (const auto& s : page.summaries) out.push_back(s.row.id);
    return out;
  };
  EXPECT_EQ(page_ids(2, 0), (std::vector<std::string>{ids[2], ids[1]}));
  EXPECT_EQ(page_ids(2, 2), std::vector<std::string>{ids[0]});
  EXPECT_TRUE(page_ids(2, 5).empty());
  EXPECT_EQ(repo_->list_saved_requests_page(UINT64_MAX, 0).error().full(),
            "saved request limit exceeds SQL range");
  EXPECT_EQ(repo_->list_saved_requests_page(1, UINT64_MAX).error().full(),
            "saved request offset exceeds SQL range");
}

TEST_F(SavedRequestTest, RowsThatDoNotConvert) {
  // Saved a millisecond apart, so the newest-first order is fixed.
  const auto good = repo_->save_request(saved_exchange("1")).value();
  clock_.advance(std::chrono::milliseconds(1));
  const auto bad = repo_->save_request(saved_exchange("2")).value();
  clock_.advance(std::chrono::milliseconds(1));
  const auto odd = repo_->save_request(saved_exchange("3")).value();
  execute("UPDATE saved_requests SET request_tools = 'not json' WHERE original_request_id = '2'");
  execute(
      "UPDATE saved_responses SET status = 70000 WHERE saved_request_id = (SELECT id FROM saved_requests "
      "WHERE original_request_id = '3')");

  const auto listed = repo_->list_saved_requests().value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].row.id, good.row.id);
  EXPECT_EQ(listed[0].row.status, std::nullopt);  // the odd status only drops the list's status
  EXPECT_EQ(repo_->list_saved_requests_page(10, 0).value().total, 3u);

  auto details = repo_->get_request_details(bad.row.id);
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().outermost(), "failed to deserialize tools");
  EXPECT_EQ(repo_->get_request_details(odd.row.id).error().outermost(), "response status out of range");
  EXPECT_EQ(repo_->get_request_details_preview(odd.row.id, 10).error().outermost(),
            "response status out of range");

  // Saving the broken exchange again finds its row but cannot show it.
  EXPECT_EQ(repo_->save_request(saved_exchange("2")).error().outermost(),
            "saved request already existed but could not be loaded");
}

TEST_F(SavedRequestTest, RemoveTakesTheResponseWithIt) {
  const auto saved = repo_->save_request(saved_exchange("1")).value();
  EXPECT_TRUE(repo_->delete_request(saved.row.id).value());
  EXPECT_EQ(query("SELECT COUNT(*) FROM saved_responses"), 0);
  EXPECT_FALSE(repo_->delete_request(saved.row.id).value());
  EXPECT_FALSE(repo_->get_request_details(saved.row.id).value());
}

TEST_F(SavedRequestTest, JsonColumnsAreValidUtf8) {
  auto details = saved_exchange("1");
  details.request.headers = {{"X-Raw", std::string("a\xFF"
                                                   "b")}};
  const auto saved = repo_->save_request(details).value();
  const auto read = repo_->get_request_details(saved.row.id).value().value();
  EXPECT_EQ(read.request.headers, (models::HeaderList{{"X-Raw", "a\uFFFDb"}}));
}

}  // namespace
}  // namespace corvane::storage
