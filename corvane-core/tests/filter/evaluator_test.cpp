// Filter evaluation on full and bare exchanges, family by family: text with Unicode case folding,
// bodies, headers, numbers, status, time, flags, groups, bad patterns and shown texts.
#include "filter/evaluator.h"

#include "filter/regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <ctime>

namespace corvane::filter::evaluator {
namespace {

using models::Bytes;
using types::Combinator;
using types::QueryField;
using types::QueryRule;
using types::QueryRuleOrGroup;
using F = QueryField;

// These short builders fix which kind of value a row holds. The kind matters: S("1") and N(1) lead
// to different results for the same operator.
FilterValue S(std::string s) {
  return {std::move(s)};
}
FilterValue N(double n) {
  return {n};
}
FilterValue B(bool b) {
  return {b};
}
FilterValue SL(std::vector<std::string> l) {
  return {std::move(l)};
}
FilterValue NL(std::vector<double> l) {
  return {std::move(l)};
}

// Takes the length from the view, so no terminating zero is added. The size tests rely on this:
// "hello World!" is 12 bytes.
Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Dereferences without a check, so the value must be one that from_unix_millis accepts.
base::Timestamp at(int64_t millis) {
  return *base::Timestamp::from_unix_millis(millis);
}

constexpr int64_t kRequestMillis = 1709294400250;  // 2024-03-01T12:00:00.250Z

// Every field populated.
models::RequestDetails full() {
  models::RequestDetails d;
  auto& q = d.request;
  q.id = "1";
  q.method = "GET";
  // The mixed case in the URL, headers and bodies is what tells the folding operators from the
  // case-sensitive regex ones.
  q.url = "https://API.Example.com/v1/Items?page=2&q=Caf%C3%A9";
  // Two cookie headers that differ only in case must be read as one text, "a=1; b=2".
  q.headers = {{"Host", "api.example.com"}, {"Cookie", "a=1"}, {"cookie", "b=2"}, {"X-Trace", "Abc-123"}};
  q.body = bytes("hello World!");
  q.timestamp = at(kRequestMillis);
  q.client = "Safari";
  q.simulator = models::SimulatorDevice{.id = "SIM-UDID", .name = "iPhone"};
  q.scenario_id = "scn-1";
  models::HttpResponse r;
  r.request_id = "1";
  r.status = 404;
  r.headers = {{"Content-Type", "application/JSON"}, {"Set-Cookie", "s=1"}, {"set-cookie", "t=2"}};
  // Exactly 11 bytes long, the number the response size rows expect.
  r.body = bytes(R"({"ok":true})");
  r.timestamp = *base::Timestamp::from_unix(1709294401, 484'900'000);  // 1234.9 ms later
  d.response = std::move(r);
  d.meta.http_version = "HTTP/2";
  // The id and the key differ, so a mix-up between the two fields shows in the rows.
  d.meta.answering_rule = models::AnsweringRule{"rule-7", "key-7"};
  d.meta.response_tools = {models::ToolName::MapLocal, models::ToolName::Breakpoint};
  d.session_id = "sess-1";
  d.answered_by_origin = true;
  return d;
}

// A request that never got an answer, with nothing optional set.
models::RequestDetails bare() {
  // No response, no bodies and no headers are set, so this record shows what a rule answers when
  // its field is absent. The text in the URL does not parse as one: host and query then read as
  // empty, but the path as "/".
  models::RequestDetails d;
  d.request.id = "2";
  d.request.method = "post";
  d.request.url = "not a url";
  d.request.timestamp = at(kRequestMillis);
  d.internal = true;
  return d;
}

models::RequestDetails binary_bodies() {
  auto d = full();
  // The byte 0xff never occurs in UTF-8, so this body has bytes but cannot be read as text.
  d.request.body = Bytes{0xff, 0xfe, 'a'};
  // A body that is present with no bytes, as opposed to the missing one in the bare record.
  d.response->body = Bytes{};
  return d;
}

// Failure messages print the fixture as a number in this order: 0 full, 1 bare, 2 binary.
enum class Fixture { Full, Bare, Binary };

struct Case {
  QueryField field;
  std::string op;
  FilterValue value;
  Fixture fixture;
  bool want;
};

// With one live rule and no negation the group's answer is the rule's own answer. The rule id "r"
// reappears in the refusal texts of the pattern check.
QueryRuleGroup one_rule(QueryField field, std::string op, FilterValue value) {
  return {
      "g", Combinator::And, {{QueryRule{"r", field, std::move(op), std::move(value), false}}}, false, false};
}

// The spelling is looked up by the enum's numeric value, so the table of spellings has to keep the
// enum's order.
std::string describe(const Case& c) {
  return std::string(models::json_form::EnumForm<QueryField>::kSpellings[static_cast<int>(c.field)]) + " " +
         c.op + " " + models::json_form::write_compact(c.value) + " fixture " +
         std::to_string(static_cast<int>(c.fixture));
}

void run(const std::vector<Case>& cases) {
  const auto f = full();
  const auto b = bare();
  const auto x = binary_bodies();
  for (const auto& c : cases) {
    // A fresh evaluator for each row, so nothing remembered from one pattern or record can affect
    // the next.
    FilterEvaluator ev;
    const auto& d = c.fixture == Fixture::Full ? f : c.fixture == Fixture::Bare ? b : x;
    EXPECT_EQ(ev.evaluate_group(d, one_rule(c.field, c.op, c.value)), c.want) << describe(c);
  }
}

constexpr auto kF = Fixture::Full;
constexpr auto kB = Fixture::Bare;
constexpr auto kX = Fixture::Binary;

// All text operators except regex ignore case. A value of the wrong kind makes a positive operator
// false and a negative one true, so notEquals with a number holds. An unknown operator is false.
// The emptiness operators ignore their value.
TEST(FilterEvaluatorTest, TextFamily) {
  // A missing field differs from a non-matching one. On the bare record notContains "x" on the
  // response cookies is false, because there is no response to test, while isEmpty is true there.
  run({
      {F::Url, "equals", S("https://api.example.com/v1/items?page=2&q=caf%c3%a9"), kF, true},
      {F::Url, "equals", S("https://api.example.com"), kF, false},
      {F::Url, "equals", SL({"x"}), kF, false},
      {F::Url, "notEquals", S("x"), kF, true},
      {F::Url, "notEquals", N(1), kF, true},
      {F::Url, "notEquals", SL({}), kF, true},
      {F::Url, "contains", S("/V1/"), kF, true},
      {F::Url, "contains", N(1), kF, false},
      {F::Url, "notContains", S("/v1/"), kF, false},
      {F::Url, "notContains", B(true), kF, true},
      {F::Url, "startsWith", S("HTTPS://"), kF, true},
      {F::Url, "startsWith", S("http://"), kF, false},
      {F::Url, "endsWith", S("%C3%A9"), kF, true},
      {F::Url, "endsWith", SL({"a"}), kF, false},
      // "in" on text is containment, not equality.
      {F::Url, "in", SL({"nothing", "example"}), kF, true},
      {F::Url, "in", SL({}), kF, false},
      {F::Url, "in", S("ITEMS"), kF, true},
      {F::Url, "in", N(2), kF, false},
      {F::Url, "notIn", SL({"nothing", "example"}), kF, false},
      {F::Url, "notIn", SL({}), kF, true},
      {F::Url, "notIn", N(2), kF, true},
      {F::Url, "regex", S("Items\\?page=\\d"), kF, true},
      {F::Url, "regex", S("items\\?"), kF, false},  // regex sees the text as captured
      {F::Url, "regex", S("("), kF, false},
      {F::Url, "regex", SL({"."}), kF, false},
      {F::Url, "isEmpty", N(0), kF, false},
      {F::Url, "isNotEmpty", B(false), kF, true},
      {F::Url, "like", S("api"), kF, false},
      {F::Url, "Equals", S("x"), kF, false},  // operator names are case-sensitive
      {F::Host, "equals", S("api.example.com"), kF, true},
      {F::Host, "isEmpty", S(""), kB, true},
      {F::Path, "equals", S("/v1/items"), kF, true},
      {F::Path, "equals", S("/"), kB, true},
      {F::Query, "equals", S("page=2&q=caf%c3%a9"), kF, true},
      {F::Query, "isEmpty", S(""), kB, true},
      {F::Client, "equals", S("safari"), kF, true},
      {F::Client, "isEmpty", S(""), kB, true},
      {F::RequestCookies, "equals", S("a=1; b=2"), kF, true},
      {F::RequestCookies, "isEmpty", S(""), kB, true},
      {F::ResponseCookies, "equals", S("s=1; t=2"), kF, true},
      {F::ResponseCookies, "isEmpty", S(""), kB, true},
      {F::ResponseCookies, "notContains", S("x"), kB, false},
      {F::ContentType, "contains", S("json"), kF, true},
      {F::ContentType, "isEmpty", S(""), kB, true},
      {F::SessionId, "equals", S("SESS-1"), kF, true},
      {F::SessionId, "isEmpty", S(""), kB, true},
      {F::ScenarioId, "equals", S("scn-1"), kF, true},
      {F::ScenarioId, "isNotEmpty", S(""), kB, false},
      {F::SimulatorId, "equals", S("sim-udid"), kF, true},
      {F::SimulatorId, "isEmpty", S(""), kB, true},
      {F::AnsweringRuleId, "equals", S("rule-7"), kF, true},
      {F::AnsweringRuleId, "notEquals", S("key-7"), kF, true},
      {F::AnsweringRuleId, "isEmpty", S(""), kB, true},
      {F::AnsweringRuleKey, "equals", S("key-7"), kF, true},
      {F::AnsweringRuleKey, "isEmpty", S(""), kB, true},
  });
}

// É and é are different byte sequences in UTF-8 (C3 89 and C3 A9), so folding only the ASCII
// letters would fail these.
TEST(FilterEvaluatorTest, TextComparisonsFoldFullUnicodeCase) {
  auto d = full();
  d.request.client = "ÉCOLE";
  d.request.headers.emplace_back("X-Ville", "Zürich");
  FilterEvaluator ev;
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::Client, "equals", S("école"))));
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::Client, "startsWith", S("éC"))));
  // Containment again: "OLE" lies inside "ÉCOLE" once both are folded.
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::Client, "in", SL({"xx", "OLE"}))));
  // The match runs across the header name, the colon and space, and the start of the value, with
  // folding on both sides.
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::RequestHeader, "contains", S("ville: ZÜR"))));
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::RequestHeader, "endsWith", S("ÜRICH"))));
}

