// The traffic log tools and their records, called as an agent calls them, over a real AppState whose
// store is filled the way the proxy path fills it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/heap_watch.h"
#include "mcp/tool_fixture.h"
#include "mcp/tools/traffic/traffic_log.h"
#include "state/recording_event_sink.h"
#include "state/traffic/traffic_store.h"
#include "support/tool_switches.h"

namespace corvane::mcp::tools {
namespace {

using namespace std::chrono_literals;
using testing::Json;

struct TrafficToolsTest : testing::ToolFixture {
  using ToolFixture::ToolFixture;
  // One captured exchange at the clock's time; the response, when given, `answer_after` later.
  std::string capture(std::string url, std::optional<uint16_t> status = 200, models::HeaderList headers = {},
                      std::optional<std::string> body = std::nullopt,
                      std::chrono::nanoseconds answer_after = 25ms) {
    const std::string id = state().traffic().next_request_id();
    models::HttpRequest r;
    r.id = id;
    r.method = "GET";
    r.url = std::move(url);
    r.headers = std::move(headers);
    if (body) r.body = models::to_bytes(*body);
    r.timestamp = base::Timestamp::now(clock);
    // Pending, as the proxy path records every request whatever its answer.
    state().traffic().emit_request(r);
    if (status) {
      models::HttpResponse answer;
      answer.request_id = id;
      answer.status = *status;
      answer.headers = {{"Content-Type", "text/plain"}};
      answer.body = models::to_bytes("ok");
      clock.advance(answer_after);
      answer.timestamp = base::Timestamp::now(clock);
      state().traffic().emit_response(answer);
    }
    return id;
  }
  std::vector<std::string> ids(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& entry : listing.at("requests")) out.push_back(entry.at("id"));
    return out;
  }
  void privacy(bool hide) { state().set_mcp_hide_sensitive_data(hide); }
};

// A body budget below one large head, so every large head goes to the spool as it arrives.
struct SpooledHeadsTest : TrafficToolsTest {
  SpooledHeadsTest()
      : TrafficToolsTest([](state::AppStateOptions& options) {
          options.body_memory_budget_bytes = 4096;
          options.live_exchange_bytes = 0;
        }) {}
  static constexpr std::size_t kPadBytes = 12 * 1024;
  // A URL of `host` that its query makes a large head; `n` tells the requests apart.
  static std::string padded_url(std::string_view host, int n) {
    return fmt::format("https://{}/p?n={}&pad={}", host, n, std::string(kPadBytes, 'p'));
  }
  // Captures `n` exchanges a millisecond apart, the i-th (its id, from 1) through `one(i)`, and checks
  // that each head went to the spool.
  template <class One>
  void capture_spooled(int n, One&& one) {
    for (int i = 1; i <= n; ++i) {
      one(i);
      clock.advance(1ms);
    }
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(state().traffic().head_in_spool(std::to_string(i), false)) << i;
  }
};

TEST_F(TrafficToolsTest, CompareRequestIdsIsNumericWhenBothAreNumbers) {
  struct Case {
    std::string_view a, b;
    std::strong_ordering expected;
  };
  const Case cases[] = {
      {"9", "10", std::strong_ordering::less},
      {"+10", "10", std::strong_ordering::equal},
      {"007", "7", std::strong_ordering::equal},
      {"18446744073709551615", "2", std::strong_ordering::greater},
      {"18446744073709551616", "2", std::strong_ordering::less},  // overflow: compared as text
      {"-1", "1", std::strong_ordering::less},
      {"", "1", std::strong_ordering::less},
      {"+", "1", std::strong_ordering::less},
      {"a", "b", std::strong_ordering::less},
      {"ab", "a", std::strong_ordering::greater},
  };
  for (const auto& c : cases)
    EXPECT_EQ(traffic::compare_request_ids(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST_F(TrafficToolsTest, ListSortsPagesAndFiltersInBothOrders) {
  // Three ids captured in one instant sort by number, not text.
  for (int i = 0; i < 10; ++i) capture("https://api.test/same", std::nullopt);
  Json all = structured("corvane_requests_list", {{"limit", 200}});
  EXPECT_EQ(ids(all), (std::vector<std::string>{"10", "9", "8", "7", "6", "5", "4", "3", "2", "1"}));
  EXPECT_EQ(ids(structured("corvane_requests_list", {{"order", "oldestFirst"}, {"limit", 3}})),
            (std::vector<std::string>{"1", "2", "3"}));

  for (int i = 0; i < 110; ++i) {
    clock.advance(1ms);
    capture(fmt::format("https://api.test/item/{}", i), i % 2 == 0 ? 200 : 404);
  }
  const Json filter = {
      {"id", "root"},
      {"combinator", "and"},
      {"rules", {{{"id", "r1"}, {"field", "url"}, {"operator", "contains"}, {"value", "/item/"}}}}};
  Json first = structured("corvane_requests_list", {{"filter", filter}});
  EXPECT_EQ(first.at("totalCount"), 110);
  EXPECT_EQ(first.at("requests").size(), 50u);
  EXPECT_EQ(first.at("hasMore"), true);
  EXPECT_EQ(first.at("requests")[0].at("url"), "https://api.test/item/109");
  EXPECT_FALSE(first.contains("view"));
  Json last =
      structured("corvane_requests_list", {{"filter", filter}, {"offset", 100}, {"order", "oldestFirst"}});
  EXPECT_EQ(last.at("requests").size(), 10u);
  EXPECT_EQ(last.at("hasMore"), false);
  EXPECT_EQ(last.at("requests")[9].at("url"), "https://api.test/item/109");
  Json past = structured("corvane_requests_list", {{"offset", 1000}});
  EXPECT_EQ(past.at("requests"), Json::array());
  EXPECT_EQ(past.at("totalCount"), 120);
  EXPECT_EQ(past.at("hasMore"), false);
}

TEST_F(TrafficToolsTest, ListViewsAndLimitRefusals) {
  capture("https://api.test/a", std::nullopt);
  const std::string done = capture("https://api.test/b", 201);
  Json compact = structured("corvane_requests_list", {{"view", "compact"}});
  EXPECT_EQ(compact.at("view"), "compact");
  EXPECT_EQ(compact.at("requests")[0], (Json{{"id", done},
                                             {"method", "GET"},
                                             {"url", "https://api.test/b"},
                                             {"statusCode", 201},
                                             {"requestStatus", "completed"}}));
  EXPECT_EQ(
      compact.at("requests")[1],
      (Json{{"id", "1"}, {"method", "GET"}, {"url", "https://api.test/a"}, {"requestStatus", "pending"}}));

  Json full = structured("corvane_requests_list").at("requests")[1];
  EXPECT_FALSE(full.contains("statusCode"));
  EXPECT_EQ(full.at("answeredByOrigin"), false);
  EXPECT_EQ(full.at("corvaneInternal"), false);
  EXPECT_EQ(full.at("requestTools"), Json::array());
  EXPECT_TRUE(full.at("timestamp").get<std::string>().ends_with("+00:00"));

  for (const uint64_t limit : {0, 201}) {
    Json refused = structured("corvane_requests_list", {{"limit", limit}, {"offset", 7}});
    EXPECT_EQ(refused, (Json{{"success", false},
                             {"requests", Json::array()},
                             {"totalCount", 0},
                             {"offset", 7},
                             {"limit", limit},
                             {"hasMore", false},
                             {"sensitiveDataHidden", true},
                             {"error", "limit must be between 1 and 200"}}));
  }
  EXPECT_EQ(structured("corvane_requests_list", {{"limit", 200}}).at("success"), true);
  // A pattern the engine refuses would match nothing and list no request; it is refused in its words.
  const Json bad_regex = {
      {"id", "root"},
      {"combinator", "and"},
      {"rules", {{{"id", "r1"}, {"field", "url"}, {"operator", "regex"}, {"value", "api.test/(a"}}}}};
  Json refused_regex = structured("corvane_requests_list", {{"filter", bad_regex}});
  EXPECT_EQ(refused_regex.at("success"), false);
  EXPECT_EQ(refused_regex.at("error"), "Condition 'r1': invalid regular expression: missing ): api.test/(a");
  EXPECT_EQ(refused_regex.at("totalCount"), 0);
  // So is an operator the evaluator does not know (here in a muted nested group): it is false for
  // every exchange, and a typo would read as "nothing matched".
  const Json bad_operator = {
      {"id", "root"},
      {"combinator", "and"},
      {"rules",
       {{{"id", "g"},
         {"combinator", "or"},
         {"muted", true},
         {"rules", {{{"id", "r2"}, {"field", "url"}, {"operator", "Contains"}, {"value", "a"}}}}}}}};
  Json refused_operator = structured("corvane_requests_list", {{"filter", bad_operator}});
  EXPECT_EQ(refused_operator.at("success"), false);
  EXPECT_EQ(refused_operator.at("error"),
            "Condition 'r2': 'Contains' is not a filter operator. Use one of: equals, notEquals, contains, "
            "notContains, startsWith, endsWith, regex, isEmpty, isNotEmpty, in, notIn, lessThan, "
            "lessThanOrEqual, greaterThan, greaterThanOrEqual, between, before, after");
  // A malformed input never reaches the body.
  for (const auto* bad : {R"({"limit":-1})", R"({"order":"newest"})", R"({"limit":1,"limit":2})"}) {
    const auto outcome = call("corvane_requests_list", bad);
    ASSERT_FALSE(outcome) << bad;
    EXPECT_EQ(outcome.error().code, kInvalidParams);
    EXPECT_TRUE(outcome.error().message.starts_with("failed to deserialize parameters: "))
        << outcome.error().message;
  }
}

TEST_F(TrafficToolsTest, GetRequestAndResponseBoundBodiesAndReportWhyThereIsNone) {
  const std::string id =
      capture("https://api.test/r", 200, {{"X-Dup", "1"}, {"content-type", "text/plain"}, {"X-Dup", "2"}},
              std::string(10, 'b'), 1999999us);
  Json request = structured("corvane_requests_getRequest", {{"id", id}, {"bodySizeLimit", 4}});
  ASSERT_EQ(request.at("success"), true);
  const Json& r = request.at("request");
  EXPECT_EQ(r.at("headers"), (Json{{{"name", "X-Dup"}, {"value", "1"}},
                                   {{"name", "content-type"}, {"value", "text/plain"}},
                                   {{"name", "X-Dup"}, {"value", "2"}}}));
  EXPECT_EQ(r.at("body"), (Json{{"data", "bbbb"},
                                {"encoding", "utf8"},
                                {"byteLength", 10},
                                {"truncated", true},
                                {"redacted", false}}));
  EXPECT_EQ(r.at("bodySize"), 10);
  EXPECT_EQ(r.at("tools"), Json::array());

  Json response = structured("corvane_requests_getResponse", {{"id", id}, {"bodySizeLimit", 0}});
  EXPECT_FALSE(response.at("response").contains("body"));
  EXPECT_EQ(response.at("response").at("bodySize"), 2);
  EXPECT_EQ(response.at("response").at("durationMs"), 1999);
  EXPECT_EQ(
      structured("corvane_requests_getResponse", {{"id", id}, {"bodySizeLimit", 1'048'576}}).at("success"),
      true);
  EXPECT_EQ(structured("corvane_requests_getRequest", {{"id", id}, {"bodySizeLimit", 1'048'577}}),
            (Json{{"success", false},
                  {"sensitiveDataHidden", true},
                  {"error", "bodySizeLimit must be between 0 and 1,048,576"}}));

  const std::string bodiless = capture("https://api.test/none", std::nullopt);
  EXPECT_FALSE(
      structured("corvane_requests_getRequest", {{"id", bodiless}}).at("request").contains("bodySize"));
  EXPECT_EQ(structured("corvane_requests_getResponse", {{"id", bodiless}}).at("error"),
            "Captured request '" + bodiless + "' does not have a response yet");
  EXPECT_EQ(structured("corvane_requests_getRequest", {{"id", " 1"}}).at("error"),
            "Captured request ' 1' was not found");

  models::HttpRequest refused;
  refused.id = state().traffic().next_request_id();
  refused.method = "CONNECT";
  refused.url = "https://pinned.test:443";
  refused.status = models::RequestStatus::Failed;
  state().traffic().emit_request_record(refused, {}, {}, true);
  EXPECT_EQ(structured("corvane_requests_getResponse", {{"id", refused.id}}).at("error"),
            "Captured request '" + refused.id +
                "' has no response: the client refused the Corvane certificate, so the connection was never "
                "decrypted. Install and trust the certificate on that device, or turn off SSL decryption for "
                "that app or host");
}

TEST_F(TrafficToolsTest, PrivacyRedactsWhatIsShownAndNeverWhatIsStored) {
  const std::string id = capture(
      "https://api.test/login?token=abc123&page=2", 200,
      {{"Authorization", "Bearer s3cr3t"}, {"Cookie", "sid=xyz"}, {"Content-Type", "application/json"}},
      R"({"user":"ann","password":"hunter2"})");
  Json shown = structured("corvane_requests_getRequest", {{"id", id}});
  ASSERT_EQ(shown.at("success"), true);
  EXPECT_EQ(shown.at("sensitiveDataHidden"), true);
  const Json& r = shown.at("request");
  EXPECT_EQ(r.at("url").get<std::string>().find("abc123"), std::string::npos) << r.at("url");
  EXPECT_EQ(r.at("headers")[0].at("value"), "[REDACTED]");
  EXPECT_EQ(r.at("headers")[1].at("value"), "[REDACTED]");
  EXPECT_EQ(r.at("body").at("data").get<std::string>().find("hunter2"), std::string::npos);
  EXPECT_EQ(r.at("body").at("redacted"), true);
  // The summary shows the redacted URL too.
  EXPECT_EQ(structured("corvane_requests_list").at("requests")[0].at("url"), r.at("url"));

  const auto stored = state().traffic().get_request_details(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->request.url, "https://api.test/login?token=abc123&page=2");

  privacy(false);
  Json plain = structured("corvane_requests_getRequest", {{"id", id}});
  EXPECT_EQ(plain.at("sensitiveDataHidden"), false);
  EXPECT_EQ(plain.at("request").at("url"), "https://api.test/login?token=abc123&page=2");
  EXPECT_EQ(plain.at("request").at("headers")[0].at("value"), "Bearer s3cr3t");
  EXPECT_EQ(plain.at("request").at("body").at("data"), R"({"user":"ann","password":"hunter2"})");
}

// A filter that tested the captured texts would give a hidden value away to an agent trying its
// prefixes one by one: with privacy on, filters see what the agent is shown.
TEST_F(TrafficToolsTest, FiltersTestTheTextsTheAgentIsShown) {
  ASSERT_EQ(structured("corvane_session_start", {{"name", "run"}}).at("success"), true);
  capture("https://api.test/login?token=abc123&page=2", 200,
          {{"Authorization", "Bearer s3cr3t"},
           {"Cookie", "sid=xyz"},
           {"X-Trace", "trace-7"},
           {"Content-Type", "application/json"}},
          R"({"user":"ann","password":"hunter2"})");
  struct Case {
    std::string_view field, op, value;
    bool hidden, plain;  // whether it matches with privacy on, and off
  };
  const Case cases[] = {
      {"requestHeader", "contains", "Bearer s3c", false, true},
      {"requestHeader", "startsWith", "Bearer s", false, true},
      {"requestHeader", "regex", "s3c", false, true},
      {"requestHeader", "contains", "authorization: [REDACTED]", true, false},
      {"requestHeader", "equals", "trace-7", true, true},
      {"requestCookies", "contains", "sid=x", false, true},
      {"query", "contains", "token=abc", false, true},
      {"query", "contains", "page=2", true, true},
      {"url", "contains", "abc1", false, true},
      {"url", "regex", "token=a", false, true},
      {"path", "equals", "/login", true, true},
      {"requestBody", "contains", "hunt", false, true},
      {"requestBody", "contains", "\"user\":\"ann\"", true, true},
  };
  for (const bool hide : {true, false}) {
    privacy(hide);
    for (const auto& c : cases) {
      const Json filter = {
          {"id", "root"},
          {"combinator", "and"},
          {"rules", {{{"id", "r"}, {"field", c.field}, {"operator", c.op}, {"value", c.value}}}}};
      const bool expected = hide ? c.hidden : c.plain;
      const std::string what = fmt::format("{} {} '{}' privacy {}", c.field, c.op, c.value, hide);
      EXPECT_EQ(structured("corvane_requests_list", {{"filter", filter}}).at("totalCount"), expected ? 1 : 0)
          << what;
      // A count answers a filter just as a list does.
      EXPECT_EQ(structured("corvane_session_summary", {{"filter", filter}}).at("session").at("requestCount"),
                expected ? 1 : 0)
          << what;
    }
  }
}

TEST_F(TrafficToolsTest, ABinaryHeaderValueIsShownLosslyNotAsAnError) {
  const std::string id = capture("https://api.test/\xFF", 200, {{"Cookie", "name=caf\xE9"}});
  for (const bool hide : {false, true}) {
    privacy(hide);
    for (const auto* tool : {"corvane_requests_list", "corvane_requests_getRequest"}) {
      const auto outcome = call(tool, R"({"responseShape":"text","id":"1"})");
      ASSERT_TRUE(outcome) << tool << ": " << outcome.error().message;
      EXPECT_NE(outcome->content.at(0).text.find("\"success\":true"), std::string::npos);
    }
  }
  EXPECT_EQ(
      structured("corvane_requests_getRequest", {{"id", id}}).at("request").at("headers")[0].at("value"),
      "[REDACTED]");
  privacy(false);
  EXPECT_EQ(
      structured("corvane_requests_getRequest", {{"id", id}}).at("request").at("headers")[0].at("value"),
      "name=caf\xEF\xBF\xBD");
}

TEST_F(TrafficToolsTest, ClearDiscardsEverythingRestartsIdsAndAnnounces) {
  auto sink = std::make_shared<state::RecordingEventSink>();
  state().events().connect(sink);
  EXPECT_EQ(structured("corvane_requests_clear"), (Json{{"success", true}, {"cleared", 0}}));
  capture("https://api.test/1");
  capture("https://api.test/2");
  EXPECT_EQ(structured("corvane_requests_clear", {{"ignored", 1}}),
            (Json{{"success", true}, {"cleared", 2}}));
  EXPECT_EQ(structured("corvane_requests_getRequest", {{"id", "2"}}).at("error"),
            "Captured request '2' was not found");
  EXPECT_EQ(capture("https://api.test/again"), "1");
  std::vector<std::string> names;
  for (const auto& e : sink->emitted())
    if (e.event == "request-markers:updated" || e.event == "proxy:cleared") names.push_back(e.event);
  EXPECT_EQ(names, (std::vector<std::string>{"request-markers:updated", "proxy:cleared",
                                             "request-markers:updated", "proxy:cleared"}));
}

}  // namespace
}  // namespace corvane::mcp::tools

namespace corvane::mcp::tools {
namespace {

// A list takes from the spool only the heads of the rows it returns, and a filter reads each head in
// the spool once, one at a time: with 40 large heads there, a page of one reads back one head, not 40,
// and the rows come back whole.
TEST_F(SpooledHeadsTest, AListReadsBackOnlyTheHeadsOfTheRowsItReturns) {
  privacy(false);
  constexpr int kHeads = 40;
  std::vector<std::string> urls;
  ASSERT_NO_FATAL_FAILURE(capture_spooled(kHeads, [&](int i) {
    urls.push_back(padded_url("api.test", i));
    capture(urls.back(), 200, {{"X-Mark", fmt::format("m{}", i)}});
  }));
  const state::TrafficStore& traffic = state().traffic();

  struct Case {
    const char* name;
    Json arguments;
    std::vector<std::string> ids;
    uint64_t total;
    uint64_t most_reads;  // heads read back by the call
  };
  const Json url_filter = {
      {"id", "root"},
      {"combinator", "and"},
      {"rules", {{{"id", "r1"}, {"field", "url"}, {"operator", "contains"}, {"value", "n=3"}}}}};
  const Case cases[] = {
      {"first page of one", {{"limit", 1}}, {"40"}, kHeads, 1},
      {"a page further on", {{"limit", 2}, {"offset", 30}}, {"10", "9"}, kHeads, 2},
      {"every row", {{"limit", 200}, {"order", "oldestFirst"}}, {}, kHeads, kHeads},
      // Each head once for the filter, then again for each row returned.
      {"filtered by URL", {{"limit", 2}, {"filter", url_filter}}, {"39", "38"}, 11, kHeads + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = traffic.heads_read_back();
    Json listed = structured("corvane_requests_list", c.arguments);
    EXPECT_LE(traffic.heads_read_back() - before, c.most_reads);
    EXPECT_EQ(listed.at("totalCount"), c.total);
    const auto got = ids(listed);
    if (!c.ids.empty()) {
      EXPECT_EQ(got, c.ids);
    }
    ASSERT_FALSE(got.empty());
    for (const auto& row : listed.at("requests"))
      EXPECT_EQ(row.at("url"), urls[std::stoul(row.at("id").get<std::string>()) - 1]);
  }
}

// The unmatched endpoints are grouped as the walk meets each request, and a large URL's rule answer
// is not remembered: with 40 large heads in the spool the call holds a few of them at once, not every
// URL twice over, and the endpoint comes back whole.
TEST_F(SpooledHeadsTest, UnmatchedEndpointsHoldAFewSpooledHeadsAtOnce) {
  privacy(false);
  corvane::state::ToolSwitchesForTests::set(state(), models::RuleKind::MapLocal, true);
  constexpr int kHeads = 40;
  std::string latest;
  ASSERT_NO_FATAL_FAILURE(capture_spooled(kHeads, [&](int i) {
    latest = padded_url("api.test", i);
    capture(latest, 200 + i % 2);
  }));
  const state::TrafficStore& traffic = state().traffic();

  const uint64_t reads = traffic.heads_read_back();
  const testing::HeapWatch watch;
  Json listed = structured("corvane_requests_listUnmatched", {{"limit", 10}});
  const int64_t rise = watch.peak_rise();
  EXPECT_LE(traffic.heads_read_back() - reads, static_cast<uint64_t>(kHeads));
  // The answer carries one URL, in its record and its text; every URL at once would be 40 of them.
  EXPECT_LT(rise, static_cast<int64_t>(10 * kPadBytes)) << rise;
  EXPECT_EQ(listed.at("unmatchedRequestCount"), kHeads);
  ASSERT_EQ(listed.at("endpoints").size(), 1u);
  const Json& endpoint = listed.at("endpoints")[0];
  EXPECT_EQ(endpoint.at("urlPattern"), "https://api.test/p*");
  EXPECT_EQ(endpoint.at("count"), kHeads);
  EXPECT_EQ(endpoint.at("exampleRequestId"), std::to_string(kHeads));
  EXPECT_EQ(endpoint.at("exampleUrl"), latest);
  EXPECT_EQ(endpoint.at("statusCodes"), Json::array({200, 201}));
}

// A session made of the captured requests reads each spooled head back to copy it, and its pick of
// the requests reads no more than its scope tests: nothing for every request, the heads for a host.
TEST_F(SpooledHeadsTest, ASessionOfTheCapturedRequestsReadsBackWhatItsScopeTests) {
  constexpr int kHeads = 10;
  ASSERT_NO_FATAL_FAILURE(
      capture_spooled(kHeads, [&](int i) { capture(padded_url(i <= 6 ? "api.test" : "other.test", i)); }));
  const state::TrafficStore& traffic = state().traffic();

  struct Case {
    const char* name;
    Json scope;
    int count;
    int most_reads;  // the copies', and the pick's when it tests heads
  };
  const Case cases[] = {
      {"every request", {{"kind", "all"}}, kHeads, kHeads},
      {"one host", {{"kind", "host"}, {"host", "api.test"}}, 6, kHeads + 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = traffic.heads_read_back();
    const Json made = structured("corvane_trafficSessions_create",
                                 {{"name", c.name}, {"scope", c.scope}, {"capture", "existing"}});
    ASSERT_EQ(made.at("success"), true) << made.dump();
    EXPECT_EQ(made.at("session").at("requestCount"), c.count);
    EXPECT_LE(traffic.heads_read_back() - before, static_cast<uint64_t>(c.most_reads));
  }
}

}  // namespace
}  // namespace corvane::mcp::tools
