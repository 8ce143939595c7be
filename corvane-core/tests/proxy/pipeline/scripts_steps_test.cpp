// The scripts steps on a real application state: switch, matching, the blocking pool, stored
// requests and "scripting:log" events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/limits.h"
#include "base/log_span.h"
#include "proxy/pipeline/context.h"
#include "proxy/pipeline/request_scripts.h"
#include "proxy/pipeline/response_scripts.h"
#include "proxy/script_fakes.h"
#include "proxy/test_util.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_support.h"
#include "state/recording_event_sink.h"
#include "state/traffic/traffic_store.h"
#include "support/log_capture.h"
#include "support/tool_switches.h"

namespace corvane::proxy::pipeline {
namespace {

using models::ToolName;
using testing::bytes_of;
using testing::RecordingScriptRuns;

constexpr const char* kPassThrough = "fn on_request(req) { req } fn on_response(res) { res }";

class ScriptsStep : public ::testing::Test {
 protected:
  ScriptsStep() {
    state->events().connect(sink);
    corvane::state::ToolSwitchesForTests::set(*state, corvane::models::RuleKind::Scripting, true);
  }
  void SetUp() override {
    if (!state->rule_engine()) GTEST_SKIP() << "this state holds no rule engine";
  }
  ~ScriptsStep() override {
    state.reset();
    built.settle();
  }

  void add_rule(std::string id, std::string script, bool on_request, bool on_response,
                std::string pattern = "http://api.example/*",
                std::optional<int32_t> priority = std::nullopt) {
    models::ScriptRule rule;
    rule.common.id = id;
    rule.common.name = "Rule " + id;
    rule.common.url_pattern = std::move(pattern);
    rule.common.priority = priority;
    rule.script = std::move(script);
    rule.run_on_request = on_request;
    rule.run_on_response = on_response;
    ASSERT_TRUE(state->rule_engine()->add(std::move(rule)));
  }

  // Stores the request as the capture path would, at the current time.
  models::HttpRequest store_request(std::string id) {
    models::HttpRequest request;
    request.id = std::move(id);
    request.method = "GET";
    request.url = "http://api.example/items";
    request.headers = {{"Host", "api.example"}};
    request.timestamp = base::Timestamp::now(clock);
    state->traffic().emit_request(request);
    return request;
  }

  std::vector<nlohmann::json> log_events() const {
    std::vector<nlohmann::json> out;
    for (const auto& p : sink->payloads_of("scripting:log")) out.push_back(nlohmann::json::parse(p));
    return out;
  }

  RequestScriptApply request_step(const ScriptRuns& runs, std::string id = "1") {
    return proxy::testing::run(
        io, apply_request_scripts(context(), runs, std::move(id), "GET", "http://api.example/items",
                                  {{"Host", "api.example"}}, std::nullopt, "curl"));
  }

  state::testing::ScratchHome home;
  base::ManualClock clock;
  state::testing::Built built = state::testing::build_state(home.data_dir(), clock);
  std::shared_ptr<state::AppState> state = built.state;
  // What the steps see of the state, made on first use.
  AppStateContext& context() {
    if (!context_) context_.emplace(*state);
    return *context_;
  }
  std::optional<AppStateContext> context_;
  std::shared_ptr<state::RecordingEventSink> sink = std::make_shared<state::RecordingEventSink>();
  boost::asio::io_context io;
  RecordingScriptRuns runs;
};

TEST_F(ScriptsStep, SwitchOffOrNoMatchingRuleLeavesEverythingAlone) {
  add_rule("req", kPassThrough, true, false, "http://api.example/*");
  runs.answers["req"].request = script::RequestScriptOutput{"POST", std::nullopt, std::nullopt, std::nullopt};
  runs.answers["req"].log = {{script::ScriptLogLevel::Print, "ran", std::nullopt}};
  store_request("1");
  const auto before = state->traffic().get_request_details("1");

  struct Case {
    const char* name;
    bool scripting;
    std::string url;
  };
  for (const Case& c : {Case{"switch off", false, "http://api.example/items"},
                        Case{"no matching rule", true, "http://other.example/items"}}) {
    SCOPED_TRACE(c.name);
    corvane::state::ToolSwitchesForTests::set(*state, corvane::models::RuleKind::Scripting, c.scripting);
    auto out =
        proxy::testing::run(io, apply_request_scripts(context(), runs, "1", "GET", c.url, {{"Host", "h"}},
                                                      SharedBytes(std::string("b")), "curl"));
    EXPECT_FALSE(out.changed);
    EXPECT_EQ(out.method, "GET");
    EXPECT_EQ(out.url, c.url);
    EXPECT_EQ(out.headers, (HeaderList{{"Host", "h"}}));
    EXPECT_EQ(out.body, SharedBytes(std::string("b")));
    auto response =
        proxy::testing::run(io, apply_response_scripts(context(), runs, "1", "GET", c.url, 200, {{"A", "1"}},
                                                       SharedBytes(std::string("r"))));
    EXPECT_FALSE(response.changed);
    EXPECT_TRUE(response.tools.empty());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, SharedBytes(std::string("r")));
  }
  EXPECT_TRUE(runs.calls.empty());
  EXPECT_TRUE(sink->payloads_of("scripting:log").empty());
  EXPECT_EQ(state->traffic().get_request_details("1"), before);
}

TEST_F(ScriptsStep, ChangedRequestIsStoredAgainUnderItsFirstTimestamp) {
  add_rule("a", kPassThrough, true, false);
  runs.answers["a"].request =
      script::RequestScriptOutput{"POST", std::nullopt, HeaderList{{"x-scripted", "1"}}, bytes_of("new")};
  runs.answers["a"].log = {{script::ScriptLogLevel::Debug, "changed it", 2}};
  const auto first = store_request("1");
  clock.advance(std::chrono::seconds(5));

  auto out = request_step(runs);
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.method, "POST");
  EXPECT_EQ(out.headers, (HeaderList{{"x-scripted", "1"}, {"content-length", "3"}}));

