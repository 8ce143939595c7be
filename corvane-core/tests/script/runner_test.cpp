// The script runner: compiling rules, both hook styles, the log and its caps, and the limits.

#include "script/runner.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/log_capture.h"

namespace corvane::script {
namespace {

class ScriptRunnerTest : public ::testing::Test {
 protected:
  // The application log's lines from info up, as "level: text".
  std::vector<std::string> app_log() const {
    std::vector<std::string> out;
    for (const auto& line : app_log_.lines())
      if (line.level >= spdlog::level::info)
        out.push_back(fmt::format("{}: {}", spdlog::level::to_string_view(line.level), line.text));
    return out;
  }

  ScriptRuleCompiled compile(const std::string& script) {
    auto r = runner_.compile({"id-1", "Rewrite", script});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(ScriptRuleCompiled{});
  }

  // Calls on_request in the style the rule declares, with a small request map.
  std::pair<std::optional<Map>, std::vector<ScriptLogEntry>> call(const std::string& script) {
    auto rule = compile(script);
    Map map;
    map.emplace("method", Value::string("GET"));
    return runner_.invoke(rule, "on_request", rule.on_request_takes_arg.value_or(true), std::move(map));
  }

  ScriptRunner runner_{nullptr};
  corvane::testing::LogCapture app_log_;
};

TEST_F(ScriptRunnerTest, CompileFindsTheEntryFunctionsAndTheirStyle) {
  struct Case {
    const char* script;
    std::optional<bool> request;
    std::optional<bool> response;
  };
  const Case cases[] = {
      {"fn on_request(req) { req }", true, std::nullopt},
      {"fn on_request() { }", false, std::nullopt},
      {"fn on_request(a, b) { }", std::nullopt, std::nullopt},
      {"fn on_response(res) { res } fn on_request() { }", false, true},
      {"let x = 1; fn helper() { }", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto rule = compile(c.script);
    EXPECT_EQ(rule.on_request_takes_arg, c.request) << c.script;
    EXPECT_EQ(rule.on_response_takes_arg, c.response) << c.script;
    EXPECT_EQ(rule.rule.name, "Rewrite");
  }
}

TEST_F(ScriptRunnerTest, CompileErrorsNameTheRule) {
  EXPECT_EQ(runner_.compile({"id", "Block ads", "fn on_request(req) { eval(\"1\") }"}).error(),
            "Failed to compile script 'Block ads': 'eval' is a reserved keyword (line 1, position 22)");
  EXPECT_EQ(
      runner_.compile({"id", "Broken", "fn on_request(req) {"}).error(),
      "Failed to compile script 'Broken': Expecting '}' to end this statement block (line 1, position 21)");
}

TEST_F(ScriptRunnerTest, ArgumentStyleMustReturnTheMap) {
  auto [map, log] = call("fn on_request(req) { req.method = \"POST\"; req }");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("method").as_string(), "POST");
  EXPECT_TRUE(log.empty());

  std::tie(map, log) = call("fn on_request(req) { req.method = \"POST\"; }");
  EXPECT_FALSE(map.has_value());
  const std::string message =
      "on_request returned a non-map value; mutations to the parameter do not propagate — either return the "
      "map "
      "or use the `this`-style signature `fn on_request() { ... }` and mutate `this`";
  EXPECT_EQ(log, (std::vector<ScriptLogEntry>{{ScriptLogLevel::Warn, message, std::nullopt}}));
  EXPECT_EQ(app_log(), (std::vector<std::string>{"warning: Script 'Rewrite' " + message}));
}

TEST_F(ScriptRunnerTest, ThisStyleReturnsThisAfterTheCall) {
  auto [map, log] = call("fn on_request() { this.method = \"PUT\"; 42 }");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("method").as_string(), "PUT");

  std::tie(map, log) = call("fn on_request() { this = 5; }");
  EXPECT_FALSE(map.has_value());
  const std::string message = "on_request() replaced `this` with a non-map value; no changes applied";
  EXPECT_EQ(log, (std::vector<ScriptLogEntry>{{ScriptLogLevel::Warn, message, std::nullopt}}));
  EXPECT_EQ(app_log().back(), "warning: Script 'Rewrite' " + message);
}

TEST_F(ScriptRunnerTest, ErrorsEndTheRunWithAnErrorEntry) {
  auto [map, log] = call("fn on_request(req) {\n  print(\"before\");\n  throw \"nope\";\n}");
  EXPECT_FALSE(map.has_value());
  EXPECT_EQ(log, (std::vector<ScriptLogEntry>{
                     {ScriptLogLevel::Print, "before", std::nullopt},
                     {ScriptLogLevel::Error, "Runtime error: nope (line 3, position 3)", 3}}));
  EXPECT_EQ(app_log(),
            (std::vector<std::string>{
                "warning: Script 'Rewrite' on_request error: Runtime error: nope (line 3, position 3)"}));
}

TEST_F(ScriptRunnerTest, TopLevelStatementsRunOnEveryCallFirst) {
  auto rule = compile("print(\"top\"); fn on_request(req) { print(\"fn\"); req }");
  for (int i = 0; i < 2; ++i) {
    auto [map, log] = runner_.invoke(rule, "on_request", true, {});
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].message, "top");
    EXPECT_EQ(log[1].message, "fn");
  }
}