// Text operators need a body that is present and valid UTF-8; failing either, even a negative
// operator is false. The emptiness operators look at the bytes instead, so the undecodable
// three-byte body counts as not empty.
TEST(FilterEvaluatorTest, Bodies) {
  run({
      {F::RequestBody, "contains", S("WORLD"), kF, true},
      {F::RequestBody, "equals", S("hello world!"), kF, true},
      {F::RequestBody, "regex", S("^hello W"), kF, true},
      {F::RequestBody, "isNotEmpty", S(""), kF, true},
      {F::RequestBody, "isEmpty", S(""), kB, true},
      {F::RequestBody, "notContains", S("x"), kB, false},  // no body: false, negatives included
      {F::RequestBody, "notContains", S("x"), kX, false},  // not UTF-8
      {F::RequestBody, "isNotEmpty", S(""), kX, true},
      {F::ResponseBody, "contains", S("\"ok\""), kF, true},
      {F::ResponseBody, "isEmpty", S(""), kX, true},  // present with no bytes
      {F::ResponseBody, "isEmpty", S(""), kB, true},
      {F::ResponseBody, "notEquals", S("x"), kB, false},
  });
}

// Methods and protocols are compared as whole words, ignoring case but not surrounding blanks.
// Containment operators do not apply and are false. A single text given to "in" acts as a list of
// one, and the bare record's protocol reads as HTTP/1.1.
TEST(FilterEvaluatorTest, EnumeratedFamily) {
  run({
      {F::Method, "equals", S("get"), kF, true},
      {F::Method, "equals", S("GET "), kF, false},  // not trimmed
      {F::Method, "notEquals", S("post"), kF, true},
      {F::Method, "notEquals", N(1), kF, true},
      {F::Method, "in", SL({"get", "post"}), kF, true},
      {F::Method, "in", SL({"ge"}), kF, false},  // equality, not containment
      {F::Method, "in", SL({}), kF, false},
      {F::Method, "in", S("GET"), kF, true},
      {F::Method, "notIn", SL({"put"}), kF, true},
      {F::Method, "notIn", SL({}), kF, true},
      {F::Method, "notIn", B(true), kF, true},
      {F::Method, "contains", S("g"), kF, false},
      {F::Method, "equals", S("POST"), kB, true},
      {F::Protocol, "equals", S("http/2"), kF, true},
      {F::Protocol, "equals", S("http/1.1"), kB, true},
  });
}

