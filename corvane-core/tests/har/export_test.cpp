// The two exports through the application state: a stored session from a real "sessions.db", and
// exchanges picked from the live traffic.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane_version.h"
#include "har/export.h"
#include "har_fixtures.h"
#include "state/app_state_support.h"
#include "state/sessions/sessions.h"
#include "state/traffic/traffic_store.h"
#include "storage/session_repository.h"
#include "support/runtime.h"

namespace corvane::har::export_ {
namespace {

using corvane::testing::file_text;
using corvane::testing::put_file;
using state::sessions::HarExportInput;
using testing::expect_valid_har;
using testing::staging_leftovers;

std::vector<std::string> request_urls(const fs::path& file) {
  std::vector<std::string> out;
  const auto document = nlohmann::json::parse(file_text(file));
  for (const auto& entry : document["log"]["entries"]) out.push_back(entry["request"]["url"]);
  return out;
}

class HarExportTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime_.run(std::move(op));
  }

  std::shared_ptr<const storage::SessionRepository> repository() {
    auto repo = run(state().session_repository());
    EXPECT_TRUE(repo) << repo.error();
    return *repo;
  }

  // A session holding exchanges named e1, e2, ... at https://api.test/<n>, each with `body`.
  std::string stored_session(std::string name, int entries, const std::string& body = "") {
    auto& db = repository()->database();
    auto session = db.create_session(name, R"({"kind":"all"})");
    EXPECT_TRUE(session);
    std::vector<models::RequestDetails> details;
    for (int i = 1; i <= entries; ++i) {
      auto d = testing::exchange("e" + std::to_string(i), "https://api.test/" + std::to_string(i));
      d.response = testing::response(200, {{"Content-Type", "text/plain"}}, body);
      details.push_back(std::move(d));
    }
    std::vector<storage::EntryWrite> writes;
    for (std::size_t i = 0; i < details.size(); ++i)
      writes.push_back({"run:" + std::to_string(i), &details[i]});
    EXPECT_TRUE(db.write_entries(session->id, writes, {}, 25'000));
    return session->id;
  }

  void capture(const models::RequestDetails& d) {
    state().traffic().emit_request(d.request);
    if (d.response) {
      auto response = *d.response;
      response.request_id = d.request.id;
      state().traffic().emit_response(std::move(response));
    }
  }

  state::AppState& state() { return *built_.state; }

  state::testing::ScratchHome home_;
  base::ManualClock clock_;
  state::testing::Built built_ = state::testing::build_state(home_.data_dir(), clock_);
  corvane::testing::Runtime runtime_;
  fs::path target_ = home_.home() / "trace.har";
};

TEST_F(HarExportTest, EmptySessionIsACompleteFileWithItsName) {
  const auto id = stored_session("Demo", 0);
  EXPECT_EQ(run(state().export_session_har(id, target_, HarExportInput{})).value(), 0u);
  EXPECT_EQ(file_text(target_),
            std::string(R"({"log":{"version":"1.2","creator":{"name":"Corvane","version":")") +
                CORVANE_VERSION + R"("},"pages":[],"comment":"Demo","entries":[]}})");
  expect_valid_har(target_);
  EXPECT_TRUE(staging_leftovers(home_.home()).empty());
}

TEST_F(HarExportTest, SessionOf450EntriesIsReadInPagesOf200) {
  const auto id = stored_session("Big", 450);
  auto repo = repository();
  struct Read {
    uint64_t after;
    uint64_t limit;
    std::size_t got;
    bool operator==(const Read&) const = default;
  };
  std::vector<Read> reads;
  EntryPageReader pages = [&](uint64_t after, uint64_t limit)
      -> boost::asio::awaitable<storage::sqlite::Result<std::vector<storage::StoredEntry>>> {
    auto page = co_await repo->list_entries_page(id, after, limit, kPageBodyBudgetBytes);
    reads.push_back({after, limit, page ? page->size() : 0});
    co_return page;
  };
  EXPECT_EQ(run(export_entry_pages(built_.pool.operator*(), pages, target_, "Big", false)).value(), 450u);
  EXPECT_EQ(reads, (std::vector<Read>{{0, 200, 200}, {200, 200, 200}, {400, 200, 50}, {450, 200, 0}}));
  expect_valid_har(target_);
  const auto urls = request_urls(target_);
  ASSERT_EQ(urls.size(), 450u);
  for (std::size_t i = 0; i < urls.size(); ++i)
    EXPECT_EQ(urls[i], "https://api.test/" + std::to_string(i + 1));

  // The state's own export reads the same way.
  EXPECT_EQ(run(state().export_session_har(id, target_, HarExportInput{})).value(), 450u);
  EXPECT_EQ(request_urls(target_).size(), 450u);
}