TEST_F(ScriptRunnerTest, DebugEntriesCarryTheLineOfTheCall) {
  auto [map, log] = call("fn on_request(req) {\n\n  debug(req.method);\n  req\n}");
  EXPECT_EQ(log, (std::vector<ScriptLogEntry>{{ScriptLogLevel::Debug, "\"GET\"", 3}}));
}

TEST_F(ScriptRunnerTest, HookOutputIsCappedAtOneHundredEntries) {
  auto [map, log] = call("fn on_request(req) { for i in 0..150 { print(i); } req }");
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(log.size(), 101u);
  EXPECT_EQ(log[99].message, "99");
  EXPECT_EQ(log[100],
            (ScriptLogEntry{ScriptLogLevel::Warn, "… output truncated at 100 lines", std::nullopt}));

  // The entry the runner adds itself comes on top of the cap.
  std::tie(map, log) = call("fn on_request(req) { for i in 0..150 { print(i); } throw 1; }");
  ASSERT_EQ(log.size(), 102u);
  EXPECT_EQ(log[101].level, ScriptLogLevel::Error);
}

TEST_F(ScriptRunnerTest, LongMessagesAreCutAtACharacterBoundary) {
  EXPECT_EQ(cut_message(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(cut_message(std::string(5000, 'a')), std::string(4096, 'a') + "…");
  // "é" takes bytes 4095 and 4096: the cut moves back to its start.
  EXPECT_EQ(cut_message(std::string(4095, 'a') + "é" + "tail"), std::string(4095, 'a') + "…");
  auto [map, log] = call("fn on_request(req) { let s = \"\"; s.pad(5000, 'x'); print(s); req }");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message, std::string(4096, 'x') + "…");
}

TEST_F(ScriptRunnerTest, LimitsEndTheRunWithAnErrorEntry) {
  const std::pair<const char*, const char*> cases[] = {
      {"fn on_request(req) { loop { } }", "Too many operations (line 1, position 27)"},
      {"fn on_request(req) { let s = \"ab\"; loop { s += s; } }",
       "Length of string exceeds maximum limit (line 1, position 45)"},
      {"fn on_request(req) { let a = []; loop { a.push(0); } }",
       "Size of array exceeds maximum limit (line 1, position 43)"},
      {"fn on_request(req) { let i = 0; loop { req[`k${i}`] = i; i += 1; } }",
       "Size of object map exceeds maximum limit (line 1, position 43)"},
      {"fn deep(n) { deep(n + 1) } fn on_request(req) { deep(0) }", "Stack overflow (line 1, position 14)"},
      {"fn on_request(req) { sleep(1); req }", "Function not found: sleep (i64) (line 1, position 22)"},
  };
  for (const auto& [script, message] : cases) {
    auto [map, log] = call(script);
    EXPECT_FALSE(map.has_value()) << script;
    ASSERT_EQ(log.size(), 1u) << script;
    EXPECT_EQ(log[0], (ScriptLogEntry{ScriptLogLevel::Error, message, 1})) << script;
  }
}

TEST_F(ScriptRunnerTest, ModulesAreReadFromRhaiFilesUnderTheModuleFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("script-modules-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "lib");
  std::ofstream(dir / "lib" / "tags.rhai") << "fn tag(req) { req.headers[\"x-tag\"] = \"t\"; req }";
  std::ofstream(dir.parent_path() / "outside.rhai") << "fn tag(req) { req }";
  ScriptRunner runner(std::make_shared<FileModuleResolver>(dir));
  auto rule = runner.compile({"id", "Tags", "import \"lib/tags\" as t; fn on_request(req) { t::tag(req) }"});
  ASSERT_TRUE(rule.has_value());
  Map map;
  map.emplace("headers", Value::map({}));
  auto [result, log] = runner.invoke(*rule, "on_request", true, map);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(to_debug(Value::map(*result)), "#{\"headers\": #{\"x-tag\": \"t\"}}");
  for (const char* path : {"../outside", "/etc/passwd", "lib/missing"}) {
    auto escape = runner.compile(
        {"id", "Escape", std::string("import \"") + path + "\" as m; fn on_request(req) { req }"});
    ASSERT_TRUE(escape.has_value());
    std::tie(result, log) = runner.invoke(*escape, "on_request", true, map);
    EXPECT_FALSE(result.has_value()) << path;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message, std::string("Module not found: ") + path + " (line 1, position 1)");
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(dir.parent_path() / "outside.rhai");
}

TEST_F(ScriptRunnerTest, TheEngineIsSharedByThreads) {
  auto rule = compile("fn on_request(req) { let n = 0; for i in 0..1000 { n += i; } req.n = n; req }");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto [map, log] = runner_.invoke(rule, "on_request", true, {});
        if (map && map->at("n").as_int() == 499500) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace corvane::script
