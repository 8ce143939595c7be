// Reading rules from text and values: presence, types and ranges of common fields, positional
// forms, valid UTF-8, lists that fail as a whole, and written records that read back equal.
#include <gtest/gtest.h>

#include <string>

#include "models/bundle_rules.h"
#include "models/json_text_read.h"
#include "models/rule_readers.h"

namespace corvane::models {
namespace {

using json = nlohmann::json;
using json_form::from_json_text;
using json_form::from_value_tree;

// "ok" or the error text, so that a table row states both outcomes the same way.
template <class T>
std::string text_outcome(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? "ok" : r.error();
}
template <class T>
std::string value_outcome(std::string_view text) {
  // The parse throws on malformed text instead of returning an error, so callers check the text
  // with json::accept first.
  auto r = from_value_tree<T>(json::parse(text));
  return r ? "ok" : r.error();
}

// These are 37 characters, so with the opening brace a case's own text starts at column 39.
// Changing this head shifts the expected columns in every case built on it.
constexpr std::string_view kBreakpointHead = R"("id":"b1","name":"n","urlPattern":"*")";

// One input with its two expected outcomes. The value outcome is spelled out where reading a
// parsed tree differs from reading text, for instance because the parser has already dropped a
// repeated key.
struct Case {
  std::string in;
  std::string text;   // outcome from JSON text
  std::string value;  // outcome from the parsed value; empty: same as text without its position
};

std::string without_position(const std::string& message) {
  // Searches from the end, so the same words inside quoted input earlier in the message are kept.
  // A message without a position, such as "ok", comes back unchanged.
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<T>(c.in), c.text) << c.in;
    // Errors from a parsed tree have no position, so the expected text is cut down before it is
    // compared.
    const std::string value = c.value.empty() ? without_position(c.text) : c.value;
    // Some inputs are not valid JSON at all, such as an array with a trailing comma. They have a
    // text outcome only, since parsing them into a tree would throw.
    if (json::accept(c.in)) {
      EXPECT_EQ(value_outcome<T>(c.in), value) << c.in;
    }
  }
}