// One matching header is enough for the positive operators. Contains looks at the joined "name:
// value", while equals, startsWith, endsWith and regex test the name and the value apart; that is
// why "trace: abc" is contained but "x-trace: abc-123" equals nothing.
TEST(FilterEvaluatorTest, HeadersFamily) {
  // Unlike the text family, notContains with a number is false here, and notEquals and "in" are
  // not supported. No headers on a request satisfies notContains, but a missing response does not.
  run({
      {F::RequestHeader, "equals", S("x-trace"), kF, true},
      {F::RequestHeader, "equals", S("abc-123"), kF, true},
      {F::RequestHeader, "equals", S("x-trace: abc-123"), kF, false},
      {F::RequestHeader, "contains", S("trace: abc"), kF, true},  // spans name, colon and value
      {F::RequestHeader, "contains", S("RACE"), kF, true},
      {F::RequestHeader, "contains", S(" abc"), kF, true},  // the space after the colon
      {F::RequestHeader, "contains", S("e: a"), kF, true},
      {F::RequestHeader, "contains", S("Ä"), kF, false},
      {F::RequestHeader, "contains", N(1), kF, false},
      {F::RequestHeader, "notContains", S("trace: abc"), kF, false},
      {F::RequestHeader, "notContains", S("zzz"), kF, true},
      {F::RequestHeader, "notContains", S("zzz"), kB, true},
      {F::RequestHeader, "notContains", N(1), kF, false},
      {F::RequestHeader, "startsWith", S("x-"), kF, true},
      {F::RequestHeader, "startsWith", S("abc"), kF, true},
      {F::RequestHeader, "endsWith", S("-123"), kF, true},
      {F::RequestHeader, "endsWith", S("host:"), kF, false},
      {F::RequestHeader, "regex", S("^X-T"), kF, true},
      {F::RequestHeader, "regex", S("^x-t"), kF, false},
      {F::RequestHeader, "isEmpty", N(0), kB, true},
      {F::RequestHeader, "isNotEmpty", N(0), kF, true},
      {F::RequestHeader, "notEquals", S("zzz"), kF, false},
      {F::RequestHeader, "in", SL({"host"}), kF, false},
      {F::ResponseHeader, "equals", S("content-type"), kF, true},
      {F::ResponseHeader, "isEmpty", S(""), kB, true},
      {F::ResponseHeader, "notContains", S("x"), kB, false},
  });
}

