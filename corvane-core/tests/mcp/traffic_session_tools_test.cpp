// The traffic-session tools on a real state with its real SQLite files: sessions are created from
// what was captured and from what is captured next, read entry by entry, exported as HAR and
// deleted, with the engine's limits and refusals showing through.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/unicode.h"
#include "mcp/tool_fixture.h"
#include "state/app_state_support.h"
#include "state/traffic/traffic_store.h"

namespace corvane::mcp::tools {
namespace {

using testing::Json;
namespace fs = std::filesystem;

struct TrafficSessionToolsTest : testing::ToolFixture {
  void capture(const std::string& id, const std::string& url) {
    models::HttpRequest request;
    request.id = id;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret"}};
    const std::string body = R"({"q":1})";
    request.body = models::Bytes(body.begin(), body.end());
    request.timestamp = base::Timestamp::now(clock);
    state().traffic().emit_request(request);
    models::HttpResponse response;
    response.request_id = id;
    response.status = 201;
    response.headers = {{"Content-Type", "text/plain"}};
    const std::string answer = "made";
    response.body = models::Bytes(answer.begin(), answer.end());
    response.timestamp = base::Timestamp::now(clock);
    state().traffic().emit_response(response);
  }
  Json create(const std::string& name, const std::string& capture_kind, Json scope = {{"kind", "all"}}) {
    return structured("corvane_trafficSessions_create",
                      {{"name", name}, {"scope", std::move(scope)}, {"capture", capture_kind}});
  }
  Json requests_of(const std::string& id) {
    return structured("corvane_trafficSessions_listRequests", {{"trafficSessionId", id}});
  }
};

TEST_F(TrafficSessionToolsTest, ACopiedSessionIsListedReadRenamedAndDeleted) {
  capture("1", "https://api.test/a?token=t0k");
  capture("2", "https://other.test/b");
  const Json made = create("hosts", "existing", {{"kind", "host"}, {"host", "API.test"}});
  ASSERT_EQ(made.at("success"), true) << made.dump();
  const std::string id = made.at("session").at("id");
  EXPECT_EQ(made.at("session").at("requestCount"), 1);
  EXPECT_EQ(made.at("session").at("scope"), (Json{{"kind", "host"}, {"host", "api.test"}}));
  EXPECT_FALSE(made.at("session").contains("recording"));

  const Json page = requests_of(id);
  ASSERT_EQ(page.at("totalCount"), 1) << page.dump();
  EXPECT_EQ(page.at("hasMore"), false);
  const Json& entry = page.at("requests").at(0);
  EXPECT_EQ(entry.at("originalRequestId"), "1");
  EXPECT_EQ(entry.at("url").get<std::string>().find("t0k"), std::string::npos) << entry.dump();

  const std::string entry_id = entry.at("id");
  const Json request = structured("corvane_trafficSessions_getRequest", {{"id", entry_id}});
  ASSERT_EQ(request.at("success"), true) << request.dump();
  EXPECT_EQ(request.dump().find("s3cret"), std::string::npos) << request.dump();
  const Json response = structured("corvane_trafficSessions_getResponse", {{"id", entry_id}});
  ASSERT_EQ(response.at("success"), true) << response.dump();
  EXPECT_NE(response.dump().find("made"), std::string::npos) << response.dump();

  const Json renamed =
      structured("corvane_trafficSessions_rename", {{"trafficSessionId", id}, {"name", "api"}});
  EXPECT_EQ(renamed.at("session").at("name"), "api") << renamed.dump();
  EXPECT_EQ(structured("corvane_trafficSessions_list").at("sessions").at(0).at("name"), "api");

  EXPECT_EQ(structured("corvane_trafficSessions_delete", {{"trafficSessionId", id}}).at("success"), true);
  EXPECT_TRUE(structured("corvane_trafficSessions_list").at("sessions").empty());
  const Json gone = requests_of(id);
  EXPECT_EQ(gone.at("success"), false);
  EXPECT_EQ(gone.at("error"), "This session no longer exists");
  EXPECT_EQ(structured("corvane_trafficSessions_getRequest", {{"id", entry_id}}).at("success"), false);
}

TEST_F(TrafficSessionToolsTest, RecordingsListWhatWasJustCapturedAndStopAtFive) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    const Json made = create("rec " + std::to_string(i), "new");
    ASSERT_EQ(made.at("success"), true) << made.dump();
    EXPECT_TRUE(made.at("session").contains("recording")) << made.dump();
    ids.push_back(made.at("session").at("id"));
  }
  const Json sixth = create("rec 5", "new");
  EXPECT_EQ(sixth.at("success"), false);
  EXPECT_EQ(sixth.at("error"), "5 sessions are already recording. Stop one to start another.");

