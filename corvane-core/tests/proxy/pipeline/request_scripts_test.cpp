// Request scripts in a chain: each rule sees the last one's request, one Content-Length for a new
// body, unchanged runs, the real runner's edits and errors, and script log batches.
#include "proxy/pipeline/request_scripts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "proxy/script_fakes.h"
#include "script/runner.h"
#include "state/events.h"
#include "state/recording_event_sink.h"

namespace corvane::proxy::pipeline {
namespace {

using testing::bytes_of;
using testing::fake_rule;
using testing::RecordingScriptRuns;

struct Logged {
  std::string rule_id;
  std::string url;
  std::size_t entries;
  bool operator==(const Logged&) const = default;
};

class RequestChain : public ::testing::Test {
 protected:
  RequestScriptApply run(std::vector<const script::ScriptRuleCompiled*> rules, RequestScriptApply request) {
    return run_request_script_chain(runs, rules, std::move(request),
                                    [&](const script::ScriptRuleCompiled& rule, std::string_view url,
                                        std::vector<script::ScriptLogEntry> e) {
                                      logged.push_back({rule.rule.id, std::string(url), e.size()});
                                    });
  }
  static RequestScriptApply get(std::string url = "http://api.example/items") {
    return {"GET", std::move(url), {{"Host", "api.example"}, {"Accept", "*/*"}}, std::nullopt, false};
  }

