// The pending breakpoint tools against the engine's real pending map: what is listed, what an edit
// becomes on the paused exchange's channel, and who wins when two actors reach for one hit.

#include <gtest/gtest.h>

#include "mcp/tool_fixture.h"
#include "state/traffic/breakpoints.h"
#include "support/tool_switches.h"

namespace corvane::mcp::tools {
namespace {

using namespace std::chrono_literals;
using testing::Json;

struct BreakpointToolsTest : testing::ToolFixture {
  // Paused hits wait for an agent only while the MCP server runs.
  BreakpointToolsTest() { EXPECT_TRUE(runtime.run(state().start_mcp_server())); }

  state::BreakpointWait pause(models::BreakpointPhase phase,
                              std::string url = "https://api.test/pay?token=t0k",
                              models::HeaderList headers = {{"Content-Type", "application/json"},
                                                            {"Content-Encoding", "gzip"}},
                              std::optional<std::string> body = R"({"password":"pw"})") {
    models::BreakpointHit hit;
    hit.request_id = "7";
    hit.rule_id = "rule-1";
    hit.phase = phase;
    hit.method = "POST";
    hit.url = std::move(url);
    hit.headers = std::move(headers);
    if (body) hit.body = models::to_bytes(*body);
    if (phase == models::BreakpointPhase::Response) hit.status_code = 200;
    auto wait = state().breakpoints().begin_breakpoint(std::move(hit));
    EXPECT_TRUE(wait);
    return std::move(*wait);
  }
  Json resolve(Json arguments) { return structured("corvane_breakpoints_resolve", std::move(arguments)); }
};

TEST_F(BreakpointToolsTest, ListsOldestFirstInBothViewsWithABoundedRedactedBody) {
  auto first = pause(models::BreakpointPhase::Request);
  clock.advance(2s);
  auto second = pause(models::BreakpointPhase::Response, "https://api.test/b");
  corvane::state::ToolSwitchesForTests::set(state(), models::RuleKind::Breakpoints, true);

  Json full = structured("corvane_breakpoints_listPending", {{"bodySizeLimit", 8}});
  ASSERT_EQ(full.at("success"), true);
  EXPECT_EQ(full.at("count"), 2);
  EXPECT_EQ(full.at("breakpointsEnabled"), true);
  EXPECT_EQ(full.at("sensitiveDataHidden"), true);
  EXPECT_FALSE(full.contains("view"));
  const Json& a = full.at("pending")[0];
  EXPECT_EQ(a.at("hitId"), first.hit_id());
  EXPECT_EQ(a.at("requestId"), "7");
  EXPECT_EQ(a.at("ruleId"), "rule-1");
  EXPECT_EQ(a.at("phase"), "request");
  EXPECT_EQ(a.at("url").get<std::string>().find("t0k"), std::string::npos);
  EXPECT_EQ(a.at("bodySize"), 17);
  EXPECT_EQ(a.at("body").at("truncated"), true);
  EXPECT_EQ(a.at("body").at("redacted"), true);
  EXPECT_EQ(a.at("expiresInMs"), 298'000);
  EXPECT_TRUE(a.at("expiresAt").get<std::string>().ends_with("+00:00"));
  EXPECT_FALSE(a.contains("statusCode"));
  EXPECT_EQ(full.at("pending")[1].at("statusCode"), 200);

  Json compact =
      structured("corvane_breakpoints_listPending", {{"view", "compact"}, {"bodySizeLimit", nullptr}});
  EXPECT_EQ(compact.at("view"), "compact");
  EXPECT_EQ(compact.at("pending")[1], (Json{{"hitId", second.hit_id()},
                                            {"phase", "response"},
                                            {"method", "POST"},
                                            {"url", "https://api.test/b"},
                                            {"expiresInMs", 300'000}}));
  EXPECT_FALSE(structured("corvane_breakpoints_listPending", {{"bodySizeLimit", 0}})
                   .at("pending")[0]
                   .contains("body"));

  // Past its deadline a hit is no longer listed, and never with a negative time left.
  clock.advance(299s);
  Json late = structured("corvane_breakpoints_listPending");
  ASSERT_EQ(late.at("count"), 1);
  EXPECT_EQ(late.at("pending")[0].at("expiresInMs"), 1000);

  EXPECT_EQ(structured("corvane_breakpoints_listPending", {{"bodySizeLimit", 1'048'577}}),
            (Json{{"success", false},
                  {"pending", Json::array()},
                  {"count", 0},
                  {"breakpointsEnabled", true},
                  {"sensitiveDataHidden", true},
                  {"error", "bodySizeLimit must be between 0 and 1,048,576"}}));
}

TEST_F(BreakpointToolsTest, ResolveSendsThePatchedMessageOnceAndTellsWhatChanged) {
  auto wait = pause(models::BreakpointPhase::Request);
  Json done = resolve({{"hitId", wait.hit_id()},
                       {"url", "https://api.test/other"},
                       {"setHeaders", {{{"name", "x-new"}, {"value", "1"}}}},
                       {"body", {{"data", "aGVsbG8="}, {"encoding", "base64"}}}});
  EXPECT_EQ(done, (Json{{"success", true},
                        {"hitId", wait.hit_id()},
                        {"requestId", "7"},
                        {"phase", "request"},
                        {"continued", true},
                        {"modified", true},
                        {"delivered", true}}));
  const auto action = wait.wait();
  ASSERT_TRUE(action);
  EXPECT_TRUE(action->continue_request);
  EXPECT_EQ(action->url, "https://api.test/other");
  EXPECT_EQ(action->body, models::to_bytes("hello"));
  // A replaced body drops the encoding that described the old bytes.
  EXPECT_EQ(action->headers,
            (std::optional<models::HeaderList>{{{"Content-Type", "application/json"}, {"x-new", "1"}}}));

  EXPECT_EQ(resolve({{"hitId", wait.hit_id()}}),
            (Json{{"success", false},
                  {"continued", false},
                  {"modified", false},
                  {"delivered", false},
                  {"error", "Breakpoint hit '" + wait.hit_id() +
                                "' is not paused; it was already resolved or it timed out"}}));
  EXPECT_EQ(structured("corvane_breakpoints_cancel", {{"hitId", wait.hit_id()}}).at("success"), false);
}

TEST_F(BreakpointToolsTest, EditsThatChangeNothingReportUnmodified) {
  auto wait =
      pause(models::BreakpointPhase::Request, "https://api.test/x", {{"A", "1"}, {"B", "2"}, {"B", "3"}});
  EXPECT_EQ(
      resolve({{"hitId", wait.hit_id()}, {"setHeaders", {{{"name", "a"}, {"value", "1"}}}}}).at("modified"),
      false);
  auto twice =
      pause(models::BreakpointPhase::Request, "https://api.test/x", {{"A", "1"}, {"B", "2"}, {"B", "3"}});
  EXPECT_EQ(
      resolve({{"hitId", twice.hit_id()}, {"setHeaders", {{{"name", "b"}, {"value", "2"}}}}}).at("modified"),
      true);
  EXPECT_EQ(twice.wait()->headers, (std::optional<models::HeaderList>{{{"A", "1"}, {"B", "2"}}}));
  // The same bytes as a body still drop Content-Encoding, which is a change.
  auto encoded = pause(models::BreakpointPhase::Request);
  EXPECT_EQ(
      resolve({{"hitId", encoded.hit_id()}, {"body", {{"data", R"({"password":"pw"})"}}}}).at("modified"),
      true);
}

TEST_F(BreakpointToolsTest, RefusedEditsLeaveTheHitPaused) {
  auto request = pause(models::BreakpointPhase::Request);
  auto response = pause(models::BreakpointPhase::Response);
  struct Case {
    const state::BreakpointWait* hit;
    Json edit;
    std::string error;
  };
  const Case cases[] = {
      {&request,
       {{"setHeaders", {{{"name", "bad name"}, {"value", "v"}}}}},
       "'bad name' is not a valid header name"},
      {&request,
       {{"setHeaders", {{{"name", "x"}, {"value", "a\nb"}}}}},
       "the value given for header 'x' is not a valid header value"},
      {&request, {{"removeHeaders", {"x:"}}}, "'x:' is not a valid header name"},
      {&request, {{"url", "/relative"}}, "url '/relative' is not a valid URL: relative URL without a base"},
      {&request, {{"url", "ftp://h.test/"}}, "url 'ftp://h.test/' must use http or https, not 'ftp'"},
      {&request,
       {{"body", {{"data", "abc"}, {"encoding", "base64"}}}},
       "body is not valid base64: invalid length 3"},
      {&request, {{"statusCode", 200}}, "statusCode can only be set on a response breakpoint"},
      {&response, {{"url", "https://h.test/"}}, "url can only be set on a request breakpoint"},
      {&response, {{"statusCode", 99}}, "statusCode 99 is not a valid HTTP status"},
      {&response, {{"statusCode", 600}}, "statusCode 600 is not a valid HTTP status"},
  };
  for (const auto& c : cases) {
    Json edit = c.edit;
    edit["hitId"] = c.hit->hit_id();
    Json answer = resolve(edit);
    EXPECT_EQ(answer.at("success"), false) << edit.dump();
    EXPECT_EQ(answer.value("error", ""), c.error) << edit.dump();
  }
  EXPECT_EQ(structured("corvane_breakpoints_listPending").at("count"), 2);
  EXPECT_EQ(resolve({{"hitId", response.hit_id()}, {"statusCode", 599}}).at("modified"), true);
  EXPECT_EQ(response.wait()->status_code, 599);
}

TEST_F(BreakpointToolsTest, CancelAbortsAndAGoneClientIsStillASuccess) {
  auto wait = pause(models::BreakpointPhase::Request);
  Json cancelled = structured("corvane_breakpoints_cancel", {{"hitId", wait.hit_id()}});
  EXPECT_EQ(cancelled.at("success"), true);
  EXPECT_EQ(cancelled.at("continued"), false);
  EXPECT_EQ(cancelled.at("modified"), false);
  EXPECT_EQ(cancelled.at("delivered"), true);
  EXPECT_FALSE(wait.wait()->continue_request);

  std::string gone_id;
  {
    auto gone = pause(models::BreakpointPhase::Request);
    gone_id = gone.hit_id();
  }
  Json late = resolve({{"hitId", gone_id}});
  EXPECT_EQ(late.at("success"), true);
  EXPECT_EQ(late.at("delivered"), false);
}

}  // namespace
}  // namespace corvane::mcp::tools
