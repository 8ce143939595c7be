// Breakpoint steps on requests and responses: resumes with and without edits, what is sent and
// stored, cancels and unfinished pauses answered 499, and pause time added up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "proxy/compress.h"
#include "proxy/pipeline/breakpoint_guard.h"
#include "proxy/pipeline/request_breakpoint.h"
#include "proxy/pipeline/response_breakpoint.h"
#include "proxy/pipeline/timing.h"
#include "step_fixture.h"
#include "support/log_capture.h"

namespace corvane::proxy::testing {
namespace {

using corvane::testing::LogCapture;
using models::ToolName;
using pipeline::check_request_breakpoint;
using pipeline::check_response_breakpoint;
using std::chrono::milliseconds;

models::Bytes bytes(std::string_view text) {
  return models::Bytes(text.begin(), text.end());
}

// The client got the plain-text 499 and the exchange stores it, tagged "breakpoint".
void expect_cancelled(StepFixture& f, Response& answer, const std::string& id, const std::string& text) {
  EXPECT_EQ(answer.status, 499);
  EXPECT_EQ(answer.headers, (HeaderList{{"content-type", "text/plain"}}));
  EXPECT_EQ(f.run(drain(*answer.body)), text);
  const auto details = f.stored(id);
  ASSERT_TRUE(details.response);
  EXPECT_EQ(details.response->status, 499);
  EXPECT_EQ(details.response->headers, (models::HeaderList{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(text_of(details.response->body), text);
  EXPECT_EQ(details.response->response_tools, std::vector<ToolName>{ToolName::Breakpoint});
  EXPECT_EQ(details.response->timestamp, base::Timestamp::now(f.clock));
}

// ---- request step ---------------------------------------------------------------------------

struct RequestBreakpointTest : StepFixture {
  RequestBreakpointTest() { store_request("1", kUrl, "POST"); }
  HeaderList headers{{"Host", "api.test"}, {"Content-Length", "5"}, {"Content-Encoding", "gzip"}};

  boost::asio::awaitable<pipeline::RequestBreakpointOutcome> step(
      std::optional<SharedBytes> body = SharedBytes("hello"), std::string id = "1") {
    return check_request_breakpoint(context, std::move(id), "POST", kUrl, headers, std::move(body),
                                    std::string("curl"));
  }
};

TEST_F(RequestBreakpointTest, GoesOnUnchangedWhenNoRuleBreaksTheRequest) {
  break_responses(kUrl, "resp-only");  // breaks responses only
  auto outcome = run(step());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_TRUE(hits().empty());
  EXPECT_FALSE(tracked_rule("1"));

  break_requests(kUrl, "r1");
  set_tool_enabled(models::RuleKind::Breakpoints, false);
  outcome = run(step());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_TRUE(hits().empty());
  EXPECT_EQ(breakpoint_hits("r1"), 0u);
}

TEST_F(RequestBreakpointTest, ResumeWithoutEditsGivesBackWhatWasPausedAndStoresItPendingAgain) {
  break_requests(kUrl, "r1", /*also_responses=*/true);
  LogCapture log;
  clock.advance(std::chrono::seconds(10));
  auto outcome = run_paused(step(), resume());
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  const auto& resumed = **outcome;
  EXPECT_EQ(resumed.url, kUrl);
  EXPECT_EQ(resumed.headers, headers);
  EXPECT_EQ(text_of(resumed.body), "hello");

  ASSERT_EQ(hits().size(), 1u);
  const auto& hit = hits()[0];
  EXPECT_EQ(hit.rule_id, "r1");
  EXPECT_EQ(hit.request_id, "1");
  EXPECT_EQ(hit.phase, state::BreakpointPhase::Request);
  EXPECT_EQ(hit.method, "POST");
  EXPECT_EQ(hit.url, kUrl);
  EXPECT_EQ(hit.headers, headers);
  EXPECT_EQ(text_of(hit.body), "hello");  // as buffered, still coded
  EXPECT_FALSE(hit.status_code);

  const auto details = stored("1");
  EXPECT_EQ(details.request.status, models::RequestStatus::Pending);
  EXPECT_EQ(details.request.headers, headers);
  EXPECT_EQ(text_of(details.request.body), "hello");
  EXPECT_EQ(details.request.client, std::optional<std::string>("curl"));
  EXPECT_EQ(details.request.timestamp, base::Timestamp::now(clock));  // the moment of resuming
  EXPECT_TRUE(details.meta.request_tools.empty());
  EXPECT_FALSE(details.response);
  EXPECT_EQ(tracked_rule("1"), std::optional<std::string>("r1"));  // kept for the response step
  EXPECT_EQ(breakpoint_hits("r1"), 1u);
  EXPECT_TRUE(log.contains(spdlog::level::info, std::string("Request breakpoint triggered for: ") + kUrl));
}

struct RequestEditCase {
  const char* name;
  std::optional<std::string> url;
  std::optional<HeaderList> headers;
  std::optional<std::string> body;
  std::optional<std::uint16_t> status;
  bool request_had_body;
  std::string want_url;
  HeaderList want_headers;
  std::string want_body;
  bool want_tool;
};

TEST_F(RequestBreakpointTest, EditsReplaceWhatWasPausedAndMarkTheRequest) {
  const HeaderList edited{{"X-New", "1"}, {"content-length", "99"}};
  const RequestEditCase cases[] = {
      {"body only",
       {},
       {},
       "hello world",
       {},
       true,
       kUrl,
       // The old length goes, the new one is last; the content coding stays.
       {{"Host", "api.test"}, {"Content-Encoding", "gzip"}, {"content-length", "11"}},
       "hello world",
       true},
      {"body for a request without one",
       {},
       {},
       "abc",
       {},
       false,
       kUrl,
       {{"Host", "api.test"}, {"Content-Encoding", "gzip"}, {"content-length", "3"}},
       "abc",
       true},
      {"header list only", {}, edited, {}, {}, true, kUrl, edited, "hello", true},
      {"header list and body",
       {},
       edited,
       "xy",
       {},
       true,
       kUrl,
       {{"X-New", "1"}, {"content-length", "2"}},
       "xy",
       true},
      {"url only",
       "http://api.test/other",
       {},
       {},
       {},
       true,
       "http://api.test/other",
       {{"Host", "api.test"}, {"Content-Length", "5"}, {"Content-Encoding", "gzip"}},
       "hello",
       true},
      {"status only",
       {},
       {},
       {},
       404,
       true,
       kUrl,
       {{"Host", "api.test"}, {"Content-Length", "5"}, {"Content-Encoding", "gzip"}},
       "hello",
       false},
  };
  break_requests(kUrl, "r1");
  int next_id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(next_id++);  // tool marks only ever grow on one exchange
    store_request(id, kUrl, "POST");
    auto action = resume();
    action.url = c.url;
    action.headers = c.headers;
    if (c.body) action.body = bytes(*c.body);
    action.status_code = c.status;
    std::optional<SharedBytes> body;
    if (c.request_had_body) body = SharedBytes("hello");
    auto outcome = run_paused(step(body, id), action);
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_EQ((*outcome)->url, c.want_url);
    EXPECT_EQ((*outcome)->headers, c.want_headers);
    EXPECT_EQ(text_of((*outcome)->body), c.want_body);

    const auto details = stored(id);
    EXPECT_EQ(details.request.url, c.want_url);
    EXPECT_EQ(details.request.headers, c.want_headers);
    EXPECT_EQ(text_of(details.request.body), c.want_body);
    EXPECT_EQ(details.request.status, models::RequestStatus::Pending);
    EXPECT_EQ(details.meta.request_tools,
              c.want_tool ? std::vector<ToolName>{ToolName::Breakpoint} : std::vector<ToolName>{});
  }
}

TEST_F(RequestBreakpointTest, ResumedRecordKeepsTheScenarioOfTheStoredRequest) {
  break_requests(kUrl, "r1");
  auto original = stored("1").request;
  original.scenario_id = "sc-1";
  original.scenario_name = "Checkout";
  state.traffic().emit_request(original);
  ASSERT_TRUE(run_paused(step(), resume()).has_value());
  const auto details = stored("1");
  EXPECT_EQ(details.request.scenario_id, std::optional<std::string>("sc-1"));
  EXPECT_EQ(details.request.scenario_name, std::optional<std::string>("Checkout"));
}

TEST_F(RequestBreakpointTest, CancelAndEveryUnfinishedPauseAnswer499AndStoreIt) {
  break_requests(kUrl, "r1", /*also_responses=*/true);
  for (bool by_user : {true, false}) {
    SCOPED_TRACE(by_user ? "cancelled by the user" : "no decision");
    store_request("1", kUrl, "POST");
    LogCapture log;
    std::optional<state::BreakpointAction> decision;
    if (by_user) decision = cancel();
    auto outcome = run_paused(step(), decision);
    ASSERT_FALSE(outcome.has_value());
    expect_cancelled(*this, outcome.error(), "1", "Request cancelled by breakpoint");
    EXPECT_FALSE(tracked_rule("1"));
    EXPECT_EQ(log.contains(spdlog::level::info, std::string("Request breakpoint cancelled by user: ") + kUrl),
              by_user);
  }
}

// ---- response step --------------------------------------------------------------------------

std::string gzip(std::string_view text) {
  return *compress::compress_body(text, "gzip");
}

struct ResponseBreakpointTest : StepFixture {
  ResponseBreakpointTest() { store_request("1", kUrl); }
  const std::string coded = gzip("{\"ok\":true}");
  HeaderList origin_headers{
      {"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}};

  boost::asio::awaitable<pipeline::ResponseBreakpointOutcome> step(std::optional<SharedBytes> body,
                                                                   std::string url = kUrl,
                                                                   std::uint16_t status = 200) {
    return check_response_breakpoint(context, "1", "GET", std::move(url), origin_headers, std::move(body),
                                     status);
  }
  boost::asio::awaitable<pipeline::ResponseBreakpointOutcome> step() { return step(SharedBytes(coded)); }
};

TEST_F(ResponseBreakpointTest, GoesOnUnchangedWithoutARuleAndForgetsTheTrackedRuleAllTheSame) {
  track("1", "deleted");  // the rule that paused the request is gone
  auto outcome = run(step());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());

  break_responses(kUrl, "r2");
  track("1", "r2");
  set_tool_enabled(models::RuleKind::Breakpoints, false);
  outcome = run(step());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_TRUE(hits().empty());
  EXPECT_EQ(breakpoint_hits("r2"), 0u);
  EXPECT_FALSE(timing("1"));
  set_tool_enabled(models::RuleKind::Breakpoints, true);
  EXPECT_FALSE(tracked_rule("1"));
}

TEST_F(ResponseBreakpointTest, PausesThroughTheRuleThatPausedTheRequest) {
  // The request was edited to a URL no rule matches; the rule also breaks responses.
  break_requests(kUrl, "both", /*also_responses=*/true);
  track("1", "both");
  auto outcome = run_paused(step(SharedBytes(coded), "http://api.test/elsewhere"), resume());
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  ASSERT_EQ(hits().size(), 1u);
  EXPECT_EQ(hits()[0].rule_id, "both");
  EXPECT_EQ(breakpoint_hits("both"), 0u);  // the tracked path counts no hit
  EXPECT_FALSE(tracked_rule("1"));
}

TEST_F(ResponseBreakpointTest, ResumeWithoutEditsSendsTheCodedBodyAndRecordsItDecoded) {
  break_responses(kUrl, "r1");
  LogCapture log;
  auto outcome = run_paused(step(), resume());
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  const auto& resumed = **outcome;
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.headers, origin_headers);
  EXPECT_EQ(text_of(resumed.body), coded);
  EXPECT_EQ(text_of(resumed.recorded_body), "{\"ok\":true}");
  EXPECT_TRUE(resumed.response_tools.empty());
  EXPECT_FALSE(resumed.modified);

  ASSERT_EQ(hits().size(), 1u);
  const auto& hit = hits()[0];
  EXPECT_EQ(hit.phase, state::BreakpointPhase::Response);
  EXPECT_EQ(text_of(hit.body), "{\"ok\":true}");  // shown decoded
  EXPECT_EQ(hit.status_code, std::optional<std::uint16_t>(200));
  EXPECT_EQ(hit.headers, origin_headers);
  EXPECT_TRUE(log.contains(spdlog::level::info, std::string("Response breakpoint triggered for: ") + kUrl));

  const auto t = timing("1");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->decompress_ms);
  EXPECT_EQ(t->breakpoint_ms, std::optional<double>(5.0));
  EXPECT_FALSE(stored("1").response);  // the caller records a resumed answer
}

TEST_F(ResponseBreakpointTest, AnEditedBodyIsSentPlainWithItsOwnLength) {
  break_responses(kUrl, "r1");
  for (bool new_list : {false, true}) {
    SCOPED_TRACE(new_list ? "with a new header list" : "with the origin's headers");
    auto action = resume();
    action.body = bytes("edited!");
    if (new_list)
      action.headers = HeaderList{{"X-A", "1"}, {"Content-Encoding", "br"}, {"Content-Length", "1"}};
    auto outcome = run_paused(step(), action);
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    const auto& resumed = **outcome;
    const HeaderList want = new_list
                                ? HeaderList{{"X-A", "1"}, {"content-length", "7"}}
                                : HeaderList{{"Content-Type", "application/json"}, {"content-length", "7"}};
    EXPECT_EQ(resumed.headers, want);
    EXPECT_EQ(text_of(resumed.body), "edited!");
    EXPECT_EQ(text_of(resumed.recorded_body), "edited!");
    EXPECT_EQ(resumed.response_tools, std::vector<ToolName>{ToolName::Breakpoint});
    EXPECT_TRUE(resumed.modified);
  }
}

TEST_F(ResponseBreakpointTest, ANewHeaderListWithoutABodyEditIsSentAsGiven) {
  break_responses(kUrl, "r1");
  auto action = resume();
  action.headers = HeaderList{{"Content-Length", "3"}, {"Content-Encoding", "gzip"}};
  auto outcome = run_paused(step(), action);
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ((*outcome)->headers, *action.headers);
  EXPECT_EQ(text_of((*outcome)->body), coded);
  EXPECT_EQ(text_of((*outcome)->recorded_body), "{\"ok\":true}");
  EXPECT_TRUE((*outcome)->modified);
}

TEST_F(ResponseBreakpointTest, AnEditedStatusAppliesOnlyWhenItCanEndTheExchange) {
  struct Case {
    std::optional<std::uint16_t> edit;
    std::optional<std::string> url;
    std::uint16_t want;
    bool modified;
  };
  const Case cases[] = {
      {404, {}, 404, true},
      {999, {}, 999, true},
      {1000, {}, 200, true},                       // not applied, yet counts as an edit
      {103, {}, 200, true},                        // an interim status cannot be the final answer
      {{}, "http://elsewhere.test/", 200, false},  // a URL has no effect here
  };
  break_responses(kUrl, "r1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edit.value_or(0));
    auto action = resume();
    action.status_code = c.edit;
    action.url = c.url;
    auto outcome = run_paused(step(), action);
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_EQ((*outcome)->status, c.want);
    EXPECT_EQ((*outcome)->modified, c.modified);
    EXPECT_EQ((*outcome)->headers, origin_headers);
    EXPECT_EQ(text_of((*outcome)->body), coded);
    EXPECT_EQ((*outcome)->response_tools,
              c.modified ? std::vector<ToolName>{ToolName::Breakpoint} : std::vector<ToolName>{});
  }
}

TEST_F(ResponseBreakpointTest, AResponseWithoutBodyShowsNoneAndRecordsNoDecodingTime) {
  break_responses(kUrl, "r1");
  auto outcome = run_paused(step(std::nullopt, kUrl, 204), resume());
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_FALSE((*outcome)->body);
  EXPECT_FALSE((*outcome)->recorded_body);
  EXPECT_FALSE(hits()[0].body);
  EXPECT_EQ(hits()[0].status_code, std::optional<std::uint16_t>(204));
  ASSERT_TRUE(timing("1"));
  EXPECT_FALSE(timing("1")->decompress_ms);
}

TEST_F(ResponseBreakpointTest, CancelAndEveryUnfinishedPauseAnswer499AndStoreIt) {
  break_responses(kUrl, "r1");
  for (bool by_user : {true, false}) {
    SCOPED_TRACE(by_user ? "cancelled by the user" : "no decision");
    LogCapture log;
    std::optional<state::BreakpointAction> decision;
    if (by_user) decision = cancel();
    auto outcome = run_paused(step(), decision);
    ASSERT_FALSE(outcome.has_value());
    expect_cancelled(*this, outcome.error(), "1", "Response cancelled by breakpoint");
    EXPECT_EQ(
        log.contains(spdlog::level::info, std::string("Response breakpoint cancelled by user: ") + kUrl),
        by_user);
  }
}

TEST_F(ResponseBreakpointTest, PausesAddUpAndOnesUnderAMillisecondLeaveNoTime) {
  break_requests(kUrl, "both", /*also_responses=*/true);
  // The caller times the request pause around the request step.
  auto start = clock.monotonic_now();
  ASSERT_TRUE(run_paused(check_request_breakpoint(context, "1", "GET", kUrl, {}, std::nullopt, std::nullopt),
                         resume(), std::chrono::seconds(2))
                  .has_value());
  pipeline::record_breakpoint_ms(context, "1", start);
  ASSERT_TRUE(run_paused(step(), resume(), std::chrono::seconds(3)).has_value());
  EXPECT_EQ(timing("1")->breakpoint_ms, std::optional<double>(5000.0));

  store_request("2", kUrl);
  ASSERT_TRUE(run_paused(check_response_breakpoint(context, "2", "GET", kUrl, {}, std::nullopt, 200),
                         resume(), std::chrono::microseconds(600))
                  .has_value());
  EXPECT_FALSE(timing("2") && timing("2")->breakpoint_ms);
}

// ---- guard ----------------------------------------------------------------------------------

TEST_F(StepFixture, BreakpointGuardForgetsTheTrackedRuleWhenItGoes) {
  break_requests("http://a.test/", "r1", /*also_responses=*/true);
  break_requests("http://b.test/", "r2", /*also_responses=*/true);
  track("1", "r1");
  track("2", "r2");
  {
    pipeline::BreakpointGuard guard(context, "1");
    pipeline::BreakpointGuard moved(std::move(guard));
    EXPECT_EQ(tracked_rule("1"), std::optional<std::string>("r1"));
  }
  EXPECT_FALSE(tracked_rule("1"));
  EXPECT_EQ(tracked_rule("2"), std::optional<std::string>("r2"));
  { pipeline::BreakpointGuard nothing_tracked(context, "3"); }
  EXPECT_EQ(tracked_rule("2"), std::optional<std::string>("r2"));
}

}  // namespace
}  // namespace corvane::proxy::testing
