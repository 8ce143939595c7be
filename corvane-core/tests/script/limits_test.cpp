// Limits end a script with an error that try/catch cannot swallow, and never take the process down.

#include <gtest/gtest.h>

#include "script/script_test_util.h"

namespace corvane::script {
namespace {

using testing::run_script;

TEST(ScriptLimits, EachLimitEndsTheScript) {
  const testing::ScriptCase cases[] = {
      {"loop {}", "error: Too many operations (line 1, position 6)"},
      {"let i = 0; while true { i += 1; }", "error: Too many operations (line 1, position 23)"},
      {"fn f(n) { f(n + 1) } f(0)", "error: Stack overflow (line 1, position 11)"},
      {"fn f(n) { if n == 0 { 0 } else { f(n - 1) } } f(31)", "0"},
      {"fn f(n) { if n == 0 { 0 } else { f(n - 1) } } f(32)", "error: Stack overflow (line 1, position 34)"},
      {"let f = |g| g.call(g); f.call(f)", "error: Stack overflow (line 1, position 15)"},
      {"let s = \"xxxxxxxx\"; loop { s += s; }",
       "error: Length of string exceeds maximum limit (line 1, position 30)"},
      {"let s = \"x\"; s.pad(4194305, 'y');",
       "error: Length of string exceeds maximum limit (line 1, position 16)"},
      {"let s = \"x\"; s.pad(4194304, 'y'); s.len()", "4194304"},
      {"let a = []; loop { a.push(1); }", "error: Size of array exceeds maximum limit (line 1, position 22)"},
      {"let a = []; a.pad(10001, 0);", "error: Size of array exceeds maximum limit (line 1, position 15)"},
      {"let a = []; a.pad(10000, 0); a.len()", "10000"},
      {"let m = #{}; let i = 0; loop { m[`k${i}`] = i; i += 1; }",
       "error: Size of object map exceeds maximum limit (line 1, position 33)"},
      {"let m = #{}; for i in 0..10001 { m += #{}; m[i.to_string()] = 1; }",
       "error: Size of object map exceeds maximum limit (line 1, position 45)"},
      {"try { let a = []; loop { a.push(1); } } catch { \"swallowed\" }",
       "error: Size of array exceeds maximum limit (line 1, position 28)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_script(c.source), c.expected) << c.source;
}

TEST(ScriptLimits, ManyValuesEachWithinItsLimitCannotExhaustMemory) {
  const char* error = "error: Data built by the script exceeds maximum limit";
  // Each string is under 4 MiB and the array under 10,000 elements, but together they are 20 GB.
  EXPECT_TRUE(
      run_script("let all = []; for i in 0..10000 { let s = \"\"; s.pad(2000000, 'x'); all.push(s); }")
          .starts_with(error));
  EXPECT_TRUE(run_script("let s = \"\"; s.pad(2000000, 'x'); let all = []; "
                         "for i in 0..10000 { let t = s; t += i; all.push(t); }")
                  .starts_with(error));
  EXPECT_TRUE(
      run_script("let all = []; for i in 0..10000 { all.push([].pad(10000, i)); }").starts_with(error));
  // Sharing one big value is cheap and allowed.
  EXPECT_EQ(run_script("let s = \"\"; s.pad(4000000, 'x'); let all = []; for i in 0..5000 { all.push(s); } "
                       "all.len()"),
            "5000");
}

TEST(ScriptLimits, NativeStackIsGuardedWhenTheCallDepthIsUnlimited) {
  EngineOptions options;  // no limits at all
  Engine engine(options);
  EXPECT_EQ(run_script(engine, "fn f(n) { f(n + 1) } f(0)"), "error: Stack overflow (line 1, position 11)");
  EXPECT_EQ(run_script(engine, "fn f(n) { [f(n + 1)] } f(0)"), "error: Stack overflow (line 1, position 12)");
}

TEST(ScriptLimits, DeeplyNestedValuesAreFreedAndPrintedWithoutRecursingForEver) {
  EngineOptions options;
  options.limits.max_operations = 2'000'000;
  Engine engine(options);
  EXPECT_EQ(run_script(engine, "let a = []; for i in 0..200000 { a = [a]; } 1"), "1");
  std::string nested = run_script(engine, "let a = []; for i in 0..1000 { a = [a]; } a");
  EXPECT_NE(nested.find("[...]"), std::string::npos);
  EXPECT_LT(nested.size(), 1000u);
  EXPECT_EQ(run_script(engine, "let a = []; let b = []; for i in 0..1000 { a = [a]; b = [b]; } a == b"),
            "false");
}

}  // namespace
}  // namespace corvane::script