  // Read at once, with no wait for the recorder's own batching.
  capture("1", "https://api.test/fresh");
  EXPECT_EQ(requests_of(ids[0]).at("totalCount"), 1) << requests_of(ids[0]).dump();

  const Json stopped = structured("corvane_trafficSessions_stopRecording", {{"trafficSessionId", ids[1]}});
  EXPECT_EQ(stopped.at("session").at("requestCount"), 1) << stopped.dump();
  EXPECT_FALSE(stopped.at("session").contains("recording"));
  // Deleting a recording session frees its place too.
  ASSERT_EQ(structured("corvane_trafficSessions_delete", {{"trafficSessionId", ids[2]}}).at("success"), true);
  EXPECT_EQ(create("rec 6", "new").at("success"), true);
  EXPECT_EQ(create("rec 7", "new").at("success"), true);
  EXPECT_EQ(create("rec 8", "new").at("success"), false);

  const Json again = structured("corvane_trafficSessions_startRecording", {{"trafficSessionId", ids[0]}});
  EXPECT_EQ(again.at("success"), false);
  EXPECT_EQ(again.at("error"), "This session is already recording");
}

TEST_F(TrafficSessionToolsTest, CreateRefusesRequestIdsThatDoNotFitTheScopeOrCapture) {
  capture("1", "https://api.test/a");
  const struct {
    Json scope;
    const char* capture_kind;
    Json ids;
  } cases[] = {
      {{{"kind", "selection"}}, "existing", Json::array()},
      {{{"kind", "selection"}}, "new", Json::array({"1"})},
      {{{"kind", "selection"}}, "existing", nullptr},  // no requestIds at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope.dump() + c.capture_kind + c.ids.dump());
    Json arguments = {{"name", "s"}, {"scope", c.scope}, {"capture", c.capture_kind}};
    if (!c.ids.is_null()) arguments["requestIds"] = c.ids;
    const Json answer = structured("corvane_trafficSessions_create", arguments);
    EXPECT_EQ(answer.at("success"), false) << answer.dump();
    EXPECT_TRUE(answer.contains("error"));
  }
  // A scope whose pattern the engine refuses would record nothing, for as long as it runs.
  const Json bad_scope = {
      {"kind", "query"},
      {"query",
       {{"id", "g"},
        {"combinator", "and"},
        {"rules", {{{"id", "r"}, {"field", "url"}, {"operator", "regex"}, {"value", "(api"}}}}}}};
  const Json refused_scope = structured("corvane_trafficSessions_create",
                                        {{"name", "s"}, {"scope", bad_scope}, {"capture", "existing"}});
  EXPECT_EQ(refused_scope.at("success"), false);
  EXPECT_EQ(refused_scope.at("error"), "Condition 'r': invalid regular expression: missing ): (api");
  EXPECT_TRUE(structured("corvane_trafficSessions_list").at("sessions").empty());
  // Named requests are copied whether or not the scope selects them.
  capture("2", "https://other.test/b");
  const Json picked =
      structured("corvane_trafficSessions_create", {{"name", "s"},
                                                    {"scope", {{"kind", "host"}, {"host", "api.test"}}},
                                                    {"capture", "existing"},
                                                    {"requestIds", {"2"}}});
  EXPECT_EQ(picked.at("session").at("requestCount"), 1) << picked.dump();
  const Json copied = requests_of(picked.at("session").at("id"));
  EXPECT_EQ(copied.at("requests").at(0).at("originalRequestId"), "2") << copied.dump();
}

