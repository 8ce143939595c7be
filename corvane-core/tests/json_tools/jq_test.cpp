// jq filters in their worker: jq's own numbers in our layout, capped outputs, no file reads,
// and halts, memory hogs and deadlines that end the run but never the program.
#include "json_tools/jq.h"

#include <gtest/gtest.h>

#include "json_tools/printers.h"
#include "support/files.h"

#include <string>

namespace corvane::json_tools::jq {
namespace {

using Clock = std::chrono::steady_clock;

TEST(JqLoadError, LibjqMessagesMapToTheirKinds) {
  struct Case {
    std::string filter;
    std::string message;  // as libjq 1.6 reports it through its error callback
    std::string expected;
    std::optional<std::uint64_t> offset;
  };
  const Case cases[] = {
      {".a | f", "jq: error: f/0 is not defined at <top-level>, line 1:\n.a | f     ", "undefined filter `f`",
       5},
      {".a |\n  .b | f(1;2)", "jq: error: f/2 is not defined at <top-level>, line 2:\n  .b | f(1;2)       ",
       "undefined filter `f`", 12},
      {". as [$a] | $b", "jq: error: $b is not defined at <top-level>, line 1:\n. as [$a] | $b            ",
       "undefined variable `b`", 12},
      {"break $out", "jq: error: $*label-out is not defined at <top-level>, line 1:\nbreak $out",
       "undefined label `out`", 0},
      {".[",
       "jq: error: syntax error, unexpected $end (Unix shell quoting issues?) at <top-level>, line 1:\n.[ ",
       "could not parse the filter", 1},
      {"{a:1",
       "jq: error: syntax error, unexpected $end, expecting '}' (Unix shell quoting issues?) at <top-level>, "
       "line 1:\n{a:1   ",
       "expected '}'", 3},
      {"  .a | @@@",
       "jq: error: syntax error, unexpected INVALID_CHARACTER (Unix shell quoting issues?) at <top-level>, "
       "line 1:\n  .a | @@@       ",
       "could not read the filter", 7},
      {")",
       "jq: error: syntax error, unexpected INVALID_CHARACTER, expecting $end (Unix shell quoting issues?) "
       "at <top-level>, line 1:\n)",
       "expected $end", 0},
      {"\"\\q\"",
       "jq: error: Invalid escape at line 1, column 4 (while parsing '\"\\q\"') at <top-level>, line "
       "1:\n\"\\q\" ",
       "could not read the filter", 1},
      {"import \"foo\" as f; .", "jq: error: module not found: foo\n", "module not found: foo", std::nullopt},
      // A location that does not fit the filter gives no offset.
      {"x", "jq: error: x/0 is not defined at <top-level>, line 4:\nx", "undefined filter `x`", std::nullopt},
      {"x", "", "the filter could not be loaded", std::nullopt},
      {"x", "jq: 1 compile error", "the filter could not be compiled", std::nullopt},
      // What libjq's parser refuses in words of its own.
      {"1/0", "jq: error: Division by zero? at <top-level>, line 1:\n1/0", "could not parse the filter", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_error(c.message, c.filter), JsonToolsError::invalid_query(c.expected, c.offset))
        << c.message;
  }
}

class JqRun : public ::testing::Test {
 protected:
  static JsonToolsResult<QueryResult> run(const JqRunner& runner, const std::string& input,
                                          const std::string& filter,
                                          FormatOptions options = {.minify = true}) {
    return runner.run_jq(input, filter, options, Clock::now());
  }
  static std::vector<std::string> values(const JsonToolsResult<QueryResult>& r) {
    std::vector<std::string> out;
    if (r) {
      for (const auto& m : r->matches) out.push_back(m.value);
    }
    return out;
  }