// The request body has 12 bytes. Values go through the same reading as as_number, so " 12 " and
// "1.2e1" both equal 12. A value that is no number satisfies notEquals and fails the other
// comparisons.
TEST(FilterEvaluatorTest, NumberFamily) {
  // Between includes both ends: 12 lies in 12 to 20 and in 10 to 12. A string range is refused
  // although a list of numeric texts is taken. With no response there is no duration, so even
  // "less than 100" is false.
  run({
      {F::RequestSize, "equals", N(12), kF, true},
      {F::RequestSize, "equals", S(" 12 "), kF, true},
      {F::RequestSize, "equals", S("12abc"), kF, false},
      {F::RequestSize, "equals", S("1.2e1"), kF, true},
      {F::RequestSize, "notEquals", S("inf"), kF, true},
      {F::RequestSize, "notEquals", N(12), kF, false},
      {F::RequestSize, "notEquals", SL({}), kF, true},
      {F::RequestSize, "lessThan", N(13), kF, true},
      {F::RequestSize, "lessThan", N(12), kF, false},
      {F::RequestSize, "lessThanOrEqual", N(12), kF, true},
      {F::RequestSize, "greaterThan", S("11.5"), kF, true},
      {F::RequestSize, "greaterThanOrEqual", N(12.5), kF, false},
      {F::RequestSize, "greaterThan", B(true), kF, false},
      {F::RequestSize, "between", NL({12, 20}), kF, true},
      {F::RequestSize, "between", NL({13, 20, 0}), kF, false},
      {F::RequestSize, "between", SL({"1", " 12 "}), kF, true},
      {F::RequestSize, "between", SL({"1", "x"}), kF, false},
      {F::RequestSize, "between", NL({12}), kF, false},
      {F::RequestSize, "between", {FilterValue::NumberRange{10, 12}}, kF, true},
      {F::RequestSize, "between", {FilterValue::StringRange{"10", "12"}}, kF, false},
      {F::RequestSize, "isEmpty", S(""), kB, true},
      {F::RequestSize, "isNotEmpty", S(""), kF, true},
      {F::RequestSize, "contains", S("1"), kF, false},
      {F::ResponseSize, "equals", N(11), kF, true},
      {F::ResponseSize, "isEmpty", S(""), kB, true},
      {F::Duration, "equals", N(1234), kF, true},  // 1234.9 ms rounds toward zero
      {F::Duration, "lessThan", N(100), kB, false},
      {F::Duration, "isEmpty", N(0), kB, true},
  });
}

// The body is gone, so the only size left is the recorded 5000, which exceeds 4096.
TEST(FilterEvaluatorTest, ResponseSizePrefersTheRecordedSize) {
  auto d = full();
  d.response->body.reset();
  d.response_body_size = 5000;
  FilterEvaluator ev;
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::ResponseSize, "greaterThan", N(4096))));
}

// A status given as text is either the exact digits or a class such as "4xx" with lower-case x.
// "xx" with nothing in front matches too, while " 404" fails because the text is not trimmed. A
// number loses its fraction, so 404.9 matches 404, and 70000 matches nothing.
TEST(FilterEvaluatorTest, StatusFamily) {
  // Lists go with "in" and "notIn", single values with "equals" and "notEquals"; the wrong kind
  // makes the positive form false and the negative one true. The comparison operators do read text
  // as a number, so lessThan "500" holds. Without a response even notEquals 200 is false.
  run({
      {F::StatusCode, "equals", S("404"), kF, true},
      {F::StatusCode, "equals", S("4xx"), kF, true},
      {F::StatusCode, "equals", S("4XX"), kF, false},
      {F::StatusCode, "equals", S("xx"), kF, true},
      {F::StatusCode, "equals", S("x"), kF, false},
      {F::StatusCode, "equals", S(" 404"), kF, false},
      {F::StatusCode, "equals", N(404.9), kF, true},
      {F::StatusCode, "equals", N(70000), kF, false},
      {F::StatusCode, "equals", SL({"404"}), kF, false},
      {F::StatusCode, "notEquals", S("5xx"), kF, true},
      {F::StatusCode, "notEquals", SL({"404"}), kF, true},
      {F::StatusCode, "notEquals", B(true), kF, true},
      {F::StatusCode, "notEquals", N(404), kF, false},
      {F::StatusCode, "in", SL({"2xx", "4xx"}), kF, true},
      {F::StatusCode, "in", SL({}), kF, false},
      {F::StatusCode, "in", N(404), kF, false},
      {F::StatusCode, "notIn", SL({"2xx", "4xx"}), kF, false},
      {F::StatusCode, "notIn", SL({}), kF, true},
      {F::StatusCode, "notIn", N(404), kF, true},
      {F::StatusCode, "between", NL({400, 499}), kF, true},
      {F::StatusCode, "lessThan", S("500"), kF, true},
      {F::StatusCode, "greaterThanOrEqual", N(404), kF, true},
      {F::StatusCode, "isNotEmpty", S(""), kF, false},
      {F::StatusCode, "isEmpty", S(""), kF, false},
      {F::StatusCode, "isEmpty", S(""), kB, true},
      {F::StatusCode, "notEquals", N(200), kB, false},
  });
}

