// The language as hook authors write it: each table pairs a small script with the debug text of its
// value, or with the exact error it ends with.

#include <gtest/gtest.h>

#include "script/script_test_util.h"

namespace corvane::script {
namespace {

using testing::expect_cases;
using testing::run_script;
using testing::ScriptCase;

TEST(ScriptEval, Literals) {
  expect_cases({
      {"42", "42"},
      {"0xff + 0o17 + 0b101 + 1_000_000", "1000275"},
      {"0xFFFF_FFFF_FFFF_FFFF", "-1"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "parse error: Invalid number: '9223372036854775808' (line 1, position 1)"},
      {"1.5e3", "1500.0"},
      {"2.0", "2.0"},
      {"'x'", "'x'"},
      {"'\\u00e9'", "'é'"},
      {R"("a\tb\n\"q\" \x41\u00e9")", R"("a\tb\n\"q\" Aé")"},
      {"\"line \\\n    joined\"", "\"line joined\""},
      {"`sum ${1 + 2}, name ${\"x\"}`", "\"sum 3, name x\""},
      {"let v = [1]; `v=${v} m=${#{a: 1}}`", "\"v=[1] m=#{\\\"a\\\": 1}\""},
      {"`multi\nline`", "\"multi\\nline\""},
      {"[1, \"a\", 'c', true, ()]", "[1, \"a\", 'c', true, ()]"},
      {"#{b: 1, a: 2, \"x-y\": 3}", "#{\"a\": 2, \"b\": 1, \"x-y\": 3}"},
      {"()", "()"},
  });
}

TEST(ScriptEval, ArithmeticIsCheckedAndMixesIntAndFloat) {
  expect_cases({
      {"7 / 2", "3"},
      {"-7 % 3", "-1"},
      {"7 / 2.0", "3.5"},
      {"2 ** 10", "1024"},
      {"2.0 ** 0.5 > 1.41", "true"},
      {"1 << 4 | 1", "17"},
      {"-16 >> 2", "-4"},
      {"6 & 3 ^ 1", "3"},
      {"1 + 2 * 3 - 4", "3"},
      {"(1 + 2) * 3", "9"},
      {"9223372036854775807 + 1", "error: Addition overflow: 9223372036854775807 + 1 (line 1, position 21)"},
      {"-9223372036854775807 - 2",
       "error: Subtraction overflow: -9223372036854775807 - 2 (line 1, position 22)"},
      {"4611686018427387904 * 2",
       "error: Multiplication overflow: 4611686018427387904 * 2 (line 1, position 21)"},
      {"1 / 0", "error: Division by zero: 1 / 0 (line 1, position 3)"},
      {"1 % 0", "error: Modulo division by zero: 1 % 0 (line 1, position 3)"},
      {"2 ** 63", "error: Exponential overflow: 2 ** 63 (line 1, position 3)"},
      {"2 ** -1", "error: Integer raised to a negative power: 2 ** -1 (line 1, position 3)"},
      {"let x = -9223372036854775807 - 1; -x",
       "error: Negation overflow: -(-9223372036854775808) (line 1, position 35)"},
      {"1.0 / 0.0", "inf"},
      {"1 + true", "error: Function not found: + (i64, bool) (line 1, position 3)"},
  });
}

TEST(ScriptEval, StringsConcatenateWithAnyValue) {
  expect_cases({
      {"\"a\" + 1 + true + 'c' + 2.5 + ()", "\"a1truec2.5\""},
      {"1 + \"a\"", "\"1a\""},
      {"'a' + 'b'", "\"ab\""},
      {"\"a\" + [1, \"b\"]", "\"a[1, \\\"b\\\"]\""},
      {"\"hello\" - 'l'", "\"heo\""},
      {"let s = \"ab\"; s += 1; s += 'c'; s", "\"ab1c\""},
  });
}

TEST(ScriptEval, ComparisonAcrossTypesIsFalse) {
  expect_cases({
      {"1 == \"1\"", "false"},
      {"1 != \"1\"", "true"},
      {"1 == 1.0", "true"},
      {"1 < \"2\"", "false"},
      {"\"abc\" < \"abd\"", "true"},
      {"[1, [2]] == [1, [2]]", "true"},
      {"#{a: 1} == #{a: 1}", "true"},
      {"() == ()", "true"},
      {"'a' < 'b'", "true"},
  });
}

TEST(ScriptEval, LogicInAndCoalesce) {
  expect_cases({
      {"true && false || true", "true"},
      {"false && (1 / 0 == 0)", "false"},
      {"!true", "false"},
      {"1 && true", "error: Data type incorrect: i64 (expecting bool) (line 1, position 1)"},
      {"2 in [1, 2]", "true"},
      {"\"ell\" in \"hello\"", "true"},
      {"'z' in \"hello\"", "false"},
      {"\"a\" in #{a: 1}", "true"},
      {"3 in 1..3", "false"},
      {"3 in 1..=3", "true"},
      {"5 !in [1, 2]", "true"},
      {"() ?? 5", "5"},
      {"0 ?? 5", "0"},
      {"let m = #{}; m.missing ?? \"default\"", "\"default\""},
  });
}

TEST(ScriptEval, VariablesAndScopes) {
  expect_cases({
      {"let x = 1; { let x = 2; x += 1; } x", "1"},
      {"let x = 1; let x = x + 1; x", "2"},
      {"let x; x", "()"},
      {"y", "error: Variable not found: y (line 1, position 1)"},
      {"const C = 1; C = 2;", "parse error: Cannot assign to constant 'C' (line 1, position 14)"},
      {"let x = 1; is_def_var(\"x\")", "true"},
      {"is_def_var(\"x\")", "false"},
      {"{ let inner = 1; } is_def_var(\"inner\")", "false"},
  });
}

TEST(ScriptEval, ControlFlow) {
  expect_cases({
      {"if 1 > 2 { \"a\" } else if 2 > 1 { \"b\" } else { \"c\" }", "\"b\""},
      {"let x = if false { 1 }; x", "()"},
      {"let x = if true { 1 } else { 2 }; x", "1"},
      {"if 1 { 2 }", "error: Data type incorrect: i64 (expecting bool) (line 1, position 4)"},
      {"let i = 0; while i < 5 { i += 1; } i", "5"},
      {"let i = 0; loop { i += 1; if i == 3 { break; } } i", "3"},
      {"let i = 0; let v = loop { i += 1; if i == 4 { break i * 10; } }; v", "40"},
      {"let i = 0; do { i += 1; } while i < 3; i", "3"},
      {"let i = 0; do { i += 1; } until i >= 3; i", "3"},
      {"let i = 10; do { i += 1; } while false; i", "11"},
      {"let s = 0; for i in 0..5 { if i == 1 { continue; } s += i; } s", "9"},
      {"let s = 0; for i in 1..=3 { s += i; } s", "6"},
      {"let out = []; for (x, i) in [\"a\", \"b\"] { out.push(`${i}${x}`); } out", "[\"0a\", \"1b\"]"},
      {"let out = []; for c in \"hé\" { out.push(c); } out", "['h', 'é']"},
      {"let m = #{b: 2, a: 1}; let ks = []; for k in m.keys() { ks.push(k); } ks", "[\"a\", \"b\"]"},
      {"for x in 5 {}", "error: For loop expects an iterable type, not 'i64' (line 1, position 10)"},
      {"fn f() { for i in 0..10 { if i == 2 { return i; } } -1 } f()", "2"},
      {"break;", "parse error: Break statement should only be used inside a loop (line 1, position 1)"},
      {"let x = 1; return x + 1; x", "2"},
  });
}

TEST(ScriptEval, Switch) {
  expect_cases({
      {"switch 2 { 1 => \"one\", 2 | 3 => \"two or three\", _ => \"other\" }", "\"two or three\""},
      {"switch 7 { 1 => \"one\", _ => \"other\" }", "\"other\""},
      {"switch 7 { 1 => \"one\" }", "()"},
      {"switch 42 { 0..10 => \"small\", 10..=100 => \"medium\", _ => \"large\" }", "\"medium\""},
      {"switch \"b\" { \"a\" => 1, \"b\" => { let x = 2; x * 10 } }", "20"},
      {"let x = 5; switch x { 5 if x > 10 => \"big five\", 5 => \"five\", _ => \"?\" }", "\"five\""},
      {"switch 1.0 { 1 => \"int one\", _ => \"?\" }", "\"int one\""},
      {"fn f(x) { switch x { 1 => return \"early\", _ => () } \"late\" } [f(1), f(2)]",
       "[\"early\", \"late\"]"},
      {"switch 1 { _ => 1, 2 => 2 }",
       "parse error: Default case must be the last case in switch (line 1, position 20)"},
  });
}

TEST(ScriptEval, FunctionsOverloadByArity) {
  expect_cases({
      {"fn add(a, b) { a + b } fn add(a) { a + 100 } add(1, 2) + add(1)", "104"},
      {"fn f() { return 5; 6 } f()", "5"},
      {"fn f() { } f()", "()"},
      {"fn f(x) { x.push(9); x } let a = [1]; f(a); a", "[1]"},
      {"fn fact(n) { if n <= 1 { 1 } else { n * fact(n - 1) } } fact(10)", "3628800"},
      {"let top = 1; fn f() { top } f()", "error: Variable not found: top (line 1, position 23)"},
      {"fn f(a) { a } f(1, 2)", "error: Function not found: f (i64, i64) (line 1, position 15)"},
      {"fn f(a, a) { }", "parse error: Duplicated parameter 'a' for function 'f' (line 1, position 9)"},
      {"fn f() {} fn f() {}",
       "parse error: Function 'f' with 0 parameters already exists (line 1, position 11)"},
      {"if true { fn g() {} }",
       "parse error: Function definitions must be at global level and cannot be inside a block or another "
       "function "
       "(line 1, position 11)"},
      {"fn len(x) { 99 } len(\"abc\")", "99"},
  });
}

TEST(ScriptEval, ClosuresShareCapturedVariables) {
  expect_cases({
      {"let x = 10; let f = |y| x + y; f.call(5)", "15"},
      {"let x = 1; let f = || x; x = 2; f.call()", "2"},
      {"let n = 0; let inc = || { n += 1; }; inc.call(); inc.call(); n", "2"},
      {"fn make() { let c = 0; || { c += 1; c } } let f = make(); f.call(); f.call()", "2"},
      {"let a = 1; let f = || { let g = || a * 2; g.call() }; a = 5; f.call()", "10"},
      {"let fs = []; for i in 0..3 { fs.push(|| i); } fs.map(|f| f.call())", "[0, 1, 2]"},
      {"let f = |x| x * 2; f(21)", "42"},
      {"let x = [1]; let f = || x.len(); x.push(2); f.call()", "2"},
      {"let f = |a, b| a - b; type_of(f)", "\"Fn\""},
  });
}

TEST(ScriptEval, FunctionPointers) {
  expect_cases({
      {"fn sub(a, b) { a - b } let f = Fn(\"sub\"); f.call(10, 3)", "7"},
      {"fn sub(a, b) { a - b } let f = Fn(\"sub\").curry(10); f.call(3)", "7"},
      {"fn sub(a, b) { a - b } call(Fn(\"sub\"), 5, 1)", "4"},
      {"let f = Fn(\"to_upper\"); f.call(\"ab\")", "\"AB\""},
      {"let f = |a, b, c| a + b + c; f.curry(1).curry(2).call(3)", "6"},
      {"Fn(\"nope\").call()", "error: Function not found: nope () (line 1, position 12)"},
      {"Fn(\"bad name\")", "error: Function name is not valid: 'bad name' (line 1, position 1)"},
      {"fn f() {} Fn(\"f\")", "Fn(f)"},
      {"let obj = #{n: 1, bump: |by| { this.n += by; this.n }}; let r = obj.bump(2); [r, obj.n]", "[3, 3]"},
      {"fn inc() { this.n += 1; } let obj = #{n: 1, inc: Fn(\"inc\")}; obj.inc(); obj.n", "2"},
  });
}

TEST(ScriptEval, MethodCallsChangeTheirReceiverInPlace) {
  expect_cases({
      {"let a = [1]; a.push(2); a", "[1, 2]"},
      {"let a = [1]; let b = a; b.push(2); [a, b]", "[[1], [1, 2]]"},
      {"let a = [1]; push(a, 2); a", "[1]"},
      {"let m = #{list: [1]}; m.list.push(2); m", "#{\"list\": [1, 2]}"},
      {"let m = #{a: #{b: [\"x\"]}}; m.a.b[0].pad(3, '!'); m.a.b[0]", "\"x!!\""},
      {"let s = \"Hello\"; s.replace(\"l\", \"L\"); s", "\"HeLLo\""},
      {"let s = \"Hello\"; let t = s.replace(\"l\", \"L\"); t", "()"},
      {"fn double() { this *= 2; } let x = 21; x.double(); x", "42"},
      {"fn set(k, v) { this[k] = v; } let m = #{}; m.set(\"a\", 1); m", "#{\"a\": 1}"},
      {"fn tag() { this.tags.push(\"t\"); } let m = #{tags: []}; m.tag(); m.tag(); m.tags", "[\"t\", \"t\"]"},
      {"[3, 1, 2].len()", "3"},
      {"let a = [[1]]; a[0].push(2); a", "[[1, 2]]"},
      {"let a = [5, 6]; let b = a.map(|x| { a.push(0); x }); [a, b]", "[[5, 6, 0, 0], [5, 6]]"},
      // While sort holds the array, its variable reads as unit.
      {"let a = [2, 1]; a.sort(|x, y| { a.push(0); x - y }); a",
       "error: Function not found: push ((), i64) (line 1, position 35)"},
      {"1.push(2)", "error: Function not found: push (i64, i64) (line 1, position 3)"},
  });
}

TEST(ScriptEval, ChainedAssignmentIntoMapsArraysAndProperties) {
  expect_cases({
      {"let req = #{headers: #{}}; req.headers[\"x-a\"] = \"1\"; req", "#{\"headers\": #{\"x-a\": \"1\"}}"},
      {"let m = #{}; m.a = 1; m.b = #{}; m.b.c = 2; m", "#{\"a\": 1, \"b\": #{\"c\": 2}}"},
      {"let a = [1, 2, 3]; a[1] = 20; a[-1] += 10; a", "[1, 20, 13]"},
      {"let a = [[0, 0], [0, 0]]; a[1][0] = 7; a", "[[0, 0], [7, 0]]"},
      {"let s = \"abc\"; s[1] = 'X'; s", "\"aXc\""},
      {"let m = #{n: 1}; let copy = m; m.n = 2; [copy.n, m.n]", "[1, 2]"},
      {"let a = [1]; a[5] = 1;", "error: Array index 5 out of bounds: only 1 element (line 1, position 15)"},
      {"let a = []; a[0]", "error: Array index 0 out of bounds: array is empty (line 1, position 14)"},
      {"let x = 1; x.y = 2;",
       "error: Unknown property 'y' - a setter is not registered for type 'i64' (line 1, position 13)"},
      {"1 = 2;", "parse error: Expression cannot be assigned to (line 1, position 1)"},
      {"let m = #{}; m.a.b = 1;",
       "error: Unknown property 'b' - a setter is not registered for type '()' (line 1, position 17)"},
  });
}

TEST(ScriptEval, ThisAssignment) {
  expect_cases({
      {"fn f() { this.query.page = 2; } let r = #{query: #{}}; r.f(); r", "#{\"query\": #{\"page\": 2}}"},
      {"fn f() { this = 5; } let r = #{}; r.f(); r", "5"},
  });
}

TEST(ScriptEval, MissingPropertiesAndOptionalChaining) {
  expect_cases({
      {"let m = #{a: 1}; m.b", "()"},
      {"let m = #{a: 1}; m[\"b\"]", "()"},
      {"let m = (); m?.a", "()"},
      {"let m = (); m?[\"a\"]", "()"},
      {"let m = #{a: #{b: 2}}; m?.a?.b", "2"},
      {"let m = (); m?.len()", "()"},
      {"let m = #{}; m.a.b",
       "error: Unknown property 'b' - a getter is not registered for type '()' (line 1, position 17)"},
      {"\"abc\".len", "3"},
      {"\"héllo\"[1]", "'é'"},
      {"\"abc\"[-1]", "'c'"},
      {"\"abc\"[3]", "error: String index 3 out of bounds: only 3 characters (line 1, position 6)"},
      {"5[0]", "true"},
  });
}

TEST(ScriptEval, TryCatchAndThrow) {
  expect_cases({
      {"try { throw \"boom\"; } catch (e) { `caught ${e}` }", "\"caught boom\""},
      {"try { throw #{code: 7}; } catch (e) { e.code }", "7"},
      {"try { 1 / 0; } catch (e) { e }", "\"Division by zero: 1 / 0\""},
      {"try { throw; } catch { \"no var\" }", "\"no var\""},
      {"throw \"bad\";", "error: Runtime error: bad (line 1, position 1)"},
      {"throw;", "error: Runtime error (line 1, position 1)"},
      {"fn f() { throw 42; } try { f() } catch (e) { e + 1 }", "43"},
      {"let x = 1; try { x = 2; throw 0; } catch { } x", "2"},
      {"try { loop {} } catch { \"never\" }", "error: Too many operations (line 1, position 12)"},
  });
}

struct FakeResolver : ModuleResolver {
  std::expected<std::string, std::string> resolve(std::string_view path) const override {
    if (path == "util")
      return std::string(
          "export const VERSION = 3; let hidden = 1; fn twice(x) { helper(x) * 2 } fn helper(x) { x } "
          "private fn secret() { 0 }");
    if (path == "broken") return std::string("fn (");
    if (path == "loop") return std::string("import \"loop\" as l;");
    return std::unexpected("no such module");
  }
};

TEST(ScriptEval, ImportUsesTheModuleResolver) {
  auto options = testing::default_options();
  options.resolver = std::make_shared<FakeResolver>();
  Engine engine(options);
  const ScriptCase cases[] = {
      {"import \"util\" as u; u::twice(21)", "42"},
      {"import \"util\" as u; u::VERSION", "3"},
      {"import \"util\" as u; u::hidden", "error: Variable not found: u::hidden (line 1, position 21)"},
      {"import \"util\" as u; u::secret()", "error: Function not found: u::secret () (line 1, position 21)"},
      {"import \"util\" as u; fn f() { u::twice(1) } f()", "2"},
      {"import \"missing\" as m;", "error: Module not found: missing (line 1, position 1)"},
      {"import \"broken\" as b;",
       "error: Error in module 'broken': Expecting function name in function declaration (line 1, position "
       "4) "
       "(line 1, position 1)"},
      {"import \"loop\" as l;", "error: Stack overflow (line 1, position 1)"},
      {"m::f()", "error: Module not found: m (line 1, position 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_script(engine, c.source), c.expected) << c.source;
}

TEST(ScriptEval, PrintAndDebugGoToTheSink) {
  Engine engine(testing::default_options());
  testing::RecordingSink sink;
  EXPECT_EQ(run_script(engine, "print(\"hi\"); print(1 + 1);\n  debug(\"x\"); debug([1])", &sink), "()");
  ASSERT_EQ(sink.lines.size(), 4u);
  EXPECT_EQ(sink.lines[0].text, "hi");
  EXPECT_EQ(sink.lines[1].text, "2");
  EXPECT_TRUE(sink.lines[2].is_debug);
  EXPECT_EQ(sink.lines[2].text, "\"x\"");
  EXPECT_EQ(sink.lines[2].pos.line, 2u);
  EXPECT_EQ(sink.lines[2].pos.column, 3u);
  EXPECT_EQ(sink.lines[3].text, "[1]");
}

TEST(ScriptEval, CallRunsTopLevelFirstAndBindsThis) {
  Engine engine(testing::default_options());
  testing::RecordingSink sink;
  auto program = engine.compile("print(\"top\"); fn f(m) { m.x = 1; m } fn g() { this.y = 2; }");
  ASSERT_TRUE(program.has_value());
  auto r = engine.call(*program, "f", {Value::map({})}, nullptr, &sink);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_debug(*r), "#{\"x\": 1}");
  Value self = Value::map({});
  ASSERT_TRUE(engine.call(*program, "g", {}, &self, &sink).has_value());
  EXPECT_EQ(to_debug(self), "#{\"y\": 2}");
  EXPECT_EQ(sink.lines.size(), 2u);  // the top-level print ran before each call
}

}  // namespace
}  // namespace corvane::script
