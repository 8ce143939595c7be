// Parse errors carry the engine's wording and the position of the offending token.

#include <string>

#include <gtest/gtest.h>

#include "script/script_test_util.h"

namespace corvane::script {
namespace {

using testing::run_script;

TEST(ScriptParser, ErrorsNameTheProblemAndItsPosition) {
  const testing::ScriptCase cases[] = {
      {"let x = ;", "Unexpected ';' (line 1, position 9)"},
      {"let = 1;", "Expecting name of a variable (line 1, position 5)"},
      {"let x = 1 let y = 2;", "Expecting ';' to terminate this statement (line 1, position 11)"},
      {"let a = 1;\nlet b = ;", "Unexpected ';' (line 2, position 9)"},
      {"1 +", "Script is incomplete (line 1, position 4)"},
      {"foo(1, 2", "Script is incomplete (line 1, position 9)"},
      {"\"abc", "Open string is not terminated (line 1, position 1)"},
      {"/* open /* nested */", "Open comment is not terminated (line 1, position 1)"},
      {"0x", "Invalid number: '0x' (line 1, position 1)"},
      {"12abc", "Invalid number: '12abc' (line 1, position 1)"},
      {"\"\\q\"", "Invalid escape sequence: '\\q' (line 1, position 2)"},
      {"'\\u{41}'", "Invalid escape sequence: '\\u' (line 1, position 2)"},
      {"#{a: 1, a: 2}", "Duplicated property 'a' for object map literal (line 1, position 9)"},
      {"@", "Unexpected '@' (line 1, position 1)"},
      {"`a ${1 +}`", "Script is incomplete (line 1, position 9)"},
      {"`a\n ${}`", "Expecting an expression inside '${}' (line 2, position 4)"},
      {"if x { 1 } else 2", "Expecting '{' to start a statement block (line 1, position 17)"},
      {"fn f() 1", "Expecting body statement block for function 'f' (line 1, position 8)"},
      {"let x = 1; x = = 2;", "Unexpected '=' (line 1, position 16)"},
      {"switch 1 { 1 => 2 3 => 4 }",
       "Expecting ',' to separate the cases of this switch (line 1, position 19)"},
      {"try { } 1", "Expecting 'catch' for the 'try' statement (line 1, position 9)"},
      {"const X;", "Expecting '=' to give the constant 'X' its value (line 1, position 8)"},
      {"f(1) = 2;", "Expression cannot be assigned to (line 1, position 1)"},
      {"continue;", "Continue statement should only be used inside a loop (line 1, position 1)"},
      {"loop { let f = || { break; }; }",
       "Break statement should only be used inside a loop (line 1, position 21)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_script(c.source), "parse error: " + std::string(c.expected)) << c.source;
}

TEST(ScriptParser, DisabledSymbolIsRefusedWherever) {
  for (const char* src : {"eval(\"1\")", "let x = 1; x.eval()", "fn eval() {}", "let eval = 1;"})
    EXPECT_TRUE(run_script(src).starts_with("parse error: 'eval' is a reserved keyword")) << src;
  Engine permissive(EngineOptions{});
  EXPECT_EQ(run_script(permissive, "let eval = 1; eval"), "1");
}

std::string nested_parens(int depth) {
  return std::string(depth, '(') + "1" + std::string(depth, ')');
}

TEST(ScriptParser, ExpressionDepthIsLimited) {
  const std::string too_complex = "parse error: Expression exceeds maximum complexity";
  EXPECT_EQ(run_script(nested_parens(50)), "1");
  EXPECT_TRUE(run_script(nested_parens(100)).starts_with(too_complex));
  // Function bodies have the smaller budget.
  EXPECT_TRUE(run_script("fn f() { " + nested_parens(40) + " }").starts_with(too_complex));
  EXPECT_EQ(run_script("fn f() { " + nested_parens(20) + " } f()"), "1");
  // Deep nesting that never recurses in the parser still makes a tree too deep to walk.
  std::string sum = "0";
  for (int i = 0; i < 500; ++i) sum += " + 1";
  EXPECT_EQ(run_script(sum), "500");
  for (int i = 0; i < 5000; ++i) sum += " + 1";
  EXPECT_TRUE(run_script(sum).starts_with(too_complex));
  EXPECT_TRUE(run_script(std::string(100000, '-') + "1").starts_with(too_complex));
  EXPECT_TRUE(run_script(std::string(100000, '[')).starts_with(too_complex));
}

TEST(ScriptParser, CommentsShebangAndTrailingSeparators) {
  EXPECT_EQ(run_script("#!/usr/bin/env rhai\n// line\n/* block /* nested */ */ [1, 2,].len() /// doc"), "2");
  EXPECT_EQ(run_script("let m = #{a: 1,}; ;; m.a"), "1");
}

}  // namespace
}  // namespace corvane::script