TEST_F(TrafficSessionToolsTest, HarExportIsSanitizedAndAFailedOneLeavesNoFile) {
  capture("1", "https://api.test/a");
  capture("2", "https://api.test/b");
  const Json made = create("all", "existingAndNew");
  const std::string id = made.at("session").at("id");
  capture("3", "https://api.test/c");  // recorded, not yet written

  const fs::path out = home.home() / "session.har";
  const Json written =
      structured("corvane_trafficSessions_exportHar", {{"trafficSessionId", id}, {"path", out.string()}});
  ASSERT_EQ(written.at("success"), true) << written.dump();
  EXPECT_EQ(written.at("entryCount"), 3);
  EXPECT_EQ(written.at("sanitized"), true);
  const Json har = Json::parse(state::testing::file_text(out));
  EXPECT_EQ(har.at("log").at("version"), "1.2");
  EXPECT_EQ(har.at("log").at("entries").size(), 3u);
  EXPECT_EQ(har.dump().find("s3cret"), std::string::npos);

  const fs::path raw = home.home() / "raw.har";
  const Json refused = structured("corvane_trafficSessions_exportHar",
                                  {{"trafficSessionId", id}, {"path", raw.string()}, {"sanitize", false}});
  EXPECT_EQ(refused.at("success"), false);
  EXPECT_EQ(refused.at("sanitized"), false);
  EXPECT_FALSE(fs::exists(raw));

  // The parent is a file, so the write fails; nothing is left beside it either.
  const fs::path blocker = home.home() / "blocker";
  std::ofstream(blocker) << "x";
  const Json failed = structured("corvane_trafficSessions_exportHar",
                                 {{"trafficSessionId", id}, {"path", (blocker / "s.har").string()}});
  EXPECT_EQ(failed.at("success"), false) << failed.dump();
  const Json missing = structured("corvane_trafficSessions_exportHar",
                                  {{"trafficSessionId", "nope"}, {"path", (home.home() / "n.har").string()}});
  EXPECT_EQ(missing.at("success"), false);
  EXPECT_FALSE(fs::exists(home.home() / "n.har"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home.home()))
    if (e.path().filename().string().find(".har") != std::string::npos) left.push_back(e.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"session.har"}));
}

// The system's calls end a path at its first NUL: "victim.txt\0.har" passed the extension check and
// wrote victim.txt. Such a path is refused before anything is touched.
TEST_F(TrafficSessionToolsTest, HarExportRefusesAControlCharacterAndWritesNothing) {
  capture("1", "https://api.test/a");
  const std::string id = create("all", "existing").at("session").at("id");
  const fs::path victim = home.home() / "victim.txt";
  std::ofstream(victim) << "keep";
  const std::string cases[] = {victim.string() + std::string("\0.har", 5),
                               (home.home() / "made-by-nul").string() + std::string("\0.har", 5),
                               (home.home() / "line\nbreak.har").string()};
  for (const auto& path : cases) {
    const Json refused =
        structured("corvane_trafficSessions_exportHar", {{"trafficSessionId", id}, {"path", path}});
    EXPECT_EQ(refused.at("success"), false) << refused.dump();
    EXPECT_EQ(refused.at("error"),
              "HAR path must not contain control characters: " + base::debug_quoted(path));
  }
  EXPECT_EQ(state::testing::file_text(victim), "keep");
  for (const auto& e : fs::directory_iterator(home.home())) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name.find("made-by-nul") == std::string::npos && name.find("line") == std::string::npos &&
                name.find(".har") == std::string::npos)
        << name;
  }
}

}  // namespace
}  // namespace corvane::mcp::tools