// Equality allows less than one second of difference: 12:00:01.249 is 999 ms from the request and
// matches, 12:00:01.250 is 1000 ms away and does not. After and before are strict, while between
// includes its upper end.
TEST(FilterEvaluatorTest, TimestampFamily) {
  // Between reads the first two texts only, so junk in third place is harmless and in second place
  // makes the rule false. Numbers are not taken as instants, and notEquals is not supported for
  // times.
  run({
      {F::Timestamp, "equals", S("2024-03-01T12:00:01.249Z"), kF, true},  // 999 ms away
      {F::Timestamp, "equals", S("2024-03-01T12:00:01.250Z"), kF, false},
      {F::Timestamp, "equals", S(" 2024-03-01T13:00:00.250+01:00 "), kF, true},
      {F::Timestamp, "after", S("2024-03-01T12:00:00.249Z"), kF, true},
      {F::Timestamp, "after", S("2024-03-01T12:00:00.250Z"), kF, false},
      {F::Timestamp, "before", S("2024-03-01T12:00:00.251Z"), kF, true},
      {F::Timestamp, "between", SL({"2024-03-01T00:00:00Z", "2024-03-01T12:00:00.250Z", "junk"}), kF, true},
      {F::Timestamp, "between", SL({"2024-03-01T00:00:00Z", "junk"}), kF, false},
      {F::Timestamp, "between", NL({0, 2e12}), kF, false},
      {F::Timestamp, "after", S("yesterday"), kF, false},
      {F::Timestamp, "after", N(0), kF, false},
      {F::Timestamp, "notEquals", S("2020-01-01T00:00:00Z"), kF, false},
  });
}

// For flags, a value that is neither true nor false makes equals false and notEquals true. For
// tools, equals asks whether the record used the named tool among possibly several, and notEquals
// whether it used none by that name.
TEST(FilterEvaluatorTest, FlagsAndTools) {
  // Tool names are trimmed and folded, so " Map-Local " finds the full record's map-local. A
  // record without tools satisfies notEquals and isEmpty.
  run({
      {F::AnsweredByOrigin, "equals", S(" TRUE "), kF, true},
      {F::AnsweredByOrigin, "equals", B(false), kB, true},
      {F::AnsweredByOrigin, "equals", S("yes"), kF, false},
      {F::AnsweredByOrigin, "notEquals", S("yes"), kF, true},
      {F::AnsweredByOrigin, "notEquals", B(true), kF, false},
      {F::AnsweredByOrigin, "in", SL({"true"}), kF, false},
      {F::CorvaneInternal, "equals", B(true), kB, true},
      {F::CorvaneInternal, "equals", S("false"), kF, true},
      {F::ResponseTool, "equals", S(" Map-Local "), kF, true},
      {F::ResponseTool, "equals", SL({"map-local"}), kF, false},
      {F::ResponseTool, "notEquals", S("map-local"), kF, false},
      {F::ResponseTool, "notEquals", S("scripting"), kF, true},
      {F::ResponseTool, "notEquals", N(1), kF, true},
      {F::ResponseTool, "notEquals", S("map-local"), kB, true},
      {F::ResponseTool, "in", SL({"MAP-LOCAL"}), kF, true},
      {F::ResponseTool, "in", SL({"map-local"}), kB, false},
      {F::ResponseTool, "in", N(1), kF, false},
      {F::ResponseTool, "notIn", SL({"scripting", "repeat"}), kF, true},
      {F::ResponseTool, "notIn", S("breakpoint"), kF, false},
      {F::ResponseTool, "notIn", N(1), kF, true},
      {F::ResponseTool, "isEmpty", S(""), kB, true},
      {F::ResponseTool, "isNotEmpty", S(""), kF, true},
      {F::ResponseTool, "contains", S("map"), kF, false},
  });
}

// A rule to place inside a larger group, where one_rule wraps its rule in a group of its own.
QueryRuleOrGroup rule_child(QueryField field, std::string op, FilterValue value, bool muted = false) {
  return {QueryRule{"r", field, std::move(op), std::move(value), muted}};
}

