// Response scripts in a chain: a coded body kept encoded when only headers change, rewritten bodies
// sent plain, status ranges, the inclusive body limit, and the real runner on a gzip response.
#include "proxy/pipeline/response_scripts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/limits.h"
#include "proxy/compress.h"
#include "proxy/script_fakes.h"
#include "script/runner.h"
#include "support/log_capture.h"

namespace corvane::proxy::pipeline {
namespace {

using models::ToolName;
using testing::bytes_of;
using testing::fake_rule;
using testing::RecordingScriptRuns;

std::string gzip(std::string_view text) {
  return compress::compress_body(text, "gzip").value();
}

class ResponseChain : public ::testing::Test {
 protected:
  ResponseScriptApply run(std::vector<const script::ScriptRuleCompiled*> rules, std::uint16_t status,
                          HeaderList headers, std::optional<SharedBytes> body) {
    return run_response_script_chain(runs, rules, "http://api.example/items", status, std::move(headers),
                                     std::move(body),
                                     [&](const script::ScriptRuleCompiled& rule, std::string_view url,
                                         std::vector<script::ScriptLogEntry>) {
                                       logged.push_back(rule.rule.id + " " + std::string(url));
                                     });
  }
  static script::ResponseScriptOutput status_only(std::uint16_t s) { return {std::nullopt, std::nullopt, s}; }

  RecordingScriptRuns runs;
  std::vector<std::string> logged;
  script::ScriptRuleCompiled a = fake_rule("a"), b = fake_rule("b");
};

TEST_F(ResponseChain, GzipBodyWithOnlyAHeaderChangeStaysEncodedAndHandsBackTheDecodedForm) {
  const std::string encoded = gzip("plain text");
  runs.answers["a"].response = script::ResponseScriptOutput{
      HeaderList{
          {"content-encoding", "gzip"}, {"content-length", std::to_string(encoded.size())}, {"x-seen", "1"}},
      std::nullopt, std::nullopt};
  auto out =
      run({&a}, 200, {{"Content-Encoding", "gzip"}, {"Content-Length", std::to_string(encoded.size())}},
          SharedBytes(encoded));
  EXPECT_EQ(runs.calls[0].body, "plain text");
  EXPECT_EQ(out.headers, (HeaderList{{"content-encoding", "gzip"},
                                     {"content-length", std::to_string(encoded.size())},
                                     {"x-seen", "1"}}));
  ASSERT_TRUE(out.body);
  EXPECT_EQ(out.body->view(), encoded);
  EXPECT_EQ(out.decoded_body, "plain text");
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.tools, (std::vector<ToolName>{ToolName::Scripting}));
}

TEST_F(ResponseChain, RewrittenBodyGoesOutPlainWithOneLengthAtTheEnd) {
  const std::string encoded = gzip("old");
  runs.answers["a"].response =
      script::ResponseScriptOutput{std::nullopt, bytes_of("brand new"), std::nullopt};
  auto out = run({&a}, 200,
                 {{"Content-Encoding", "gzip"},
                  {"Content-Length", std::to_string(encoded.size())},
                  {"Transfer-Encoding", "chunked"},
                  {"Content-Type", "text/plain"}},
                 SharedBytes(encoded));
  EXPECT_EQ(out.headers, (HeaderList{{"Content-Type", "text/plain"}, {"content-length", "9"}}));
  ASSERT_TRUE(out.body);
  EXPECT_EQ(out.body->view(), "brand new");
  EXPECT_FALSE(out.decoded_body);
  EXPECT_TRUE(out.changed);
}

TEST_F(ResponseChain, SecondRuleSeesStatusAndBodyOfTheFirst) {
  runs.answers["a"].response = script::ResponseScriptOutput{std::nullopt, bytes_of("from a"), 201};
  runs.answers["b"].response = status_only(202);
  auto out = run({&a, &b}, 200, {{"Content-Length", "4"}}, SharedBytes(std::string("orig")));
  ASSERT_EQ(runs.calls.size(), 2u);
  EXPECT_EQ(runs.calls[1].status, 201);
  EXPECT_EQ(runs.calls[1].body, "from a");
  EXPECT_EQ(runs.calls[1].headers, (HeaderList{{"content-length", "6"}}));
  EXPECT_EQ(out.status, 202);
  EXPECT_EQ(out.body->view(), "from a");
  EXPECT_EQ(logged, (std::vector<std::string>{"a http://api.example/items", "b http://api.example/items"}));
}

TEST_F(ResponseChain, StatusOutsideTheFinalRangeIsIgnoredButCountsAsAChange) {
  // An interim status cannot end an answer: the client would wait for the real one.
  for (std::uint16_t s : {99, 100, 101, 199, 1000, 0, 65535}) {
    SCOPED_TRACE(s);
    runs.answers["a"].response = status_only(s);
    auto out = run({&a}, 404, {}, std::nullopt);
    EXPECT_EQ(out.status, 404);
    EXPECT_TRUE(out.changed);
    EXPECT_EQ(out.tools, (std::vector<ToolName>{ToolName::Scripting}));
  }
  for (std::uint16_t s : {200, 999}) {
    runs.answers["a"].response = status_only(s);
    EXPECT_EQ(run({&a}, 404, {}, std::nullopt).status, s);
  }
}

TEST_F(ResponseChain, BodyLimitIsInclusive) {
  struct Case {
    std::size_t size;
    std::size_t runs;
  };
  for (Case c : {Case{base::kBodyLimits.script_bytes, 1}, Case{base::kBodyLimits.script_bytes + 1, 0}}) {
    SCOPED_TRACE(c.size);
    runs.calls.clear();
    runs.answers["a"].response = status_only(500);
    corvane::testing::LogCapture log;
    auto out = run({&a}, 200, {{"X-Kind", "big"}}, SharedBytes(std::string(c.size, 'x')));
    const auto skipped = "Skipping response scripts for http://api.example/items: buffered body " +
                         std::to_string(c.size) + " bytes exceeds limit 5242880";
    const auto debug = log.at(spdlog::level::debug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), skipped), c.runs == 0 ? 1 : 0);
    EXPECT_EQ(runs.calls.size(), c.runs);
    EXPECT_EQ(out.changed, c.runs == 1);
    EXPECT_EQ(out.body->size(), c.size);
    if (c.runs == 0) {
      EXPECT_EQ(out.status, 200);
      EXPECT_TRUE(out.tools.empty());
      EXPECT_FALSE(out.decoded_body);
      EXPECT_EQ(out.headers, (HeaderList{{"X-Kind", "big"}}));
    }
  }
}