  auto stored = state->traffic().get_request_details("1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->request.method, "POST");
  EXPECT_EQ(stored->request.url, "http://api.example/items");
  EXPECT_EQ(stored->request.headers, out.headers);
  EXPECT_EQ(stored->request.body, bytes_of("new"));
  EXPECT_EQ(stored->request.timestamp, first.timestamp);
  EXPECT_EQ(stored->request.status, models::RequestStatus::Pending);
  EXPECT_EQ(stored->request.client, "curl");
  EXPECT_EQ(stored->meta.request_tools, (std::vector<ToolName>{ToolName::Scripting}));
  EXPECT_TRUE(stored->meta.response_tools.empty());
  auto rows = sink->payloads_of("proxy:request");
  ASSERT_FALSE(rows.empty());
  auto row = nlohmann::json::parse(rows.back());
  EXPECT_EQ(row["requestTools"].dump(), R"(["scripting"])");
  EXPECT_EQ(row["method"], "POST");

  auto events = log_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ruleId"], "a");
  EXPECT_EQ(events[0]["ruleName"], "Rule a");
  EXPECT_EQ(events[0]["requestId"], "1");
  EXPECT_EQ(events[0]["phase"], "request");
  EXPECT_EQ(events[0]["url"], "http://api.example/items");
  EXPECT_EQ(events[0]["entries"].dump(), R"([{"level":"debug","line":2,"message":"changed it"}])");
}

TEST_F(ScriptsStep, ARequestTheStoreLacksGetsTheCurrentTime) {
  add_rule("a", kPassThrough, true, false);
  runs.answers["a"].request = script::RequestScriptOutput{"PUT", std::nullopt, std::nullopt, std::nullopt};
  clock.advance(std::chrono::seconds(100));
  request_step(runs, "9");
  auto stored = state->traffic().get_request_details("9");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->request.timestamp, base::Timestamp::now(clock));
}

TEST_F(ScriptsStep, PrintingOnlySendsOneBatchAndStoresNothing) {
  add_rule("a", kPassThrough, true, false);
  runs.answers["a"].request = script::RequestScriptOutput{};
  runs.answers["a"].log = {{script::ScriptLogLevel::Print, "one", std::nullopt},
                           {script::ScriptLogLevel::Print, "two", std::nullopt}};
  store_request("1");
  const auto before = state->traffic().get_request_details("1");
  auto out = request_step(runs);
  EXPECT_FALSE(out.changed);
  auto events = log_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["entries"].size(), 2u);
  EXPECT_EQ(state->traffic().get_request_details("1"), before);
}

TEST_F(ScriptsStep, RulesRunInRuleOrderOnlyInTheirPhase) {
  add_rule("low", kPassThrough, true, true, "http://api.example/*", 1);
  add_rule("high", kPassThrough, true, false, "http://api.example/*", 5);
  add_rule("resp", kPassThrough, false, true, "http://api.example/*", 9);
  request_step(runs);
  proxy::testing::run(io, apply_response_scripts(context(), runs, "1", "GET", "http://api.example/items", 200,
                                                 {}, std::nullopt));
  std::vector<std::string> order;
  for (const auto& c : runs.calls) order.push_back(c.rule_id);
  EXPECT_EQ(order, (std::vector<std::string>{"high", "low", "resp", "low"}));
}