TEST(RuleReaders, CommonFieldsPresenceTypesAndRanges) {
  const std::string h(kBreakpointHead);
  // Builds a complete rule with room for extra fields. Its fixed part is 95 characters long, which
  // gives the columns below: adding ,"tags":null takes 12 more, so the error is at column 107, the
  // last character of the offending value.
  const auto obj = [&](std::string rest) {
    return "{" + h + R"(,"breakRequest":true,"breakResponse":false,"enabled":true)" + rest + "}";
  };
  // Method, priority and external key accept null, but tags and timestamps must be left out if
  // they have no value. Priority accepts both ends of the 32-bit range and fails one above it. 5.0
  // and 1e2 are refused although they are whole numbers. Field names are case-sensitive: Enabled
  // is skipped as unknown, so enabled is then missing, reported at the closing brace.
  check_cases<BreakpointRule>({
      {obj(""), "ok", ""},
      {obj(R"(,"method":null,"priority":null,"externalKey":null)"), "ok", ""},
      {obj(R"(,"tags":null)"), "invalid type: unit value, expected a map at line 1 column 107", ""},
      {obj(R"(,"createdAt":null)"),
       "invalid type: unit value, expected an RFC 3339 formatted date and time string at line 1 column 112",
       ""},
      {obj(R"(,"updatedAt":5)"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 109",
       ""},
      {obj(R"(,"priority":2147483647)"), "ok", ""},
      {obj(R"(,"priority":-2147483648)"), "ok", ""},
      {obj(R"(,"priority":2147483648)"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 117", ""},
      {obj(R"(,"priority":5.0)"), "invalid type: floating point `5.0`, expected i32 at line 1 column 110",
       ""},
      {obj(R"(,"priority":1e2)"), "invalid type: floating point `100.0`, expected i32 at line 1 column 110",
       ""},
      {obj(R"(,"tags":{"a":1})"), "invalid type: integer `1`, expected a string at line 1 column 109", ""},
      {obj(R"(,"createdAt":"2024-05-01T12:00:00")"), "premature end of input at line 1 column 129", ""},
      {obj(R"(,"createdAt":"2024-05-01T12:00:00Z x")"), "trailing input at line 1 column 132", ""},
      {obj(R"(,"Unknown":[{"deep":[null]}],"x":null)"), "ok", ""},
      {"{" + h + R"(,"breakRequest":true,"breakResponse":true,"Enabled":true})",
       "missing field `enabled` at line 1 column 95", ""},
      {R"({"other":1})", "missing field `id` at line 1 column 11", ""},
      {"{" + h + R"(,"breakResponse":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 56", ""},
      {"{" + h + R"(,"breakResponse":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 61", ""},
      {"{" + h + R"(,"enabled":null})", "invalid type: unit value, expected a boolean at line 1 column 53",
       ""},
      {"{" + h + R"(,"enabled":true})", "missing field `breakRequest` at line 1 column 54", ""},
      // Text refuses a repeated key even with an equal value; a parsed object keeps one and reads.
      {obj(R"(,"name":"n")"), "duplicate field `name` at line 1 column 102", "ok"},
      {"\"rule\"", "invalid type: string \"rule\", expected struct BreakpointRule at line 1 column 6", ""},
      {"7", "invalid type: integer `7`, expected struct BreakpointRule at line 1 column 1", ""},
  });
}

// As check_cases, with the text outcome compared without its position.
template <class T>
void check_messages(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(without_position(text_outcome<T>(c.in)), c.text) << c.in;
    // The expected text is already without a position here, so it serves for both readers unless a
    // row gives its own value outcome.
    const std::string value = c.value.empty() ? c.text : c.value;
    if (json::accept(c.in)) {
      EXPECT_EQ(value_outcome<T>(c.in), value) << c.in;
    }
  }
}

TEST(RuleReaders, PartsOfRulesInTheirObjectAndPositionalForms) {
  // The optional second element may be left off an array, but the id may not. Text reading stops
  // at a third element with "trailing characters", while the tree reader knows the array's size
  // and reports length 3.
  check_messages<AnsweringRule>({
      {R"({"id":"r"})", "ok", ""},
      {R"({"id":"r","externalKey":null,"name":"skipped"})", "ok", ""},
      {R"({"externalKey":"k"})", "missing field `id`", ""},
      {R"({"id":null})", "invalid type: unit value, expected a string", ""},
      {R"(["r"])", "ok", ""},
      {R"(["r","k"])", "ok", ""},
      {R"([])", "invalid length 0, expected struct AnsweringRule with 2 elements", ""},
      {R"(["r","k","x"])", "trailing characters", "invalid length 3, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct AnsweringRule", ""},
  });
  // Both fields are required, and with neither given the first one is named. The repeated name
  // fails in text; the parsed tree holds just the later one and reads.
  check_messages<MapLocalHeader>({
      {R"({"name":"a","value":"","x":{}})", "ok", ""},
      {R"({"value":"b"})", "missing field `name`", ""},
      {R"({})", "missing field `name`", ""},
      {R"({"name":"a","value":1})", "invalid type: integer `1`, expected a string", ""},
      {R"({"name":"a","name":"b","value":"c"})", "duplicate field `name`", "ok"},
      {R"(["a","b"])", "ok", ""},
      {R"(["a"])", "invalid length 1, expected struct MapLocalHeader with 2 elements", ""},
      {R"(["a","b","c"])", "trailing characters", "invalid length 3, expected fewer elements in array"},
      {R"("a: b")", "invalid type: string \"a: b\", expected struct MapLocalHeader", ""},
  });
  // Op and value may be left out but not set to null. For an op that is neither a string nor a
  // usable object, text reading fails at the character where a value should start, while the tree
  // reader can name what it found, which is why those rows state both outcomes.
  check_messages<MapLocalCondition>({
      {R"({"name":""})", "ok", ""},
      {R"({"name":"a","Value":"x"})", "ok", ""},
      {R"({"name":"a","value":null})", "invalid type: unit value, expected a string", ""},
      {R"({"name":"a","value":5})", "invalid type: integer `5`, expected a string", ""},
      {R"({"name":"a","op":null})", "expected value", "invalid type: unit value, expected string or map"},
      {R"({"name":"a","op":1})", "expected value", "invalid type: integer `1`, expected string or map"},
      {R"({"name":"a","op":{}})", "expected value", "invalid value: map, expected map with a single key"},
      {R"({"name":"a","op":{"absent":null}})", "ok", ""},
      {R"({"name":"a","op":"Equals"})",
       "unknown variant `Equals`, expected one of `equals`, `exists`, `absent`", ""},
      {R"(["a","exists"])", "ok", ""},
      {R"([])", "invalid length 0, expected struct MapLocalCondition with 3 elements", ""},
      {R"(["a","exists","","x"])", "trailing characters",
       "invalid length 4, expected fewer elements in array"},
      {R"(null)", "invalid type: unit value, expected struct MapLocalCondition", ""},
  });
  // Here value is any JSON, so an explicit null is accepted, unlike the value of
  // MapLocalCondition, which must be a string.
  check_messages<MapLocalJsonPathCondition>({
      {R"({"path":"a","value":null})", "ok", ""},
      {R"({"path":"a","value":[1,{"b":true}]})", "ok", ""},
      {R"({"op":"exists"})", "missing field `path`", ""},
      {R"(["a"])", "ok", ""},
      {R"([])", "invalid length 0, expected struct MapLocalJsonPathCondition with 3 elements", ""},
  });
  // All four parts have defaults, so an empty object and an empty array both read. The misspelled
  // query_params is skipped as unknown, and its contents are not checked. In the headers list the
  // first entry is valid, yet the second one's missing name fails the whole match.
  check_messages<MapLocalMatch>({
      {R"({})", "ok", ""},
      {R"([])", "ok", ""},
      {R"([[],[],"x"])", "ok", ""},
      {R"([[],[],null,[],1])", "trailing characters", "invalid length 5, expected fewer elements in array"},
      {R"({"queryParams":null})", "invalid type: unit value, expected a sequence", ""},
      {R"({"headers":{}})", "invalid type: map, expected a sequence", ""},
      {R"({"headers":[],"headers":[]})", "duplicate field `headers`", "ok"},
      {R"({"query_params":[{"x":1}]})", "ok", ""},
      {R"({"headers":[{"name":"a"},{"op":"exists"}]})", "missing field `name`", ""},
      {R"("x")", "invalid type: string \"x\", expected struct MapLocalMatch", ""},
  });
  // The file content is kept as text while reading, so "%%" passes even though it is not valid
  // base64. The rule inside may use its positional form while the record around it is an object.
  check_messages<ScenarioBundleMapLocalRule>({
      {R"({"rule":["m","n","*","localFile","",null,null,null,[],null,true,null],"fileContentBase64":"%%"})",
       "ok", ""},
      {R"({"rule":null})", "invalid type: unit value, expected struct MapLocalRule", ""},
      {R"([])", "invalid length 0, expected struct ScenarioBundleMapLocalRule with 3 elements", ""},
  });
  // Tagged parts in their positional form: the tag, then the variant's fields.
  check_messages<BlockAction>({
      {R"(["closeConnection"])", "ok", ""},
      {R"(["closeConnection",1])", "invalid length 1, expected 0 elements in sequence", ""},
      {R"(["hang",1500])", "ok", ""},
      {R"(["hang",1,2])", "invalid length 2, expected 1 element in sequence", ""},
      {R"([])", "missing field `type`", ""},
      {R"({"type":"forbidden","holdMs":5000})", "ok", ""},
      {R"("forbidden")", "invalid type: string \"forbidden\", expected internally tagged enum BlockAction",
       ""},
  });
  // Text reads the bundle's lists in document order, a parsed object in the byte order of its keys.
  check_messages<ScenarioBundleRules>({
      {R"({"scripting":[1],"blockList":[2]})", "invalid type: integer `1`, expected struct ScriptRule",
       "invalid type: integer `2`, expected struct BlockRule"},
      {R"({"scripting":[],"scripting":[]})", "duplicate field `scripting`", "ok"},
      {R"({"throttle":[1],"networkConditioning":[["t","n","*",true,null]]})", "ok", ""},
      {R"({"blockList":{}})", "invalid type: map, expected a sequence", ""},
  });
  // The tag decides which fields count: name belongs to application, so with remoteIp it is
  // ignored and ip is still missing.
  check_messages<BlockClientTarget>({
      {R"({"type":"remoteIp","name":"Safari"})", "missing field `ip`", ""},
      {R"({"type":"device"})", "unknown variant `device`, expected `application` or `remoteIp`", ""},
  });
}

TEST(RuleReaders, TextMustBeValidUtf8) {
  // 0xC3 opens a two-byte character, but a quote follows instead of the second byte. 0xFF can't
  // occur in UTF-8 at all.
  EXPECT_EQ(without_position(text_outcome<AnsweringRule>("{\"id\":\"\xC3\"}")), "invalid unicode code point");
  // In skipped values too.
  EXPECT_EQ(without_position(text_outcome<AnsweringRule>("{\"id\":\"r\",\"x\":\"\xFF\"}")),
            "invalid unicode code point");
}

TEST(RuleReaders, CommonFieldsReadTheirValues) {
  // Tags are a map, so a repeated key is allowed and the last value wins: z ends as 3. That
  // differs from repeated field names, which text refuses. Times are converted to UTC, so 12:00 at
  // +02:00 becomes 10:00, and a space separator with a lower-case z is accepted as well.
  auto rule = from_json_text<BreakpointRule>(
      R"({"id":"b","name":"","urlPattern":"*","breakRequest":false,"breakResponse":false,"enabled":false,)"
      R"("method":"","priority":-3,"externalKey":"k","tags":{"z":"1","a":"2","z":"3"},)"
      R"("createdAt":"2024-05-01T12:00:00+02:00","updatedAt":"2024-05-01 12:00:00z"})");
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_EQ(rule->common.method, "");
  EXPECT_EQ(rule->common.priority, -3);
  EXPECT_EQ(rule->common.external_key, "k");
  EXPECT_EQ(rule->common.tags, (std::map<std::string, std::string>{{"a", "2"}, {"z", "3"}}));
  EXPECT_EQ(rule->common.created_at.to_rfc3339(), "2024-05-01T10:00:00Z");
  EXPECT_EQ(rule->common.updated_at.to_rfc3339(), "2024-05-01T12:00:00Z");

  auto bare = from_json_text<BreakpointRule>(
      R"({"id":"b","name":"n","urlPattern":"*","breakRequest":true,"breakResponse":true,"enabled":true})");
  ASSERT_TRUE(bare);
  // Missing times become the default Timestamp rather than an error or the current time, so
  // reading the same text twice gives equal rules.
  EXPECT_EQ(bare->common.created_at, base::Timestamp());
  EXPECT_FALSE(bare->common.method || bare->common.priority || bare->common.external_key);
}

TEST(RuleReaders, PositionalForms) {
  // In an array the method must be given, if only as null, although an object may leave it out. It
  // is the seventh element here, so six elements fail with length 6 and a null in seventh place is
  // enough. The fields after it have defaults. A thirteenth element is too many, and a comma after
  // the twelfth gets its own message.
  check_cases<BreakpointRule>({
      {R"(["b","n","*",true,false,true])",
       "invalid length 6, expected struct BreakpointRule with 12 elements at line 1 column 29", ""},
      {R"(["b","n","*",true,false,true,null])", "ok", ""},
      {R"(["b","n","*",true,false,true,"GET",1,"k",{},"2024-01-01T00:00:00Z","2024-01-02T00:00:00Z"])", "ok",
       ""},
      {R"(["b","n","*",true,false,true,null,null,null,{},"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z",1])",
       "trailing characters at line 1 column 94", "invalid length 13, expected fewer elements in array"},
      {R"(["b","n","*",true,false,true,null,null,null,{},"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z",])",
       "trailing comma at line 1 column 94", ""},
  });
  // The reported length is the index of the first element that can't be defaulted, not the size of
  // the array. With five elements given, the two run flags fall back to their defaults and the
  // method at index 7 fails, hence length 7.
  check_cases<ScriptRule>({
      {R"(["s","n","*","x"])",
       "invalid length 4, expected struct ScriptRule with 13 elements at line 1 column 17", ""},
      {R"(["s","n","*","x",true])",
       "invalid length 7, expected struct ScriptRule with 13 elements at line 1 column 22", ""},
      {R"(["s","n","*","x",true,true,false,null])", "ok", ""},
  });
  // Three elements are given, but indexes 3 to 9 all have defaults, so the first one missed is
  // enabled at index 10.
  check_cases<MapLocalRule>({
      {R"(["m","n","*"])",
       "invalid length 10, expected struct MapLocalRule with 17 elements at line 1 column 13", ""},
      {R"(["m","n","*","inline","",null,"hi",201,[],null,true,null])", "ok", ""},
  });
  // The method sits at index 4, ahead of the delays, so a delay can be given only after a value or
  // null for the method. Delays are unsigned, so -5 is the right type but out of range.
  check_cases<ThrottleRule>({
      {R"(["t","n","*",true])",
       "invalid length 4, expected struct ThrottleRule with 12 elements at line 1 column 18", ""},
      {R"(["t","n","*",true,null,5])", "ok", ""},
      {R"(["t","n","*",true,null,-5])", "invalid value: integer `-5`, expected u64 at line 1 column 25", ""},
  });
}

TEST(RuleReaders, RecordsOwnFields) {
  // A delay may be left out and takes its default, but null is not a way to ask for that default.
  check_cases<ThrottleRule>({
      {R"({"id":"t","name":"n","urlPattern":"*","enabled":true})", "ok", ""},
      {R"({"id":"t","name":"n","urlPattern":"*","enabled":true,"requestDelayMs":null})",
       "invalid type: unit value, expected u64 at line 1 column 74", ""},
  });
  // The script is required but may be empty, so a missing script and an empty one are told apart.
  check_cases<ScriptRule>({
      {R"({"id":"s","name":"n","urlPattern":"*","enabled":true})",
       "missing field `script` at line 1 column 53", ""},
      {R"({"id":"s","name":"n","urlPattern":"*","enabled":true,"script":""})", "ok", ""},
  });
  // Most fields have defaults, so the shared fields alone make a valid rule. An unknown source
  // type is reported after its closing quote, at column 74, while null fails at its first
  // character, column 67, because text reading looks for a quote or a brace there. Errors in
  // nested parts, such as a header without a value, fail the rule.
  check_cases<MapLocalRule>({
      {R"({"id":"m","name":"n","urlPattern":"*","enabled":true})", "ok", ""},
      {R"({"id":"m","name":"n","urlPattern":"*","enabled":true,"sourceType":"Inline"})",
       "unknown variant `Inline`, expected one of `localFile`, `remoteUrl`, `inline` at line 1 column 74",
       ""},
      {R"({"id":"m","name":"n","urlPattern":"*","enabled":true,"sourceType":{"inline":null}})", "ok", ""},
      {R"({"id":"m","name":"n","urlPattern":"*","enabled":true,"sourceType":null})",
       "expected value at line 1 column 67", "invalid type: unit value, expected string or map"},
      {R"({"id":"m","name":"n","urlPattern":"*","enabled":true,"sourceType":{}})",
       "expected value at line 1 column 68", "invalid value: map, expected map with a single key"},
      {R"({"id":"m","name":"n","urlPattern":"*","enabled":true,"statusCode":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 71", ""},
      {R"({"id":"m","name":"n","urlPattern":"*","enabled":true,"responseHeaders":[{"name":"a"}]})",
       "missing field `value` at line 1 column 84", ""},
      {R"({"id":"m","name":"n","urlPattern":"*","enabled":true,"match":{"bodyJsonPath":[{"path":"a","value":{"x":[1]}}]}})",
       "ok", ""},
      {R"({"id":"m","name":"n","urlPattern":"*","enabled":true,"match":{"headers":[{"op":"exists"}]}})",
       "missing field `name` at line 1 column 88", ""},
  });
  // Where an error is placed shows which pass found it. A repeated or non-string type is caught
  // while looking for the tag, at columns 83 and 71. Errors in the variant's own fields come from
  // the second pass and are placed at the end of the tagged object: the text "x" for holdMs is
  // reported at column 101, its closing brace. With forbidden, a repeated holdMs passes because
  // that variant has no such field.
  check_cases<BlockRule>({
      {R"({"id":"k","name":"n","urlPattern":"*","enabled":true})", "ok", ""},
      {R"({"id":"k","name":"n","urlPattern":"*","enabled":true,"action":{"holdMs":5,"type":"hang"}})", "ok",
       ""},
      {R"({"id":"k","name":"n","urlPattern":"*","enabled":true,"action":{"type":"drop"}})",
       "unknown variant `drop`, expected one of `forbidden`, `closeConnection`, `hang` at line 1 column 76",
       ""},
      // In text a tagged object is read over for its tag, then read again as the variant: a repeated
      // field fails there as in any object; a parsed object has kept the later value.
      {R"({"id":"k","name":"n","urlPattern":"*","enabled":true,"action":{"type":"hang","holdMs":1,"holdMs":2}})",
       "duplicate field `holdMs` at line 1 column 99", "ok"},
      {R"({"id":"k","name":"n","urlPattern":"*","enabled":true,"action":{"holdMs":"x","type":"hang","holdMs":2}})",
       "invalid type: string \"x\", expected u64 at line 1 column 101", "ok"},
      {R"({"id":"k","name":"n","urlPattern":"*","enabled":true,"action":{"type":"hang","type":"hang"}})",
       "duplicate field `type` at line 1 column 83", "ok"},
      {R"({"id":"k","name":"n","urlPattern":"*","enabled":true,"action":{"holdMs":1,"holdMs":2,"type":"forbidden"}})",
       "ok", ""},
      {R"({"id":"k","name":"n","urlPattern":"*","enabled":true,"action":{"type":2,"holdMs":1}})",
       "invalid type: integer `2`, expected variant identifier at line 1 column 71", ""},
      {R"({"id":"k","name":"n","urlPattern":"*","enabled":true,"client":{"name":"a","type":"application","name":"b"}})",
       "duplicate field `name` at line 1 column 106", "ok"},
      {R"({"id":"k","name":"n","urlPattern":"*","enabled":true,"action":{"x":[1,{"y":2}],"type":"hang"}})",
       "ok", ""},
      {R"({"id":"k","name":"n","urlPattern":"*","enabled":true,"client":{"type":"remoteIp"}})",
       "missing field `ip` at line 1 column 81", ""},
      {R"({"id":"k","name":"n","urlPattern":"*","enabled":true,"client":null})", "ok", ""},
  });
  auto hang = from_json_text<BlockRule>(
      R"({"id":"k","name":"n","urlPattern":"*","enabled":true,"action":["hang",5],"client":{"type":"application","name":"Safari"}})");
  ASSERT_TRUE(hang) << hang.error();
  // The alternative is compared as a variant, which checks both that Hang was chosen and that it
  // holds 5. The action was given as an array and the client as an object, so one rule can mix the
  // two forms.
  EXPECT_EQ(hang->action.value, (decltype(BlockAction::value){BlockAction::Hang{5}}));
  ASSERT_TRUE(hang->client);
  EXPECT_EQ(hang->client->value,
            (decltype(BlockClientTarget::value){BlockClientTarget::Application{"Safari"}}));
}

// Whatever the writer emits reads back equal, from text and from a value.
TEST(RuleReaders, WrittenRecordsReadBack) {
  MapLocalRule m;
  // The values are listed in the order RuleCommon declares its members, so a member added in the
  // middle would shift the ones after it. Enabled is false and priority is negative so that a
  // reader falling back to defaults would be noticed.
  m.common = {
      "m", "name", "*/api", false, "POST", -1, "ext", {{"a", "b"}}, base::Timestamp(), base::Timestamp()};
  // The half second checks that the fraction survives writing and reading. The update time keeps
  // its default.
  m.common.created_at = *base::Timestamp::parse("2024-05-01T10:00:00.5Z");
  m.source_type = MapLocalSourceType::Inline;
  m.body = "{\"ok\":true}";
  m.status_code = 418;
  m.response_headers = {{"X-A", "1"}};
  // The four parts are query parameters, headers, body text and JSON path conditions. Headers are
  // left empty to check that an empty list comes back equal, and the last condition holds a number
  // so that its JSON type must survive too.
  m.match = MapLocalMatch{{{"page", MapLocalConditionOp::Equals, "1"}},
                          {},
                          "needle",
                          {{"user.id", MapLocalConditionOp::Equals, json(42)}}};
  BlockRule b;
  b.common.id = "b";
  b.action.value = BlockAction::CloseConnection{};
  b.client = BlockClientTarget{BlockClientTarget::RemoteIp{"10.0.0.1"}};
  ScriptRule s;
  s.common.id = "s";
  s.script = "fn onRequest(r) { r }";
  s.run_on_response = true;
  const auto round_trip = [](const auto& rule) {
    using T = std::remove_cvref_t<decltype(rule)>;
    // An expected compares equal to a rule only if it holds a value, so a failed read fails the
    // check as well as a changed field does. The first line goes through the indented text and the
    // second through a tree with sorted keys, so neither layout nor key order may matter.
    EXPECT_EQ(from_json_text<T>(json_form::write_pretty(rule)), rule);
    EXPECT_EQ(from_value_tree<T>(json_form::to_value_tree(rule)), rule);
  };
  round_trip(m);
  round_trip(b);
  round_trip(s);
  // The two delays differ, as do the two flags in the rule below, so swapping either pair while
  // reading or writing would break the equality.
  round_trip(ThrottleRule{{.id = "t"}, 10, 20});
  round_trip(BreakpointRule{{.id = "p", .tags = {{"k", "v"}}}, true, false});
}

TEST(RuleReaders, RuleListsFailAsAWhole) {
  const std::string good = R"({"id":"a","name":"n","urlPattern":"*","enabled":true,"script":""})";
  EXPECT_EQ(text_outcome<std::vector<ScriptRule>>("[" + good + "," + good + "]"), "ok");
  EXPECT_EQ(text_outcome<std::vector<ScriptRule>>("[" + good + ",\n" +
                                                  R"({"id":"b","name":"n","enabled":true,"script":""}])"),
            "missing field `urlPattern` at line 2 column 48");
  // The column is 0 because the opening brace is looked at but not consumed when the type is
  // refused.
  EXPECT_EQ(text_outcome<std::vector<ScriptRule>>("{}"),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(text_outcome<std::vector<ScriptRule>>("[" + good + "] x"),
            "trailing characters at line 1 column 69");
  EXPECT_EQ(text_outcome<std::vector<ScriptRule>>("[" + good),
            "EOF while parsing a list at line 1 column 66");
  // Nesting is limited even inside an unknown field that is being skipped. The six characters
  // before the brackets open two levels, and the error at column 132 is on the 126th bracket,
  // which makes 128 levels open.
  EXPECT_EQ(text_outcome<std::vector<ScriptRule>>(R"([{"x":)" + std::string(200, '[') +
                                                  std::string(200, ']') + "}]"),
            "recursion limit exceeded at line 1 column 132");
}

TEST(RuleReaders, ScenarioBundleRules) {
  const std::string map_local =
      R"({"rule":{"id":"m","name":"n","urlPattern":"*","enabled":true},"fileExtension":"txt"})";
  // All lists may be left out, and a list that is present must not be null. The array form takes
  // up to five lists and defaults those left off, so two are enough. With six, text reading stops
  // at column 17, the bracket that opens the sixth list, while the tree reader reports the full
  // length.
  check_cases<ScenarioBundleRules>({
      {"{}", "ok", ""},
      {R"({"mapLocal":[)" + map_local + R"(],"other":{}})", "ok", ""},
      {R"({"scripting":null})", "invalid type: unit value, expected a sequence at line 1 column 17", ""},
      {R"({"mapLocal":[{"fileExtension":"txt"}]})", "missing field `rule` at line 1 column 36", ""},
      {R"({"blockList":[{"id":"k"}]})", "missing field `name` at line 1 column 24", ""},
      {"[[" + map_local + "],[]]", "ok", ""},
      {"[[],[],[],[],[],[]]", "trailing characters at line 1 column 17",
       "invalid length 6, expected fewer elements in array"},
  });
}

TEST(RuleReaders, OwnedValueReadsLikeABorrowedOne) {
  json j = json::parse(R"({"id":"t","name":"n","urlPattern":"*","enabled":true,"requestDelayMs":3})");
  auto rule = json_form::from_owned_value_tree<ThrottleRule>(std::move(j));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->request_delay_ms, 3u);
  EXPECT_EQ(json_form::from_owned_value_tree<ThrottleRule>(json::array()).error(),
            "invalid length 0, expected struct ThrottleRule with 12 elements");
  // The strings move out of the tree instead of being copied.
  const std::string script(200, 's');
  json owned = {{"id", "s"}, {"name", "n"}, {"urlPattern", "*"}, {"enabled", true}, {"script", script}};
  // The address has to be taken before the tree is handed over. Afterwards it is only compared:
  // the same address in the rule shows that the buffer changed owner and was not copied.
  const char* held = owned["script"].get_ref<const std::string&>().data();
  auto moved = json_form::from_owned_value_tree<ScriptRule>(std::move(owned));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->script, script);
  EXPECT_EQ(moved->script.data(), held);
  json borrowed = {{"id", "s"}, {"name", "n"}, {"urlPattern", "*"}, {"enabled", true}, {"script", script}};
  // Reading from a tree that is only borrowed must copy, so the tree still holds its script
  // afterwards.
  EXPECT_EQ(from_value_tree<ScriptRule>(borrowed)->script, script);
  EXPECT_EQ(borrowed["script"], script);
}

}  // namespace
}  // namespace corvane::models
