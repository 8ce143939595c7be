// A traffic session recording through the real proxy: curl on one side, an origin of our own on the
// other, the entries read back through the state, through "sessions.db" on a connection of the
// test's own, and as the front end hears them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "models/json_form.h"
#include "models/json_text_read.h"
#include "proxy/running_proxy.h"
#include "proxy/test_origins.h"
#include "session_support.h"
#include "state/recording_event_sink.h"
#include "state/sessions/session_recorder.h"
#include "storage/sqlite/sqlite.h"

namespace corvane::state {
namespace {

using testing::eventually;
using testing::scope_of;

class SessionProxyTest : public ::testing::Test {
 protected:
  SessionProxyTest() { proxy_.state().events().connect(sink_); }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.run(std::move(work));
  }
  std::string get(const std::string& host, const std::string& path) {
    return proxy_.curl(fmt::format("http://{}:{}{}", host, origin_.port(), path));
  }
  std::vector<sessions::SessionRequestSummary> entries(const std::string& id) {
    auto listed = run(proxy_.state().get_session_requests(id));
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<sessions::SessionRequestSummary>{};
  }

  corvane::testing::Runtime runtime_{1};
  proxy::testing::CannedOrigin origin_{
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok"};
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  proxy::test::RunningProxy proxy_;
};

TEST_F(SessionProxyTest, AHostSessionTakesEarlierAndNewExchangesInCaptureOrder) {
  ASSERT_EQ(get("127.0.0.1", "/before"), "ok");
  ASSERT_EQ(get("localhost", "/other-host"), "ok");

  sessions::CreateSessionInput input;
  input.name = "  Checkout  ";
  input.scope = scope_of(R"({"kind":"host","host":"127.0.0.1"})");
  input.capture = sessions::SessionCapture::ExistingAndNew;
  auto created = run(proxy_.state().create_session(input));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->name, "Checkout");
  EXPECT_EQ(created->request_count, 1u);
  ASSERT_TRUE(created->recording);

  ASSERT_EQ(get("127.0.0.1", "/after-1"), "ok");
  ASSERT_EQ(get("localhost", "/not-this-one"), "ok");
  ASSERT_EQ(get("127.0.0.1", "/after-2"), "ok");
  // The writer stores them on its own, after its pause; each entry is complete once its response
  // is written over it.
  ASSERT_TRUE(eventually([&] {
    const auto listed = entries(created->id);
    return listed.size() == 3 && listed[2].row.status == std::optional<uint16_t>(200);
  }));
  // Waits for the writer's flush, announcements included.
  run(proxy_.state().flush_session_recordings());
  const auto listed = entries(created->id);
  std::vector<std::string> paths;
  for (const auto& e : listed) {
    paths.push_back(e.row.path);
    EXPECT_EQ(e.row.status, std::optional<uint16_t>(200));
    EXPECT_EQ(e.row.request_status, models::RequestStatus::Completed);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/before", "/after-1", "/after-2"}));
  EXPECT_EQ(listed[0].sequence, 1u);
  EXPECT_EQ(listed[2].sequence, 3u);

  // The database as another reader sees it.
  auto db = storage::sqlite::Connection::open((proxy_.data_dir() / "sessions.db").string(), false);
  ASSERT_TRUE(db);
  auto session_row = db->prepare("SELECT name, entry_count, next_sequence, scope FROM sessions WHERE id = ?");
  ASSERT_TRUE(session_row);
  session_row->bind(1, std::string_view(created->id));
  ASSERT_TRUE(*session_row->step());
  EXPECT_EQ(*session_row->row().text("name"), "Checkout");
  EXPECT_EQ(*session_row->row().integer("entry_count"), 3);
  EXPECT_EQ(*session_row->row().integer("next_sequence"), 4);
  EXPECT_EQ(*session_row->row().text("scope"), R"({"kind":"host","host":"127.0.0.1"})");
  auto rows = db->prepare(
      "SELECT id, capture_key, sequence, record, request_body_size, response_body_size, response_body FROM "
      "session_entries WHERE session_id = ? ORDER BY sequence");
  ASSERT_TRUE(rows);
  rows->bind(1, std::string_view(created->id));
  const std::string& run_id = proxy_.state().session_recorder().run_id();
  uint64_t last_capture = 0;
  for (const auto& entry : listed) {
    ASSERT_TRUE(*rows->step());
    auto row = rows->row();
    EXPECT_EQ(*row.text("id"), entry.row.id);
    const std::string key = *row.text("capture_key");
    ASSERT_TRUE(key.starts_with(run_id + ":")) << key;
    const uint64_t capture = std::stoull(key.substr(run_id.size() + 1));
    EXPECT_GT(capture, last_capture);
    last_capture = capture;
    const auto record = nlohmann::json::parse(*row.text("record"));
    EXPECT_EQ(record.at("version"), 1);
    EXPECT_EQ(record.at("request").at("id"), entry.original_request_id);
    EXPECT_EQ(record.at("response").at("status"), 200);
    // How the exchange ended, not the live record's "pending".
    EXPECT_EQ(record.at("request").at("status"), "completed");
    EXPECT_FALSE(record.at("request").contains("body"));
    EXPECT_EQ(*row.optional_integer("response_body_size"), std::optional<int64_t>(2));
    EXPECT_EQ(**row.optional_blob("response_body"), (std::vector<uint8_t>{'o', 'k'}));
  }
  EXPECT_FALSE(*rows->step());

  // What the front end heard: every announced row is the row the entry lists with, and the last
  // list announced is the list as it stands.
  std::map<std::string, nlohmann::json> announced;
  for (const auto& payload : sink_->payloads_of("sessions:entries")) {
    const auto event = nlohmann::json::parse(payload);
    EXPECT_EQ(event.at("sessionId"), created->id);
    EXPECT_EQ(event.at("reset"), false);
    EXPECT_EQ(event.at("removedIds"), nlohmann::json::array());
    for (const auto& row : event.at("upserted")) announced[row.at("id")] = row;
  }
  ASSERT_EQ(announced.size(), 3u);
  for (const auto& entry : listed)
    EXPECT_EQ(announced.at(entry.row.id), nlohmann::json::parse(models::json_form::write_compact(entry)));
  const auto changed = sink_->payloads_of("sessions:changed");
  ASSERT_FALSE(changed.empty());
  auto sessions_now = run(proxy_.state().get_sessions());
  ASSERT_TRUE(sessions_now);
  EXPECT_EQ(changed.back(), models::json_form::write_compact(*sessions_now));

  // Stopped, the session keeps what it holds and takes nothing new.
  auto stopped = run(proxy_.state().stop_session_recording(created->id));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(sink_->payloads_of("sessions:recording-stopped").back(),
            fmt::format(R"({{"sessionId":"{}","name":"Checkout","requestCount":3,"reason":"stopped"}})",
                        created->id));
  ASSERT_EQ(get("127.0.0.1", "/after-stop"), "ok");
  run(proxy_.state().flush_session_recordings());
  EXPECT_EQ(entries(created->id).size(), 3u);
}

}  // namespace
}  // namespace corvane::state