// A group with nothing left to test is true, and negation does not turn that round: "only muted
// rules with not" stays true. Negation applies only once some child has been evaluated.
TEST(FilterEvaluatorTest, Groups) {
  const auto d = full();
  // The record's method is GET, so this child is true and the next one false.
  const auto yes = [] { return rule_child(F::Method, "equals", S("GET")); };
  const auto no = [] { return rule_child(F::Method, "equals", S("PUT")); };
  // Argument order matters when reading the rows: the first flag negates the group, the second
  // mutes it.
  const auto group = [](Combinator c, std::vector<QueryRuleOrGroup> rules, bool negated = false,
                        bool muted = false) {
    return QueryRuleGroup{"g", c, std::move(rules), negated, muted};
  };
  // An empty child group counts as true inside its parent, so "or" over a false rule and an empty
  // group is true. A muted child group is skipped, so its false rule cannot spoil an "and".
  const auto nested = [](QueryRuleGroup g) { return QueryRuleOrGroup{std::move(g)}; };
  struct GroupCase {
    const char* name;
    QueryRuleGroup query;
    bool want;
  } cases[] = {
      {"empty", group(Combinator::And, {}), true},
      {"empty with not", group(Combinator::Or, {}, true), true},
      {"only muted rules with not",
       group(Combinator::And, {rule_child(F::Method, "equals", S("PUT"), true)}, true), true},
      {"muted group", group(Combinator::And, {no()}, false, true), true},
      {"and", group(Combinator::And, {yes(), no()}), false},
      {"and all", group(Combinator::And, {yes(), yes()}), true},
      {"or", group(Combinator::Or, {no(), yes()}), true},
      {"or none", group(Combinator::Or, {no(), no()}), false},
      {"not", group(Combinator::Or, {no()}, true), true},
      {"muted rule skipped", group(Combinator::And, {yes(), rule_child(F::Method, "equals", S("PUT"), true)}),
       true},
      {"or with an empty group", group(Combinator::Or, {no(), nested(group(Combinator::And, {}))}), true},
      {"muted child group skipped",
       group(Combinator::And, {yes(), nested(group(Combinator::And, {no()}, false, true))}), true},
      {"nested not", group(Combinator::And, {yes(), nested(group(Combinator::And, {no()}, true))}), true},
  };
  for (const auto& c : cases) {
    FilterEvaluator ev;
    EXPECT_EQ(ev.evaluate_group(d, c.query), c.want) << c.name;
  }
}