TEST_F(HarExportTest, PagesEndEarlyOnceTheirBodiesPassTheBudget) {
  const auto id = stored_session("Large", 7, std::string(1000, 'x'));
  auto& db = repository()->database();
  std::vector<std::size_t> sizes;
  uint64_t after = 0;
  for (;;) {
    auto page = db.list_entries_page(id, after, 200, 2500);
    ASSERT_TRUE(page) << page.error().full();
    sizes.push_back(page->size());
    if (page->empty()) break;
    after = page->back().sequence;
  }
  // 1000 + 1000 + 1000 passes 2500 with the third entry.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1, 0}));
  EXPECT_EQ(db.list_entries_page(id, 0, 200, 0).value().size(), 1u);
  EXPECT_EQ(db.list_entries_page(id, 0, 200).value().size(), 7u);
}

TEST_F(HarExportTest, SessionFailures) {
  EXPECT_EQ(run(state().export_session_har("missing", target_, HarExportInput{})).error(),
            "This session no longer exists");

  const auto id = stored_session("Demo", 2);
  EXPECT_EQ(
      run(state().export_session_har(id, home_.home() / "absent" / "trace.har", HarExportInput{})).error(),
      "Could not write the HAR file: No such file or directory");
  EXPECT_FALSE(fs::exists(home_.home() / "absent"));

  // A target that is a folder refuses the rename; the staging file goes.
  fs::create_directories(home_.home() / "folder.har");
  EXPECT_EQ(run(state().export_session_har(id, home_.home() / "folder.har", HarExportInput{})).error(),
            "Could not write the HAR file: Is a directory");
  EXPECT_TRUE(staging_leftovers(home_.home()).empty());

  // An entry whose record does not read stops the export; the old file stays.
  put_file(target_, "the previous file");
  {
    auto connection = repository()->database().pool()->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute("UPDATE session_entries SET record = 'garbage' WHERE sequence = 2"));
  }
  const auto unreadable = run(state().export_session_har(id, target_, HarExportInput{}));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(
      unreadable.error().starts_with("Could not read the session: session entry record does not parse: "))
      << unreadable.error();
  EXPECT_EQ(file_text(target_), "the previous file");
  EXPECT_TRUE(staging_leftovers(home_.home()).empty());
}

TEST_F(HarExportTest, PickedRequestsOldestCaptureFirst) {
  for (const char* id : {"a", "b", "c"}) {
    auto d = testing::exchange(id, std::string("https://api.test/") + id);
    d.response = testing::response(201);
    capture(d);
  }
  EXPECT_EQ(
      run(state().export_requests_har({"c", "unknown", "b", "a", "b"}, target_, HarExportInput{})).value(),
      4u);
  EXPECT_EQ(request_urls(target_), (std::vector<std::string>{"https://api.test/a", "https://api.test/b",
                                                             "https://api.test/b", "https://api.test/c"}));
  const std::string text = file_text(target_);
  EXPECT_EQ(text.find(R"("comment")"), std::string::npos);
  expect_valid_har(target_);

  EXPECT_EQ(run(state().export_requests_har({}, target_, HarExportInput{})).value(), 0u);
  EXPECT_EQ(request_urls(target_).size(), 0u);
  expect_valid_har(target_);
  EXPECT_EQ(run(state().export_requests_har({"nothing"}, home_.home() / "absent" / "x.har", HarExportInput{}))
                .error(),
            "Could not write the HAR file: No such file or directory");
}

TEST_F(HarExportTest, SanitisedExportsHoldNoSecret) {
  const auto fixture = testing::secrets_fixture();
  capture(fixture);
  auto& db = repository()->database();
  auto session = db.create_session("Secrets", R"({"kind":"all"})");
  ASSERT_TRUE(session);
  const storage::EntryWrite write{"run:1", &fixture};
  ASSERT_TRUE(db.write_entries(session->id, {&write, 1}, {}, 25'000));

  const auto session_file = home_.home() / "session.har";
  const auto picked_file = home_.home() / "picked.har";
  const auto raw_file = home_.home() / "raw.har";
  ASSERT_EQ(run(state().export_session_har(session->id, session_file, HarExportInput{})).value(), 1u);
  ASSERT_EQ(run(state().export_requests_har({"secret"}, picked_file, HarExportInput{})).value(), 1u);
  ASSERT_EQ(run(state().export_requests_har({"secret"}, raw_file, HarExportInput{false})).value(), 1u);
  for (const auto& file : {session_file, picked_file, raw_file}) expect_valid_har(file);
  for (const auto secret : testing::kSecrets) {
    EXPECT_EQ(file_text(session_file).find(secret), std::string::npos) << secret;
    EXPECT_EQ(file_text(picked_file).find(secret), std::string::npos) << secret;
    EXPECT_NE(file_text(raw_file).find(secret), std::string::npos) << secret;
  }
}

TEST_F(HarExportTest, ExistingTargetIsReplacedWhole) {
  put_file(target_, "the previous file");
  auto d = testing::exchange("a");
  capture(d);
  ASSERT_EQ(run(state().export_requests_har({"a"}, target_, HarExportInput{})).value(), 1u);
  expect_valid_har(target_);
  EXPECT_EQ(request_urls(target_), std::vector<std::string>{"https://api.test/items"});
  EXPECT_TRUE(staging_leftovers(home_.home()).empty());
}

}  // namespace
}  // namespace corvane::har::export_