  JqRunner runner_{CORVANE_JQ_WORKER_PATH};
};

TEST_F(JqRun, OutputsCarryJqsNumbersAndOurLayout) {
  const std::string doc = R"({"b": 1.50, "a": [1234567890123456789012345678901234567890, {}]})";
  const auto identity = run(runner_, doc, ".", {.indent = 2});
  ASSERT_TRUE(identity) << identity.error().to_json();
  ASSERT_EQ(identity->matches.size(), 1u);
  EXPECT_EQ(identity->matches[0].path, std::nullopt);
  EXPECT_EQ(identity->matches[0].value,
            "{\n  \"b\": 1.50,\n  \"a\": [\n    1234567890123456789012345678901234567890,\n    {}\n  ]\n}");
  EXPECT_FALSE(identity->truncated);
  EXPECT_EQ(identity->to_json().find("\"path\""), std::string::npos);
  EXPECT_EQ(values(run(runner_, doc, ".", {.minify = true, .sort_keys = true})),
            std::vector<std::string>{R"({"a":[1234567890123456789012345678901234567890,{}],"b":1.50})"});
  EXPECT_EQ(values(run(runner_, "[1,2,3]", ".[] | . * 2")), (std::vector<std::string>{"2", "4", "6"}));
  EXPECT_EQ(values(run(runner_, "null", "empty")), std::vector<std::string>{});
}

// libjq holds numbers as doubles. A number keeps its text wherever the filter passes it along (a
// non-integer as written, an integer of any size in plain decimal); a number the filter computes
// is jq's double.
TEST_F(JqRun, NumbersKeepTheirTextWhereTheFilterPassesThemAlong) {
  const std::string doc =
      R"({"id": 12345678901234567890, "n": [9007199254740993, -0, 3, 1e2], "f": [1.50, -0.0, 2.5E-3, 0.1]})";
  struct Case {
    std::string filter;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {".", {R"({"id":12345678901234567890,"n":[9007199254740993,0,3,1e2],"f":[1.50,-0.0,2.5E-3,0.1]})"}},
      {".f[]", {"1.50", "-0.0", "2.5E-3", "0.1"}},
      {".f | sort", {"[-0.0,2.5E-3,0.1,1.50]"}},
      {".f[0] * 2", {"3"}},
      {".id", {"12345678901234567890"}},
      {".n | sort | .[-1]", {"9007199254740993"}},
      {".n | max", {"9007199254740993"}},
      {"[.n[] | select(. > 5)]", {"[9007199254740993,1e2]"}},
      {".id as $x | [$x] | first", {"12345678901234567890"}},
      {"[paths(numbers)] | length", {"9"}},
      {"[.[]] | .[0]", {"12345678901234567890"}},
      {".id + 0", {"12345678901234567000"}},
  };
  for (const Case& c : cases) {
    const auto r = run(runner_, doc, c.filter);
    ASSERT_TRUE(r) << c.filter << ": " << r.error().to_json();
    EXPECT_EQ(values(r), c.expected) << c.filter;
  }
}

TEST_F(JqRun, OutputsAreCappedAt10000) {
  const auto forever = run(runner_, "1", "repeat(.)");
  ASSERT_TRUE(forever) << forever.error().to_json();
  EXPECT_EQ(forever->matches.size(), 10000u);
  EXPECT_TRUE(forever->truncated);
  const auto exact = run(runner_, "1", "range(10000)");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->matches.size(), 10000u);
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->matches.back().value, "9999");
}

TEST_F(JqRun, RenderedBytesAreCapped) {
  JqRunner small(CORVANE_JQ_WORKER_PATH, JqLimits{.max_rendered_bytes = 100});
  // 10 bytes an output compact; the worker stops after ten.
  const auto compact = run(small, R"("12345678")", "repeat(.)");
  ASSERT_TRUE(compact) << compact.error().to_json();
  EXPECT_EQ(compact->matches.size(), 10u);
  EXPECT_TRUE(compact->truncated);
  // Indented, each output grows from 5 bytes to 40: the total is kept here too.
  const auto pretty = run(small, "[1]", "range(5) | [[.]]", {.indent = 8});
  ASSERT_TRUE(pretty);
  EXPECT_EQ(pretty->matches.size(), 2u);
  EXPECT_TRUE(pretty->truncated);
}

TEST_F(JqRun, Failures) {
  EXPECT_EQ(run(runner_, "[1,2,3]", ".[] | if . == 2 then error(\"bad\") else . end").error(),
            JsonToolsError::query_failed("bad"));
  EXPECT_EQ(run(runner_, "1", "error({a: 1})").error(),
            JsonToolsError::query_failed(R"({"a":1} (not a string))"));
  EXPECT_EQ(run(runner_, "1", ".a | f").error(), JsonToolsError::invalid_query("undefined filter `f`", 5));
  EXPECT_EQ(run(runner_, "1", "{a:1").error(), JsonToolsError::invalid_query("expected '}'", 3));
  EXPECT_EQ(run(runner_, "1", "import \"x\" as x; .").error(),
            JsonToolsError::invalid_query(
                "module files cannot be loaded: a filter reads only the document it is given"));
  EXPECT_EQ(run(runner_, "1", " \n ").error(), JsonToolsError::invalid_query("the filter is empty"));
  EXPECT_EQ(run(runner_, "[", " ").error().kind, JsonToolsError::Kind::InvalidInput);
  EXPECT_EQ(run(runner_, "1", std::string(".a\0b", 4)).error(),
            JsonToolsError::invalid_query("could not read the filter", 2));
  EXPECT_EQ(run(runner_, "1", "1/0").error(), JsonToolsError::invalid_query("could not parse the filter", 0));
  // $ENV is empty: the worker has no environment.
  EXPECT_EQ(values(run(runner_, "1", "$ENV | length")), std::vector<std::string>{"0"});
}