TEST(FilterEvaluatorTest, FilterRequestsKeepsOrderAndSkipsQueriesThatTestNothing) {
  base::ManualClock clock;
  // Time comes from a manual clock that is not advanced, which makes the reported duration exactly
  // 0.
  FilterEvaluator ev(clock);
  auto a = full();
  auto b = bare();
  auto c = full();
  c.request.id = "3";
  // The ids run 3, 2, 1, so a result sorted by id would be noticed.
  const models::RequestDetails* list[] = {&c, &b, &a};
  auto gets = ev.filter_requests(list, one_rule(F::Method, "equals", S("get")));
  EXPECT_EQ(gets.matching_ids, (std::vector<std::string>{"3", "1"}));
  EXPECT_EQ(gets.total_count, 3u);
  EXPECT_EQ(gets.filter_time_ms, 0u);
  auto muted = one_rule(F::Method, "equals", S("nothing"));
  // Muting the whole query leaves nothing to test, so all three records come back, although no
  // method equals "nothing".
  muted.muted = true;
  EXPECT_EQ(ev.filter_requests(list, muted).matching_ids, (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(models::json_form::write_compact(gets),
            R"({"matchingIds":["3","1"],"totalCount":3,"filterTimeMs":0})");
}

// The refused pattern yields false on the first call and on the repeats, without an exception.
TEST(FilterEvaluatorTest, RefusedPatternIsRememberedAndNeverMatches) {
  FilterEvaluator ev;
  // The text equals the pattern, so falling back to a literal search would give true here.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ev.match_regex("(", "("));
  // The pattern may match anywhere in the text unless it is anchored, as the next line shows.
  EXPECT_TRUE(ev.match_regex("abc", "b"));
  EXPECT_FALSE(ev.match_regex("abc", "^b"));
}

// The language's Unicode escapes mean the character they name, as the request list's JavaScript
// reads them; an escaped backslash before a u stays a backslash.
TEST(FilterEvaluatorTest, UnicodeEscapesNameTheirCharacter) {
  struct Case {
    std::string_view text;
    std::string_view pattern;
    bool matches;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\\u00e9$", true},
      {"CAF\xC3\x89", "^[\\u0041-\\u005A]+\\u00C9", true},
      {"smile \xF0\x9F\x98\x80", "\\uD83D\\uDE00", true},  // a surrogate pair is one character
      {"smile \xF0\x9F\x98\x80", "\\u{1F600}", true},
      {"smile \xF0\x9F\x98\x80", "\\U0001F600", true},
      {"A", "\\u0041", true},
      {"A", "\\\\u0041", false},  // a backslash, then the letters u0041
      {"\\u0041", "\\\\u0041", true},
      {"u0041", "\\u004", false},  // three digits are no escape: refused, never matches
  };
  // One evaluator serves the table, and some patterns occur twice with different texts, so a
  // pattern kept from one row must not bring that row's answer along.
  FilterEvaluator ev;
  for (const auto& c : cases) EXPECT_EQ(ev.match_regex(c.text, c.pattern), c.matches) << c.pattern;
  // Shows the rewriting itself. Escapes are replaced inside a bracketed class too. The pair D83D,
  // DE00 joins into 1F600, since 0x10000 + 0x3D * 0x400 + 0x200 is that number. The last D83D has
  // no partner and is written out as it is.
  EXPECT_EQ(regex::to_re2_syntax("[\\u00e9\\\\u1]\\uD83D\\uDE00\\uD83Dx"),
            "[\\x{E9}\\\\u1]\\x{1F600}\\x{D83D}x");
}

// JavaScript's named group (?<name>...) is taken as RE2's (?P<name>...); what only looks like one
// (escaped, in a bracketed class, quoted) stays literal, and the lookbehinds keep RE2's refusal.
TEST(FilterEvaluatorTest, NamedGroupsInJavaScriptForm) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    // Rows with a refusal also expect false: a pattern that does not compile matches nothing.
    bool matches;
    std::string_view refusal;  // empty: compiles
  };
  const Case cases[] = {
      {"^(?<id>\\d+)-(?<rest>x)$", "42-x", true, ""},
      {"(?P<id>\\d+)", "7", true, ""},  // RE2's own form stays the evaluator's
      {"[]](?<n>a)", "]a", true, ""},   // the first ] is a literal, so the group is outside
      {"\\(?<n>", "(<n>", true, ""},    // an escaped (, an optional one: no group
      {"\\(?<n>", "<n>", true, ""},
      {"[(?<]+$", "<?(", true, ""},
      {"^[[:alpha:](?<n>]+$", "ab(?<n>", true, ""},  // the POSIX class's ] does not end the bracket
      {"\\Q(?<n>\\E", "(?<n>", true, ""},            // quoted text is literal
      {"\\Q\\u0041\\E", "\\u0041", true, ""},
      {"\\Q\\u0041\\E", "A", false, ""},
      {"(?<=a)b", "ab", false, "invalid perl operator: (?<"},
      {"(?<!a)b", "cb", false, "invalid perl operator: (?<"},
      {"(?<n-1>a)", "n-1", false, "invalid named capture group: (?<n-1>"},  // named as written
      {"(?P<n-1>a)", "n-1", false, "invalid named capture group: (?P<n-1>"},
  };
  FilterEvaluator ev;
  for (const auto& c : cases) {
    const auto compiled = regex::compile(c.pattern);
    // The original pattern is passed along so that the message can quote the group as written,
    // "(?<n-1>", and not in the rewritten form with the P.
    EXPECT_EQ(compiled->ok() ? "" : regex::error_text(*compiled, c.pattern), c.refusal) << c.pattern;
    EXPECT_EQ(ev.match_regex(c.text, c.pattern), c.matches) << c.pattern;
  }
  // The check made when a query is taken and the evaluator must agree on the syntax, or a query
  // could be refused that would have worked.
  const auto query = one_rule(F::Url, "regex", S("(?<id>\\d+)"));
  EXPECT_TRUE(check_regex_patterns(query)) << "a query naming its group is taken where queries are";
}

// Where a query is taken, a pattern the engine refuses is refused in the engine's words, at any
// depth and muted or not; other operators and non-text values are not patterns.
TEST(FilterEvaluatorTest, CheckRegexPatternsRefusesWithTheEnginesText) {
  struct Case {
    QueryRuleGroup query;
    std::string refusal;  // empty: accepted
  };
  // Takes the inner query by value, so muting it changes a copy. It becomes the second child,
  // after a valid rule, which shows that the check does not stop at the first.
  auto nested = [](QueryRuleGroup inner, bool muted) {
    inner.muted = muted;
    return QueryRuleGroup{"outer",
                          Combinator::Or,
                          {{one_rule(F::Method, "equals", S("GET"))}, {std::move(inner)}},
                          false,
                          false};
  };
  auto muted_rule = one_rule(F::Url, "regex", S("[a-"));
  // Here the rule itself is muted, and the last row mutes its group as well. The pattern is still
  // refused, since either could be unmuted later.
  std::get<QueryRule>(muted_rule.rules[0].value).muted = true;
  // Only a regex operator with a text value is checked: "(" is accepted under contains and inside
  // a list, where it is not used as a pattern. The refusal names the condition by its rule id,
  // "r", followed by the engine's own message.
  const Case cases[] = {
      {one_rule(F::Url, "regex", S("Items\\?page=\\d")), ""},
      {one_rule(F::Url, "regex", S("")), ""},
      {one_rule(F::Url, "contains", S("(")), ""},
      {one_rule(F::Url, "regex", SL({"("})), ""},
      {one_rule(F::Url, "regex", S("(")), "Condition 'r': invalid regular expression: missing ): ("},
      {one_rule(F::RequestHeader, "regex", S("a{2,1}")),
       "Condition 'r': invalid regular expression: invalid repetition size: {2,1}"},
      {nested(one_rule(F::Host, "regex", S("x**")), false),
       "Condition 'r': invalid regular expression: bad repetition operator: **"},
      {nested(muted_rule, true), "Condition 'r': invalid regular expression: missing ]: [a-"},
  };
  for (const auto& c : cases) {
    const auto checked = check_regex_patterns(c.query);
    // The error is read only when the check failed; an accepted query compares as an empty text.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal)
        << models::json_form::write_compact(c.query);
  }
}