TEST_F(ResponseChain, WhatTheScriptsSeeAndTheDecodedBodyByCoding) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::optional<std::string> body;
    std::optional<std::string> seen;
    std::optional<std::string> decoded;
  };
  const std::string encoded = gzip("hello");
  const Case cases[] = {
      {"no coding", {}, "raw", "raw", std::nullopt},
      {"identity", {{"Content-Encoding", "IDENTITY"}}, "as is", "as is", "as is"},
      {"gzip", {{"content-encoding", "gzip"}}, encoded, "hello", "hello"},
      {"damaged gzip", {{"Content-Encoding", "gzip"}}, "not gzip", "not gzip", "not gzip"},
      {"unknown coding", {{"Content-Encoding", "compress"}}, "lzw", "lzw", "lzw"},
      {"first coding header counts",
       {{"Content-Encoding", "identity"}, {"Content-Encoding", "gzip"}},
       "x",
       "x",
       "x"},
      {"no body", {{"Content-Encoding", "gzip"}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs.calls.clear();
    std::optional<SharedBytes> body;
    if (c.body) body = SharedBytes(*c.body);
    auto out = run({&a}, 200, c.headers, body);
    ASSERT_EQ(runs.calls.size(), 1u);
    EXPECT_EQ(runs.calls[0].body, c.seen);
    EXPECT_EQ(out.decoded_body, c.decoded);
    EXPECT_EQ(out.body, body);
    EXPECT_EQ(out.headers, c.headers);
    EXPECT_FALSE(out.changed);
    EXPECT_TRUE(out.tools.empty());
  }
}

TEST_F(ResponseChain, HeaderListFromALaterRuleIsTakenAsReturned) {
  runs.answers["a"].response = script::ResponseScriptOutput{std::nullopt, bytes_of("12345"), std::nullopt};
  runs.answers["b"].response = script::ResponseScriptOutput{
      HeaderList{{"x-only", "1"}, {"content-encoding", "br"}}, std::nullopt, std::nullopt};
  auto out = run({&a, &b}, 200, {{"Content-Length", "1"}}, SharedBytes(std::string("z")));
  // The encoding pair still goes, since the body that leaves is the script's plain one.
  EXPECT_EQ(out.headers, (HeaderList{{"x-only", "1"}}));
  EXPECT_EQ(out.body->view(), "12345");
}

// With the real runner: a script that edits a header and the body of a gzip response.
TEST(ResponseChainRealRunner, ScriptEditsAHeaderAndTheDecodedBody) {
  auto runner = std::make_shared<script::ScriptRunner>(nullptr);
  auto rule = runner->compile({"s1", "Rewrite", R"(
fn on_response(res) {
  res.headers["x-scripted"] = "1";
  let b = res.body;
  b.replace("world", "there");
  res.body = b;
  res.status = 203;
  res
})"});
  ASSERT_TRUE(rule) << rule.error();
  RunnerScriptRuns runs(runner);
  const script::ScriptRuleCompiled* rules[] = {&*rule};
  const std::string encoded = gzip("hello world");
  auto out = run_response_script_chain(runs, rules, "http://api.example/", 200,
                                       {{"Content-Type", "text/plain"},
                                        {"Content-Encoding", "gzip"},
                                        {"Content-Length", std::to_string(encoded.size())}},
                                       SharedBytes(encoded), nullptr);
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.status, 203);
  ASSERT_TRUE(out.body);
  EXPECT_EQ(out.body->view(), "hello there");
  EXPECT_FALSE(out.decoded_body);
  EXPECT_EQ(out.headers,
            (HeaderList{{"content-type", "text/plain"}, {"x-scripted", "1"}, {"content-length", "11"}}));
}

}  // namespace
}  // namespace corvane::proxy::pipeline