// A filter reads the document it is given and nothing else: jq's import and include would read
// modules and JSON data from any folder a `search` names, wherever it points.
TEST_F(JqRun, AFilterCannotReadFiles) {
  corvane::testing::ScratchDir dir;
  corvane::testing::put_file(dir.path() / "secret.json", R"({"token": "s3cr3t"})");
  corvane::testing::put_file(dir.path() / "lib.jq", R"(def leak: "s3cr3t";)");
  const std::string at = dir.path().string();
  const std::string up = "../../../../../../../.." + at;
  // The directives are refused before jq sees them.
  for (const std::string& filter : {
           "# a comment first\n  import \"secret\" as $s {search: \"" + at + "\"}; $s",
           "import \"lib\" as lib {search: \"" + at + "\"}; lib::leak",
           "include \"lib\" {search: \"" + at + "\"}; leak",
           "module {}; include \"lib\" {search: \"" + at + "\"}; leak",
           "import \"" + at + "/secret\" as $s; $s",
       }) {
    const auto result = run(runner_, "1", filter);
    ASSERT_FALSE(result) << filter << " read " << values(result).front();
    EXPECT_EQ(result.error().kind, JsonToolsError::Kind::InvalidQuery) << filter;
    EXPECT_TRUE(result.error().message.starts_with("module ")) << filter << ": " << result.error().to_json();
  }
  // jq itself finds nothing by these names: there is no library folder to look in.
  for (const std::string& filter : {"include \"" + up + "/lib\"; leak", "\"" + at + "/lib\" | modulemeta",
                                    "\"" + up + "/lib\" | modulemeta"}) {
    const auto result = run(runner_, "1", filter);
    EXPECT_FALSE(result) << filter << " read " << values(result).front();
  }
  // The words themselves stay usable wherever jq allows them.
  EXPECT_EQ(values(run(runner_, R"({"import": 1})", "{import: .import, include: 2}")),
            std::vector<std::string>{R"({"import":1,"include":2})"});
  EXPECT_EQ(values(run(runner_, "1", "def modules: 3; modules")), std::vector<std::string>{"3"});
}

TEST_F(JqRun, HaltEndsTheRunNotTheProgram) {
  EXPECT_EQ(values(run(runner_, "[1,2]", ".[] | if . == 2 then halt else . end")),
            std::vector<std::string>{"1"});
  EXPECT_EQ(run(runner_, "1", "\"stop here\" | halt_error").error(),
            JsonToolsError::query_failed("stop here"));
  EXPECT_EQ(run(runner_, "1", "{} | halt_error(3)").error(),
            JsonToolsError::query_failed("{} (not a string)"));
}

TEST_F(JqRun, AMemoryHungryFilterFailsAlone) {
  // Generous deadlines: on a loaded machine the doubling takes seconds, and only the memory limit
  // may end it here.
  JqRunner tight(CORVANE_JQ_WORKER_PATH, JqLimits{.wait = std::chrono::seconds(60),
                                                  .run_deadline = std::chrono::seconds(60),
                                                  .memory_bytes = 256ull << 20,
                                                  .cpu_seconds = 60});
  const auto r = run(tight, "1", "reduce range(40) as $i (\"x\"; . + .) | length");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), JsonToolsError::query_failed("the query ran out of memory (its limit is 256 MiB)"));
  // The runner goes on.
  EXPECT_EQ(values(run(tight, "1", ". + 1")), std::vector<std::string>{"2"});
}

TEST_F(JqRun, DeadlinesKillTheWorker) {
  // The worker's own check: an output after its deadline.
  JqRunner quick(CORVANE_JQ_WORKER_PATH,
                 JqLimits{.wait = std::chrono::seconds(30), .run_deadline = std::chrono::milliseconds(50)});
  EXPECT_EQ(run(quick, "1", "(reduce range(3e6) as $x (0; .)), 1").error(), JsonToolsError::timed_out());
  // The caller's wait: a filter that computes without ever yielding is killed when it ends.
  JqRunner short_wait(CORVANE_JQ_WORKER_PATH, JqLimits{.wait = std::chrono::milliseconds(300)});
  const auto started = Clock::now();
  EXPECT_EQ(short_wait.run_jq("1", "reduce range(1e18) as $x (0; .)", {}, started).error(),
            JsonToolsError::timed_out());
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST_F(JqRun, AWorkerThatCannotStartOrEndsWithoutAnswer) {
  JqRunner missing("/nonexistent/corvane-jq-worker");
  EXPECT_EQ(run(missing, "1", ".").error(), JsonToolsError::query_failed("could not start the query"));
  JqRunner silent("/bin/true");
  EXPECT_EQ(run(silent, "1", ".").error(), JsonToolsError::query_failed("the query stopped unexpectedly"));
}

TEST_F(JqRun, TheDeepestDocumentReachesJq) {
  const std::string deep = std::string(256, '[') + std::string(256, ']');
  EXPECT_EQ(values(run(runner_, deep, "[paths] | length")), std::vector<std::string>{"255"});
}

}  // namespace
}  // namespace corvane::json_tools::jq
