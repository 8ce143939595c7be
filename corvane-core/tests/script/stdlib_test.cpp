// The standard functions hook authors reach for, with the results and errors they see.

#include <gtest/gtest.h>

#include "script/script_test_util.h"

namespace corvane::script {
namespace {

using testing::expect_cases;
using testing::run_script;
using testing::ScriptCase;

TEST(ScriptStdlib, Conversions) {
  expect_cases({
      {"[type_of(1), type_of(1.0), type_of(\"\"), type_of('c'), type_of(()), type_of([]), type_of(#{}), "
       "type_of(true), type_of(1..2), type_of(1..=2), type_of(timestamp())]",
       "[\"i64\", \"f64\", \"string\", \"char\", \"()\", \"array\", \"map\", \"bool\", \"range\", "
       "\"range=\", "
       "\"timestamp\"]"},
      {"[1.to_string(), 2.5.to_string(), ().to_string(), [1, \"a\"].to_string(), 'c'.to_string()]",
       "[\"1\", \"2.5\", \"\", \"[1, \\\"a\\\"]\", \"c\"]"},
      {"[parse_int(\"42\"), parse_int(\" -7 \"), parse_int(\"ff\", 16), parse_int(\"+3\")]",
       "[42, -7, 255, 3]"},
      {"parse_int(\"4x\")",
       "error: Error parsing integer number '4x': invalid digit found in string (line 1, position 1)"},
      {"parse_int(\"99999999999999999999\")",
       "error: Error parsing integer number '99999999999999999999': number too large to fit in target type "
       "(line "
       "1, position 1)"},
      {"[parse_float(\"2.5\"), parse_float(\"1e3\"), parse_float(\"7\")]", "[2.5, 1000.0, 7.0]"},
      {"parse_float(\"x\")",
       "error: Error parsing floating-point number 'x': invalid float literal (line 1, position 1)"},
      {"[3.99.to_int(), (-3.99).to_int(), 'A'.to_int(), 5.to_float()]", "[3, -3, 65, 5.0]"},
      {"1e300.to_int()", "error: Integer overflow: to_int(1e+300) (line 1, position 7)"},
      {"\"1\".to_int()", "error: Function not found: to_int (string) (line 1, position 5)"},
      {"[abs(-3), min(1, 2), max(1, 2.5), floor(2.7), round(2.5), sqrt(16)]", "[3, 1, 2.5, 2.0, 3.0, 4.0]"},
      {"let t = timestamp(); let e = t.elapsed; [type_of(e), e >= 0.0, elapsed(t) >= e]",
       "[\"f64\", true, true]"},
  });
}

TEST(ScriptStdlib, Strings) {
  expect_cases({
      {"[\"héllo\".len(), \"\".is_empty(), \"a\".is_empty()]", "[5, true, false]"},
      {"[\"hello\".contains(\"ell\"), \"hello\".contains('z'), \"hello\".starts_with(\"he\"), "
       "\"hello\".ends_with('o')]",
       "[true, false, true, true]"},
      {"[\"héllo\".index_of('l'), \"hello\".index_of(\"lo\"), \"hello\".index_of(\"x\"), "
       "\"hello\".index_of('l', 3)]",
       "[2, 3, -1, 3]"},
      {"[\"héllo\".sub_string(1, 3), \"hello\".sub_string(3), \"hello\".sub_string(-2, 5), "
       "\"hello\".sub_string(1..3), \"hello\".sub_string(9)]",
       "[\"éll\", \"lo\", \"lo\", \"el\", \"\"]"},
      {"\"a,b,,c\".split(\",\")", "[\"a\", \"b\", \"\", \"c\"]"},
      {"\"a b  c\".split()", "[\"a\", \"b\", \"c\"]"},
      {"\"a=b=c\".split('=')", "[\"a\", \"b\", \"c\"]"},
      {"\"hello\".split(2)", "[\"he\", \"llo\"]"},
      {"let s = \"  x y \\t\"; s.trim(); s", "\"x y\""},
      {"[\"MiXé\".to_upper(), \"MiX\".to_lower(), 'a'.to_upper()]", "[\"MIXé\", \"mix\", 'A']"},
      {"let s = \"a-b-c\"; s.replace(\"-\", \"+\"); s", "\"a+b+c\""},
      {"let s = \"a-b-c\"; s.replace('-', \"\"); s", "\"abc\""},
      {"let s = \"banana\"; s.remove(\"an\"); s", "\"ba\""},
      {"let s = \"banana\"; s.remove('a'); s", "\"bnn\""},
      {"let s = \"7\"; s.pad(3, '0'); s", "\"700\""},
      {"let s = \"ab\"; s.pad(5, \"xy\"); s", "\"abxyx\""},
      {"\"hé!\".chars()", "['h', 'é', '!']"},
      {"let s = \"hello\"; s.truncate(2); s", "\"he\""},
      {"let s = \"abc\"; s.make_upper(); s", "\"ABC\""},
  });
}

TEST(ScriptStdlib, Arrays) {
  expect_cases({
      {"let a = [1, 2]; a.push(3); a.insert(0, 0); a.insert(-1, 9); a", "[0, 1, 2, 9, 3]"},
      {"let a = [1, 2, 3]; [a.pop(), a.shift(), a]", "[3, 1, [2]]"},
      {"let a = []; a.pop()", "()"},
      {"let a = [1, 2, 3]; [a.remove(1), a.remove(9), a]", "[2, (), [1, 3]]"},
      {"[[1, 2].contains(2), [1, \"a\"].contains(\"b\"), [1].len(), [].is_empty()]",
       "[true, false, 1, true]"},
      {"[1, 2, 3, 4].filter(|x| x % 2 == 0)", "[2, 4]"},
      {"[10, 20].map(|x, i| x + i)", "[10, 21]"},
      {"[1, 2, 3].reduce(|sum, x| sum + x, 0)", "6"},
      {"[1, 2, 3].reduce(|sum, x| sum + x)", "error: Function not found: + ((), i64) (line 1, position 31)"},
      {"[[1, 2].some(|x| x > 1), [1, 2].all(|x| x > 1), [].all(|x| false)]", "[true, false, true]"},
      {"[1, 2].filter(|x| 1)", "error: Data type incorrect: i64 (expecting bool) (line 1, position 8)"},
      {"let a = [3, 1, 2]; a.sort(); a", "[1, 2, 3]"},
      {"let a = [\"b\", \"a\"]; a.sort(); a", "[\"a\", \"b\"]"},
      {"let a = [1, 2.5, 0]; a.sort(); a", "[0, 1, 2.5]"},
      {"let a = [3, 1, 2]; a.sort(|x, y| y - x); a", "[3, 2, 1]"},
      {"let a = [1, \"a\"]; a.sort();",
       "error: Cannot sort an array holding both i64 and string (line 1, position 21)"},
      {"let a = [1, 2, 3]; a.reverse(); a", "[3, 2, 1]"},
      {"let a = [1]; a.pad(3, 0); a", "[1, 0, 0]"},
      {"let a = [1, 2]; a += 3; a += [4, 5]; a", "[1, 2, 3, 4, 5]"},
      {"[1] + [2]", "[1, 2]"},
      {"[1, 2, 3].index_of(2)", "1"},
      {"fn big(x) { x > 1 } [1, 2, 3].filter(Fn(\"big\"))", "[2, 3]"},
  });
}

TEST(ScriptStdlib, Maps) {
  expect_cases({
      {"let m = #{b: 2, a: 1}; [m.keys(), m.values(), m.len()]", "[[\"a\", \"b\"], [1, 2], 2]"},
      {"let m = #{a: 1, b: 2}; [m.remove(\"a\"), m.remove(\"zz\"), m]", "[1, (), #{\"b\": 2}]"},
      {"let m = #{a: 1}; m += #{b: 2, a: 3}; m", "#{\"a\": 3, \"b\": 2}"},
      {"let m = #{a: 1}; m.mixin(#{c: 3}); m", "#{\"a\": 1, \"c\": 3}"},
      {"#{a: 1} + #{b: 2}", "#{\"a\": 1, \"b\": 2}"},
      {"#{a: 1}.contains(\"a\")", "true"},
      {"let m = #{}; m.clear(); m.is_empty()", "true"},
  });
}

TEST(ScriptStdlib, Json) {
  expect_cases({
      {"parse_json(`{\"a\": [1, 2.5, null, \"x\", true], \"b\": {}}`)",
       "#{\"a\": [1, 2.5, (), \"x\", true], \"b\": #{}}"},
      {"parse_json(\"[18446744073709551615]\")", "[1.8446744073709552e+19]"},
      {"parse_json(\"{\")",
       "error: Invalid JSON: parse error at line 1, column 2: syntax error while parsing object key - "
       "unexpected "
       "end of input; expected string literal (line 1, position 1)"},
      {"#{b: [1, \"x\", ()], a: 1.5, c: 'q'}.to_json()",
       "\"{\\\"a\\\":1.5,\\\"b\\\":[1,\\\"x\\\",null],\\\"c\\\":\\\"q\\\"}\""},
      {"to_json(\"é\\n\")", "\"\\\"é\\\\n\\\"\""},
      {"let m = parse_json(`{\"k\": 1}`); m.k += 1; m.to_json()", "\"{\\\"k\\\":2}\""},
  });
  std::string deep(200, '[');
  EXPECT_EQ(run_script("parse_json(\"" + deep + "\")"),
            "error: Invalid JSON: nested deeper than 128 levels (line 1, position 1)");
}

TEST(ScriptStdlib, SleepDoesNotExist) {
  // A sleeping script would hold its thread without counting operations.
  EXPECT_EQ(run_script("sleep(1)"), "error: Function not found: sleep (i64) (line 1, position 1)");
  EXPECT_EQ(run_script("sleep(0.5)"), "error: Function not found: sleep (f64) (line 1, position 1)");
}

}  // namespace
}  // namespace corvane::script