  RecordingScriptRuns runs;
  std::vector<Logged> logged;
  script::ScriptRuleCompiled a = fake_rule("a"), b = fake_rule("b"), c = fake_rule("c");
};

TEST_F(RequestChain, EachRuleSeesTheRequestAsTheLastLeftIt) {
  runs.answers["a"].request = script::RequestScriptOutput{"POST", "http://api.example/v2", std::nullopt, {}};
  runs.answers["b"].request =
      script::RequestScriptOutput{std::nullopt, std::nullopt, HeaderList{{"x-by", "b"}}, std::nullopt};
  auto out = run({&a, &b}, get());

  ASSERT_EQ(runs.calls.size(), 2u);
  EXPECT_EQ(runs.calls[1].method, "POST");
  EXPECT_EQ(runs.calls[1].url, "http://api.example/v2");
  EXPECT_EQ(out.method, "POST");
  EXPECT_EQ(out.url, "http://api.example/v2");
  EXPECT_EQ(out.headers, (HeaderList{{"x-by", "b"}}));
  EXPECT_FALSE(out.body);
  EXPECT_TRUE(out.changed);
  // Each run's log goes with the URL that script ran on, before its own change.
  EXPECT_EQ(logged,
            (std::vector<Logged>{{"a", "http://api.example/items", 0}, {"b", "http://api.example/v2", 0}}));
}

TEST_F(RequestChain, NewBodyReplacesEveryContentLengthWithOneAtTheEnd) {
  runs.answers["a"].request =
      script::RequestScriptOutput{std::nullopt, std::nullopt, std::nullopt, bytes_of("{\"replaced\":true}")};
  RequestScriptApply request{
      "POST",
      "http://api.example/items",
      {{"Content-Length", "10"}, {"Content-Type", "application/json"}, {"CONTENT-LENGTH", "10"}},
      SharedBytes(std::string("0123456789")),
      false};
  auto out = run({&a}, std::move(request));
  EXPECT_EQ(out.headers, (HeaderList{{"Content-Type", "application/json"}, {"content-length", "17"}}));
  ASSERT_TRUE(out.body);
  EXPECT_EQ(out.body->view(), "{\"replaced\":true}");
  EXPECT_EQ(runs.calls[0].body, "0123456789");
  EXPECT_TRUE(out.changed);
}

TEST_F(RequestChain, HeadersAndBodyFromOneRunGetTheLengthAfterTheNewHeaders) {
  runs.answers["a"].request = script::RequestScriptOutput{
      std::nullopt, std::nullopt, HeaderList{{"content-length", "3"}, {"x", "1"}}, bytes_of("hello")};
  auto out = run({&a}, get());
  EXPECT_EQ(out.headers, (HeaderList{{"x", "1"}, {"content-length", "5"}}));
}

TEST_F(RequestChain, RunsWithoutChangesLeaveTheRequestAndTheNextRuleStillRuns) {
  // a fails (log only, no output); b runs to its end but changes nothing; c prints only.
  runs.answers["a"].log = {{script::ScriptLogLevel::Error, "boom", 3}};
  runs.answers["b"].request = script::RequestScriptOutput{};
  runs.answers["c"].log = {{script::ScriptLogLevel::Print, "one", std::nullopt},
                           {script::ScriptLogLevel::Print, "two", std::nullopt}};
  auto in = get();
  auto out = run({&a, &b, &c}, in);
  EXPECT_EQ(runs.calls.size(), 3u);
  EXPECT_FALSE(out.changed);
  EXPECT_EQ(out.method, in.method);
  EXPECT_EQ(out.url, in.url);
  EXPECT_EQ(out.headers, in.headers);
  EXPECT_EQ(logged, (std::vector<Logged>{{"a", in.url, 1}, {"b", in.url, 0}, {"c", in.url, 2}}));
}

TEST_F(RequestChain, NoRulesIsNoChange) {
  auto out = run({}, get());
  EXPECT_FALSE(out.changed);
  EXPECT_TRUE(runs.calls.empty());
  EXPECT_TRUE(logged.empty());
}

// With the real runner: a script that edits a header and the body.
TEST(RequestChainRealRunner, ScriptEditsAHeaderAndTheBody) {
  auto runner = std::make_shared<script::ScriptRunner>(nullptr);
  auto rule = runner->compile({"s1", "Rewrite", R"(
fn on_request(req) {
  req.headers["x-added"] = "yes";
  req.headers.remove("cookie");
  print(`body was ${req.body}`);
  req.body = "{\"n\":" + (parse_int(req.body) + 1) + "}";
  req
})"});
  ASSERT_TRUE(rule) << rule.error();
  RunnerScriptRuns runs(runner);
  std::vector<std::string> messages;
  const script::ScriptRuleCompiled* rules[] = {&*rule};
  auto out = run_request_script_chain(
      runs, rules,
      {"POST",
       "http://api.example/count",
       {{"Host", "api.example"}, {"Cookie", "a=1"}, {"Content-Length", "2"}},
       SharedBytes(std::string("41")),
       false},
      [&](const script::ScriptRuleCompiled&, std::string_view, std::vector<script::ScriptLogEntry> entries) {
        for (auto& e : entries) messages.push_back(e.message);
      });
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.method, "POST");
  EXPECT_EQ(out.url, "http://api.example/count");
  ASSERT_TRUE(out.body);
  EXPECT_EQ(out.body->view(), "{\"n\":42}");
  EXPECT_EQ(out.headers, (HeaderList{{"host", "api.example"}, {"x-added", "yes"}, {"content-length", "8"}}));
  EXPECT_EQ(messages, (std::vector<std::string>{"body was 41"}));
}

TEST(RequestChainRealRunner, ScriptErrorIsALogLineAndNoChange) {
  auto runner = std::make_shared<script::ScriptRunner>(nullptr);
  auto rule = runner->compile({"s1", "Broken", "fn on_request(req) { req.method = undefined_thing; req }"});
  ASSERT_TRUE(rule) << rule.error();
  RunnerScriptRuns runs(runner);
  std::vector<script::ScriptLogEntry> log;
  const script::ScriptRuleCompiled* rules[] = {&*rule};
  auto out = run_request_script_chain(
      runs, rules, {"GET", "http://api.example/", {{"Host", "api.example"}}, std::nullopt, false},
      [&](const script::ScriptRuleCompiled&, std::string_view, std::vector<script::ScriptLogEntry> entries) {
        log = std::move(entries);
      });
  EXPECT_FALSE(out.changed);
  EXPECT_EQ(out.headers, (HeaderList{{"Host", "api.example"}}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, script::ScriptLogLevel::Error);
}

TEST(EmitScriptLogs, OneBatchPerRunThatLoggedWithKeysInOrder) {
  state::Events events;
  auto sink = std::make_shared<state::RecordingEventSink>();
  events.connect(sink);
  auto rule = fake_rule("r7", "Add auth");

  emit_script_logs(events, base::real_clock(), rule, "12", models::ScriptPhase::Request, "http://h/x", {});
  EXPECT_TRUE(sink->emitted().empty());

  emit_script_logs(
      events, base::real_clock(), rule, "12", models::ScriptPhase::Response, "http://h/x",
      {{script::ScriptLogLevel::Print, "hi", std::nullopt}, {script::ScriptLogLevel::Warn, "careful", 4}});
  auto payloads = sink->payloads_of("scripting:log");
  ASSERT_EQ(payloads.size(), 1u);
  auto json = nlohmann::ordered_json::parse(payloads[0]);
  std::vector<std::string> keys;
  for (auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ruleId", "ruleName", "requestId", "phase", "url",
                                            "timestamp", "entries"}));
  EXPECT_EQ(json["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(json["id"].get<std::string>()[14], '4');
  EXPECT_EQ(json["ruleId"], "r7");
  EXPECT_EQ(json["ruleName"], "Add auth");
  EXPECT_EQ(json["requestId"], "12");
  EXPECT_EQ(json["phase"], "response");
  EXPECT_EQ(json["url"], "http://h/x");
  EXPECT_EQ(json["entries"].dump(),
            R"([{"level":"print","message":"hi"},{"level":"warn","message":"careful","line":4}])");
}

}  // namespace
}  // namespace corvane::proxy::pipeline