// Each step's debug lines carry its own span inside the request's: the request step's fields, and
// the response step's with the status it was given, also on the line that skips a body too large.
TEST_F(ScriptsStep, EachStepsDebugLinesCarryItsSpanInsideTheRequests) {
  add_rule("both", kPassThrough, true, true);
  corvane::testing::LogCapture log;
  const base::LogSpan outer(*spdlog::default_logger_raw(), nullptr, "proxy.mitm_request",
                            base::LogField{"host", "api.example"});
  proxy::testing::run(io, apply_request_scripts(context(), runs, "7", "GET", "http://api.example/items", {},
                                                std::nullopt, "curl", &outer));
  proxy::testing::run(io, apply_response_scripts(context(), runs, "7", "GET", "http://api.example/items", 201,
                                                 {}, std::nullopt, &outer));
  proxy::testing::run(
      io, apply_response_scripts(context(), runs, "8", "GET", "http://api.example/items", 200, {},
                                 SharedBytes(std::string(base::kBodyLimits.script_bytes + 1, 'x')), &outer));
  const std::string request =
      "proxy.mitm_request{host=api.example}:proxy.scripts.request{request_id=7 method=GET "
      "url=http://api.example/items}: ";
  auto response = [](int id, int status) {
    return "proxy.mitm_request{host=api.example}:proxy.scripts.response{request_id=" + std::to_string(id) +
           " method=GET url=http://api.example/items status=" + std::to_string(status) + "}: ";
  };
  EXPECT_EQ(
      log.find(spdlog::level::debug, "proxy.scripts."),
      (std::vector<std::string>{
          request + "running 1 matching request scripts",
          response(7, 201) + "running 1 matching response scripts",
          response(8, 200) + "running 1 matching response scripts",
          response(8, 200) + "Skipping response scripts for http://api.example/items: buffered body 5242881 "
                             "bytes exceeds limit 5242880",
      }));
}

// Scripts never run on the thread that drives the exchange.
TEST_F(ScriptsStep, ScriptsRunOnTheBlockingPool) {
  add_rule("a", kPassThrough, true, true);
  request_step(runs);
  proxy::testing::run(io, apply_response_scripts(context(), runs, "1", "GET", "http://api.example/items", 200,
                                                 {}, std::nullopt));
  ASSERT_EQ(runs.calls.size(), 2u);
  for (const auto& call : runs.calls) EXPECT_NE(call.thread, std::this_thread::get_id());
}

// End to end with the rule engine's own script runner.
TEST_F(ScriptsStep, RealScriptEditsTheRequestHeaderAndBody) {
  add_rule("edit", R"(
fn on_request(req) {
  req.headers["authorization"] = "Bearer t0k";
  req.body = req.body + "!";
  print("edited");
  req
})",
           true, false);
  store_request("1");
  auto out = proxy::testing::run(io, apply_request_scripts(context(), "1", "POST", "http://api.example/items",
                                                           {{"Host", "api.example"}, {"Content-Length", "5"}},
                                                           SharedBytes(std::string("hello")), std::nullopt));
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.body, SharedBytes(std::string("hello!")));
  EXPECT_EQ(out.headers,
            (HeaderList{{"authorization", "Bearer t0k"}, {"host", "api.example"}, {"content-length", "6"}}));
  auto stored = state->traffic().get_request_details("1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->request.body, bytes_of("hello!"));
  EXPECT_EQ(stored->meta.request_tools, (std::vector<ToolName>{ToolName::Scripting}));
  auto events = log_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["entries"][0]["message"], "edited");
}

TEST_F(ScriptsStep, RealScriptEditsTheResponseHeaderAndBody) {
  add_rule("edit", R"(
fn on_response(res) {
  res.headers["x-patched"] = "yes";
  res.body = "{\"patched\":true}";
  debug("patched");
  res
})",
           false, true);
  auto out = proxy::testing::run(
      io, apply_response_scripts(context(), "1", "GET", "http://api.example/items", 200,
                                 {{"Content-Type", "application/json"}, {"Content-Length", "2"}},
                                 SharedBytes(std::string("{}"))));
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.tools, (std::vector<ToolName>{ToolName::Scripting}));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, SharedBytes(std::string("{\"patched\":true}")));
  EXPECT_EQ(
      out.headers,
      (HeaderList{{"content-type", "application/json"}, {"x-patched", "yes"}, {"content-length", "16"}}));
  auto events = log_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["phase"], "response");
  EXPECT_EQ(events[0]["entries"][0]["level"], "debug");
}

}  // namespace
}  // namespace corvane::proxy::pipeline
