// The endpoint glob and the unmatched-endpoint listing an agent works through to write fixtures.

#include <gtest/gtest.h>

#include "mcp/tool_fixture.h"
#include "mcp/tools/traffic/endpoint_pattern.h"
#include "models/json_text_read.h"
#include "models/map_local.h"
#include "rules/engine.h"
#include "state/traffic/traffic_store.h"
#include "support/tool_switches.h"

namespace corvane::mcp::tools {
namespace {

using namespace std::chrono_literals;
using testing::Json;

TEST(EndpointPatternTest, CollapsesIdsAndQueriesAndKeepsTheRest) {
  struct Case {
    std::string_view url, glob;
  };
  const Case cases[] = {
      {"https://H.test/api/users/12345/orders?page=2", "https://h.test/api/users/*/orders*"},
      {"https://h.test/items/", "https://h.test/items/"},
      {"https://h.test/a/deadbeef-cafe-babe-f00d-abcdefabcdef", "https://h.test/a/*"},
      {"https://h.test/a/DEADBEEF-CAFE-BABE-F00D-ABCDEFABCDEF", "https://h.test/a/*"},
      {"https://h.test/a/deadbeef-cafe-babe-f00d-abcdefabcde",
       "https://h.test/a/deadbeef-cafe-babe-f00d-abcdefabcde"},
      {"https://h.test/img/d41d8cd98f00b204e9800998ecf8427e.png",
       "https://h.test/img/d41d8cd98f00b204e9800998ecf8427e.png"},
      {"https://h.test/img/d41d8cd98f00b204e9800998ecf8427e", "https://h.test/img/*"},
      {"https://h.test/a/deadbeef", "https://h.test/a/deadbeef"},
      {"https://h.test/?x=1#top", "https://h.test/*"},
      {"https://h.test/p?", "https://h.test/p*"},
      {"https://h.test", "https://h.test/"},
      {"HTTPS://user:pw@H.TEST:443/x", "https://h.test/x"},
      {"http://h.test:8080/x#frag", "http://h.test:8080/x"},
      {"http://[::1]:9/1", "http://[::1]:9/*"},
      {"api.test/users/1", "api.test/users/1"},
      {"mailto:a@b.test", "mailto:a@b.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(traffic::endpoint_pattern(c.url), c.glob) << c.url;
}

struct UnmatchedToolTest : testing::ToolFixture {
  std::string capture(std::string method, std::string url, std::optional<uint16_t> status = std::nullopt,
                      std::vector<models::ToolName> response_tools = {}) {
    clock.advance(1s);
    const std::string id = state().traffic().next_request_id();
    models::HttpRequest r;
    r.id = id;
    r.method = std::move(method);
    r.url = std::move(url);
    r.timestamp = base::Timestamp::now(clock);
    state().traffic().emit_request_with_tools(r, {}, std::move(response_tools));
    if (status) {
      models::HttpResponse answer;
      answer.request_id = id;
      answer.status = *status;
      answer.timestamp = r.timestamp;
      state().traffic().emit_response(answer);
    }
    return id;
  }
  Json list(Json arguments = Json::object()) {
    return structured("corvane_requests_listUnmatched", arguments);
  }
};

TEST_F(UnmatchedToolTest, GroupsByMethodAndGlobBusiestFirst) {
  corvane::state::ToolSwitchesForTests::set(state(), models::RuleKind::MapLocal, true);
  capture("GET", "https://api.test/users/1", 200);
  capture("GET", "https://api.test/users/2", 404);
  const std::string latest = capture("GET", "https://api.test/users/3", 200);
  capture("POST", "https://api.test/users/1");
  capture("get", "https://api.test/users/1");
  capture("GET", "https://api.test/mocked", 200, {models::ToolName::MapLocal});
  capture("CONNECT", "https://tunnel.test:443");

  Json out = list();
  ASSERT_EQ(out.at("success"), true);
  EXPECT_EQ(out.at("mapLocalEnabled"), true);
  EXPECT_EQ(out.at("totalCount"), 3);
  EXPECT_EQ(out.at("unmatchedRequestCount"), 5);
  const Json& top = out.at("endpoints")[0];
  EXPECT_EQ(top.at("method"), "GET");
  EXPECT_EQ(top.at("urlPattern"), "https://api.test/users/*");
  EXPECT_EQ(top.at("host"), "api.test");
  EXPECT_EQ(top.at("count"), 3);
  EXPECT_EQ(top.at("statusCodes"), (Json{200, 404}));
  EXPECT_EQ(top.at("exampleRequestId"), latest);
  EXPECT_EQ(top.at("exampleUrl"), "https://api.test/users/3");
  EXPECT_LT(top.at("firstSeen").get<std::string>(), top.at("lastSeen").get<std::string>());
  // Equal counts: by glob, then by method in byte order ("GET" < "POST" < "get").
  EXPECT_EQ(out.at("endpoints")[1].at("method"), "POST");
  EXPECT_EQ(out.at("endpoints")[1].at("statusCodes"), Json::array());
  EXPECT_EQ(out.at("endpoints")[2].at("method"), "get");

  Json tunnels = list({{"includeTunnels", true}, {"view", "compact"}, {"limit", 2}});
  EXPECT_EQ(tunnels.at("totalCount"), 4);
  EXPECT_EQ(tunnels.at("unmatchedRequestCount"), 6);
  EXPECT_EQ(tunnels.at("hasMore"), true);
  EXPECT_EQ(tunnels.at("view"), "compact");
  EXPECT_EQ(
      tunnels.at("endpoints")[0],
      (Json{{"method", "GET"}, {"urlPattern", "https://api.test/users/*"}, {"exampleRequestId", latest}}));
}

TEST_F(UnmatchedToolTest, ARuleAddedLaterHidesItsEndpointWhileMapLocalIsOn) {
  capture("GET", "https://api.test/users/1");
  capture("GET", "https://api.test/other");
  corvane::state::ToolSwitchesForTests::set(state(), models::RuleKind::MapLocal, true);
  auto rule = models::json_form::from_json_text<models::MapLocalRule>(
      R"({"id":"m1","name":"mock","urlPattern":"https://api.test/users/*","enabled":true,)"
      R"("sourceType":"inline","body":"{}"})");
  ASSERT_TRUE(rule) << rule.error();
  (void)state().rule_engine()->add(std::move(*rule));
  EXPECT_EQ(list().at("totalCount"), 1);
  // With the switch off nothing can match, so every request is listed again.
  corvane::state::ToolSwitchesForTests::set(state(), models::RuleKind::MapLocal, false);
  Json off = list();
  EXPECT_EQ(off.at("mapLocalEnabled"), false);
  EXPECT_EQ(off.at("totalCount"), 2);
}

TEST_F(UnmatchedToolTest, SessionsPrivacyAndRefusals) {
  capture("GET", "https://api.test/outside");
  const Json started = structured("corvane_session_start", {{"name", "run"}});
  capture("GET", "https://api.test/inside?api_key=k123");
  Json in = list({{"sessionId", started.at("sessionId")}});
  ASSERT_EQ(in.at("endpoints").size(), 1u);
  EXPECT_EQ(in.at("sensitiveDataHidden"), true);
  EXPECT_EQ(in.at("endpoints")[0].at("exampleUrl").get<std::string>().find("k123"), std::string::npos);
  EXPECT_EQ(list({{"sessionId", "nope"}}).at("endpoints"), Json::array());

  for (const uint64_t limit : {0, 201}) {
    Json refused = list({{"limit", limit}, {"view", "compact"}});
    EXPECT_EQ(refused, (Json{{"success", false},
                             {"endpoints", Json::array()},
                             {"totalCount", 0},
                             {"limit", limit},
                             {"hasMore", false},
                             {"unmatchedRequestCount", 0},
                             {"mapLocalEnabled", false},
                             {"sensitiveDataHidden", true},
                             {"view", "compact"},
                             {"error", "limit must be between 1 and 200"}}));
  }
  EXPECT_FALSE(call("corvane_requests_listUnmatched", R"({"includeTunnels":"yes"})"));
}

}  // namespace
}  // namespace corvane::mcp::tools
