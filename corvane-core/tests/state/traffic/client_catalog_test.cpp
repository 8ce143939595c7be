// The client catalog: refreshes, remote names, the 200-client bound, loading and normalising the
// file, and a burst of new clients queuing one save of the newest list.
#include "state/traffic/client_catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/blocking_pool.h"
#include "state/recording_event_sink.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace corvane::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::file_text;
using corvane::testing::LogCapture;
using corvane::testing::put_file;

// Keeps the posted saves so a test counts them and runs them when it wants.
struct QueuedPool : base::BlockingPool {
  std::vector<Job> jobs;
  void post(Job job) override { jobs.push_back(std::move(job)); }
  void run_all() {
    for (auto& job : jobs) job();
    jobs.clear();
  }
};

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "corvane-catalog-XXXXXX").string();
  return mkdtemp(pattern.data());
}

struct ClientCatalogTest : ::testing::Test {
  ClientCatalogTest() { events.connect(sink); }
  ~ClientCatalogTest() override { fs::remove_all(dir); }

  void write_catalog(const std::string& text) { put_file(dir / "client_catalog.json", text); }
  std::size_t updates() const { return sink->payloads_of("client-catalog:updated").size(); }

  fs::path dir = make_temp_dir();
  base::ManualClock clock;
  QueuedPool pool;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  Events events;
  ClientCatalog catalog{events, clock, dir, &pool};
};

TEST_F(ClientCatalogTest, RefreshRuleAndFieldChanges) {
  catalog.upsert_observed_client(ClientCatalogKind::Application, "Safari", "Safari", "iVBORw0KGgoAAA",
                                 models::ClientRuntime::Native);
  const auto first_seen = catalog.get_client_catalog()[0].last_seen_at;
  EXPECT_EQ(updates(), 1u);
  EXPECT_EQ(pool.jobs.size(), 1u);

  clock.advance(10s);  // nothing new: no event, no save
  catalog.upsert_observed_client(ClientCatalogKind::Application, "Safari", "Safari", std::nullopt,
                                 models::ClientRuntime::Native);
  EXPECT_EQ(updates(), 1u);
  EXPECT_EQ(pool.jobs.size(), 1u);
  EXPECT_EQ(catalog.get_client_catalog()[0].icon, "iVBORw0KGgoAAA");  // no icon given keeps the stored one

  clock.advance(290s);  // exactly 300 s after it was last seen
  catalog.upsert_observed_client(ClientCatalogKind::Application, "Safari", "Safari", std::nullopt,
                                 models::ClientRuntime::Native);
  EXPECT_EQ(updates(), 2u);
  EXPECT_GT(catalog.get_client_catalog()[0].last_seen_at, first_seen);
  EXPECT_NE(sink->payloads_of("client-catalog:updated")[1].find(R"("removed":[])"), std::string::npos);

  catalog.observe_remote_client("10.0.0.7", "Phone");
  clock.advance(5s);
  const auto seen = catalog.get_client_catalog()[0].last_seen_at;
  catalog.observe_remote_client("::ffff:10.0.0.7", "Renamed phone");
  auto list = catalog.get_client_catalog();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].value, "10.0.0.7");  // same time as Safari: applications first
  EXPECT_EQ(list[1].display_name, "Renamed phone");
  EXPECT_EQ(list[1].last_seen_at, seen);
  EXPECT_EQ(updates(), 4u);
}

TEST_F(ClientCatalogTest, RemoteNamesFallBackToTheAddress) {
  catalog.observe_remote_client("192.168.1.20", std::string(257, 'n'));
  catalog.observe_remote_client("2001:DB8:0:0:0:0:0:1", "   ");
  catalog.observe_remote_client("not an address", "x");
  auto list = catalog.get_client_catalog();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& e : list) EXPECT_EQ(e.display_name, e.value);
  EXPECT_EQ(list[0].value, "192.168.1.20");  // same time: sorted by value
  EXPECT_EQ(list[1].value, "2001:db8::1");
}

TEST_F(ClientCatalogTest, The201stClientEvictsTheLastInDisplayOrderButNeverItself) {
  for (int i = 0; i < 200; ++i) {
    catalog.observe_remote_client("10.0.0." + std::to_string(i), "");
    clock.advance(1s);
  }
  clock.set_wall(clock.wall_now() - 24h);  // the newcomer is older than everyone
  catalog.observe_remote_client("10.1.0.1", "");
  auto list = catalog.get_client_catalog();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.back().value, "10.1.0.1");
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return e.value == "10.0.0.0"; }), 0);
  auto last = sink->payloads_of("client-catalog:updated").back();
  EXPECT_NE(last.find(R"("removed":[{"kind":"remoteIp","value":"10.0.0.0"}])"), std::string::npos) << last;
}