// Header names match in any case and the values are joined with "; " in header order. Nothing is
// taken apart, so attributes such as Path=/ stay in the text.
TEST(FilterEvaluatorTest, ExtractCookiesJoinsEveryMatchingHeader) {
  EXPECT_EQ(extract_cookies({{"Set-Cookie", "a=1; Path=/"}, {"X", "y"}, {"SET-COOKIE", "b=2"}}, "set-cookie"),
            "a=1; Path=/; b=2");
  EXPECT_EQ(extract_cookies({}, "cookie"), "");
}

// Marks what it shows and counts what it is asked, so a test sees which texts a query reads.
struct MarkingTexts final : ShownTexts {
  // Mutable because the overridden methods are const and still have to count their calls.
  mutable int urls = 0, headers = 0, bodies = 0;
  bool withhold_bodies = false;
  std::string url(std::string_view url) const override {
    ++urls;
    return std::string(url) + "&shown=1";
  }
  std::string header_value(std::string_view, std::string_view value) const override {
    ++headers;
    return "<" + std::string(value) + ">";
  }
  // Counts the request even when it withholds the body. No value means the body may not be shown,
  // which differs from a body that is empty.
  std::optional<std::string> body(std::string_view body, std::optional<std::string_view>) const override {
    ++bodies;
    if (withhold_bodies) return std::nullopt;
    return "shown " + std::string(body);
  }
};

TEST(FilterEvaluatorTest, ShownTextsAreTestedInPlaceOfTheCapturedOnesAndOnlyWhenARuleReadsThem) {
  MarkingTexts shown;
  // The evaluator is given a pointer to the marking object, which is declared first and so
  // outlives it.
  FilterEvaluator ev(base::real_clock(), &shown);
  const auto d = full();
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::Method, "equals", S("get"))));
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::StatusCode, "equals", N(404))));
  // Rules on the method and the status read no shown text, so none may be produced for them.
  EXPECT_EQ(shown.urls + shown.headers + shown.bodies, 0);

  // The second rule reads the query, which is cut from the shown URL, so both rules need the same
  // text and both see the added "&shown=1".
  const QueryRuleGroup url_twice{"g",
                                 Combinator::And,
                                 {{QueryRule{"a", F::Url, "contains", S("&shown=1"), false}},
                                  {QueryRule{"b", F::Query, "endsWith", S("shown=1"), false}}},
                                 false,
                                 false};
  EXPECT_TRUE(ev.evaluate_group(d, url_twice));
  EXPECT_EQ(shown.urls, 1);  // one redaction for the record, whichever rules read it
  // The copy keeps the request id "1" and changes only the URL. Reusing a shown text by id alone
  // would give the wrong text, and the count below would stay at 1.
  auto other = d;
  other.request.url = "https://other.test/?x=1";
  EXPECT_TRUE(ev.evaluate_group(other, url_twice));
  EXPECT_EQ(shown.urls, 2);

  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::RequestHeader, "equals", S("<abc-123>"))));
  // The captured value must no longer match once a shown one stands in its place, or a rule could
  // reveal what is hidden.
  EXPECT_FALSE(ev.evaluate_group(d, one_rule(F::RequestHeader, "equals", S("abc-123"))));
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::RequestHeader, "regex", S("^<Abc"))));
  // The cookie headers are marked one by one before they are joined, so the marks surround each
  // value and not the whole text.
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::RequestCookies, "equals", S("<a=1>; <b=2>"))));
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::ResponseCookies, "contains", S("<t=2>"))));
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::ContentType, "equals", S("<application/json>"))));
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::RequestBody, "startsWith", S("shown hello"))));
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::ResponseBody, "contains", S("shown {"))));

  // A withheld body offers nothing to match, though the agent still sees that there is one.
  shown.withhold_bodies = true;
  EXPECT_FALSE(ev.evaluate_group(d, one_rule(F::RequestBody, "contains", S("hello"))));
  // An empty pattern matches any text, even an empty one, so false here means that there was no
  // text to test.
  EXPECT_FALSE(ev.evaluate_group(d, one_rule(F::RequestBody, "regex", S(""))));
  // Emptiness is judged on the captured body, not on the withheld text.
  EXPECT_TRUE(ev.evaluate_group(d, one_rule(F::RequestBody, "isNotEmpty", S(""))));
}

}  // namespace
}  // namespace corvane::filter::evaluator