TEST_F(ClientCatalogTest, LoadNormalisesDeduplicatesAndCaps) {
  LogCapture logs;
  write_catalog(R"([
    {"kind": "remoteIp", "value": "not-an-ip", "displayName": "x", "lastSeenAt": "2024-01-01T00:00:00Z"},
    {"kind": "application", "value": ")" +
                std::string(257, 'a') + R"(", "displayName": "x", "lastSeenAt": "2024-01-01T00:00:00Z"},
    {"kind": "application", "value": " Mail ", "displayName": "Other", "icon": "iVBORw0KGg", "lastSeenAt": "2024-01-02T00:00:00Z"},
    {"kind": "application", "value": "Notes", "displayName": "Notes", "lastSeenAt": "2024-01-03T00:00:00+01:00", "extra": 1},
    ["application", "Notes", "Notes", "iVBORw0KGgoOLD", "simulator", "2023-01-01T00:00:00Z"],
    {"kind": {"remoteIp": null}, "value": "::ffff:10.0.0.9", "displayName": "", "lastSeenAt": "2024-01-01T00:00:00Z"}
  ])");
  catalog.load();
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Skipping invalid client catalog entry"));
  EXPECT_EQ(logs.at(spdlog::level::warn).size(), 1u);  // the bad address is dropped silently
  auto list = catalog.get_client_catalog();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].value, "Notes");
  EXPECT_EQ(list[0].icon, "iVBORw0KGgoOLD");  // taken from the older duplicate
  EXPECT_EQ(list[0].runtime, models::ClientRuntime::Native);
  EXPECT_EQ(list[1].value, "Mail");
  EXPECT_EQ(list[1].display_name, "Mail");
  EXPECT_FALSE(list[1].icon);
  EXPECT_EQ(list[2].value, "10.0.0.9");
  EXPECT_EQ(list[2].display_name, "10.0.0.9");
  EXPECT_EQ(updates(), 0u);
  EXPECT_TRUE(pool.jobs.empty());
}

TEST_F(ClientCatalogTest, LoadKeepsTheMostRecent200AndRefusesABrokenFile) {
  std::string text = "[";
  for (int i = 0; i < 300; ++i)
    text += (i ? "," : "") + std::string(R"({"kind":"remoteIp","value":"10.0.)") + std::to_string(i / 256) +
            "." + std::to_string(i % 256) + R"(","displayName":"","lastSeenAt":"2024-01-01T00:)" +
            std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 50) + "Z\"}";
  write_catalog(text + "]");
  catalog.load();
  EXPECT_EQ(catalog.get_client_catalog().size(), 200u);

  ClientCatalog other{events, clock, dir, &pool};
  write_catalog(R"([{"kind":"application","value":"A","displayName":"A"}])");
  other.load();
  EXPECT_TRUE(other.get_client_catalog().empty());
}

// A burst of new clients (distinct addresses arriving faster than saves run) keeps one save
// queued, not one copy of the list per client; that save writes the newest list.
TEST_F(ClientCatalogTest, ABurstOfNewClientsQueuesOneSaveOfTheNewestList) {
  for (int i = 0; i < 500; ++i)
    catalog.observe_remote_client("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), "");
  EXPECT_EQ(pool.jobs.size(), 1u);
  pool.run_all();
  const auto saved = file_text(dir / "client_catalog.json");
  EXPECT_NE(saved.find("10.0.1.249"), std::string::npos);
  std::size_t entries = 0;
  for (auto at = saved.find("\"kind\""); at != std::string::npos; at = saved.find("\"kind\"", at + 1))
    ++entries;
  EXPECT_EQ(entries, kClientCatalogLimit);
  catalog.observe_remote_client("10.9.9.9", "");
  EXPECT_EQ(pool.jobs.size(), 1u);  // the next change queues a save again
  pool.run_all();
  EXPECT_NE(file_text(dir / "client_catalog.json").find("10.9.9.9"), std::string::npos);
}

TEST_F(ClientCatalogTest, FileFormSavesAndTheFinalFlush) {
  catalog.flush_client_catalog();
  EXPECT_EQ(file_text(dir / "client_catalog.json"), "[]");

  catalog.upsert_observed_client(ClientCatalogKind::Application, "Sim App", "Sim App", std::nullopt,
                                 models::ClientRuntime::Simulator);
  catalog.observe_remote_client("10.0.0.1", "Box");
  pool.run_all();
  auto saved = file_text(dir / "client_catalog.json");
  EXPECT_NE(saved.find(R"("runtime": "simulator")"), std::string::npos) << saved;
  EXPECT_EQ(saved.find(R"("runtime": "native")"), std::string::npos) << saved;
  EXPECT_EQ(saved.find(R"("icon")"), std::string::npos) << saved;

  ClientCatalog reread{events, clock, dir, &pool};
  reread.load();
  EXPECT_EQ(reread.get_client_catalog(), catalog.get_client_catalog());

  catalog.disable_and_clear();
  fs::remove(dir / "client_catalog.json");
  catalog.observe_remote_client("10.0.0.2", "");
  catalog.flush_client_catalog();
  EXPECT_TRUE(catalog.get_client_catalog().empty());
  EXPECT_FALSE(fs::exists(dir / "client_catalog.json"));
}

}  // namespace
}  // namespace corvane::state
