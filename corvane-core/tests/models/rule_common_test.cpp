// Fields every rule shares: optional keys, exact texts, timestamps, the file layout, the canonical
// form, and the enumerations and tagged parts rules are built from.
#include "models/rule_common.h"

#include <gtest/gtest.h>

#include "models/test_time.h"

#include "models/sha256_text.h"

#include "models/canonical_rule.h"
#include "models/conditioning_rules.h"
#include "models/json_schema.h"

namespace corvane::models {
namespace {

using json_form::from_value_tree;
using json_form::to_value_tree;
using json_form::write_compact;
using json_form::write_pretty;
using nlohmann::json;

constexpr int64_t kMay1 = 1714550400;  // 2024-05-01T08:00:00Z

// Sets just the fields a rule needs to be recognised. Method, priority, external key and tags stay
// unset, so their keys are missing from the texts expected below, while enabled keeps its default
// of true and is written. Both times are the same whole second, which prints without a fraction.
RuleCommon common(std::string id = "r1") {
  RuleCommon c;
  c.id = std::move(id);
  c.name = "n";
  c.url_pattern = "*";
  c.created_at = testing::at(kMay1, 0);
  c.updated_at = testing::at(kMay1, 0);
  return c;
}

// A minimal record for the digest tests. Its type is not among the fields json_fields visits, so
// it can change the digest without showing up in the text. Both path and URL are filled in, which
// means that a value missing from the canonical text was removed by the digest and was not empty
// to begin with.
struct Probe {
  std::string id = "x", local_path = "/home/me/a.json";
  std::optional<std::string> remote_url = "https://a.test/x";
  CanonicalSourceType type;
  static constexpr std::string_view kName = "Probe";
  CanonicalSourceType canonical_source_type() const { return type; }
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"id"}, self.id);
    visit(json_form::Field{"localPath"}, self.local_path);
    visit(json_form::Field{"remoteUrl", json_form::Write::WhenPresent}, self.remote_url);
  }
};

// Builds any rule type that has a common member. The fields specific to the type keep their
// defaults, so the expected texts also pin those defaults, such as a delay of 0 or runOnResponse
// false.
template <class R>
R with_common() {
  R rule;
  rule.common = common();
  return rule;
}

// Leaves url, headers, body and status code unset, which is the result expected both when those
// keys are missing and when they are given as null.
BreakpointAction paused(std::string hit_id, bool continue_request) {
  BreakpointAction a;
  a.hit_id = std::move(hit_id);
  a.continue_request = continue_request;
  return a;
}

TEST(RuleCommonFields, OptionalKeysAreLeftOutOnlyWhenAbsent) {
  ThrottleRule bare = with_common<ThrottleRule>();
  EXPECT_EQ(write_compact(bare),
            R"({"id":"r1","name":"n","urlPattern":"*","enabled":true,"requestDelayMs":0,"responseDelayMs":0,)"
            R"("createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00Z"})");

  // Presence decides whether a key is written, not the value. An empty method, an empty external
  // key and a priority of 0 are set, so all three appear, whereas the bare rule above writes none
  // of them. A writer that tested for emptiness or zero would lose the difference.
  ThrottleRule empty_texts = with_common<ThrottleRule>();
  empty_texts.common.method = "";
  empty_texts.common.external_key = "";
  empty_texts.common.priority = 0;
  EXPECT_EQ(write_compact(empty_texts),
            R"({"id":"r1","name":"n","urlPattern":"*","enabled":true,"method":"","requestDelayMs":0,)"
            R"("responseDelayMs":0,"priority":0,"externalKey":"",)"
            R"("createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00Z"})");
}

TEST(RuleCommonFields, PriorityTagsAndTextsAreWrittenExactly) {
  BreakpointRule rule = with_common<BreakpointRule>();
  rule.common.enabled = false;
  rule.common.priority = -5;
  // The tags are given out of order on purpose. They are written in byte order of their keys: Z
  // (0x5A), env (0x65), team (0x74), then é, whose first byte is 0xC3. The é is written as UTF-8
  // rather than as an escape, while the quotes inside the last value are escaped.
  rule.common.tags = {{"team", "web"}, {"env", "qa"}, {"\xc3\xa9", "x"}, {"Z", "\"q\""}};
  EXPECT_EQ(write_compact(rule),
            R"({"id":"r1","name":"n","urlPattern":"*","breakRequest":false,"breakResponse":false,)"
            R"("enabled":false,"priority":-5,"tags":{"Z":"\"q\"","env":"qa","team":"web","é":"x"},)"
            R"("createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00Z"})");
}

// The fraction grows in groups of three digits and is left out at zero. So 120'000'000 nanoseconds
// gives .120 and not .12, 120'000 needs six digits, and 120 needs all nine.
TEST(RuleCommonFields, TimestampsCarryTheShortestExactFraction) {
  const struct {
    uint32_t nanos;
    std::string_view text;
  } cases[] = {
      {0, "2024-05-01T08:00:00Z"},
      {120'000'000, "2024-05-01T08:00:00.120Z"},
      {120'000, "2024-05-01T08:00:00.000120Z"},
      {120, "2024-05-01T08:00:00.000000120Z"},
      {999'999'999, "2024-05-01T08:00:00.999999999Z"},
  };
  for (const auto& c : cases) {
    ThrottleRule rule = with_common<ThrottleRule>();
    rule.common.created_at = testing::at(kMay1, c.nanos);
    const json tree = to_value_tree(rule);
    EXPECT_EQ(tree["createdAt"], c.text);
  }
  // One second before the epoch must fall on the previous day: -1 is day -1 plus 86399 seconds,
  // which is 23:59:59. Division that rounds toward zero would put it on the wrong day. The last
  // two values are the first second of year 0 and the last second of year 9999, the ends of what a
  // four-digit year can show.
  EXPECT_EQ((testing::at(0, 0).to_rfc3339()), "1970-01-01T00:00:00Z");
  EXPECT_EQ((testing::at(-1, 0).to_rfc3339()), "1969-12-31T23:59:59Z");
  EXPECT_EQ((testing::at(-62167219200, 0).to_rfc3339()), "0000-01-01T00:00:00Z");
  EXPECT_EQ((testing::at(253402300799, 0).to_rfc3339()), "9999-12-31T23:59:59Z");
}

TEST(RuleCommonFields, PrettyFormIsTheFileLayout) {
  ScriptRule rule = with_common<ScriptRule>();
  rule.script = "let a = \"x\";\nlog(a)";
  rule.run_on_request = true;
  rule.common.method = "GET";
  rule.common.tags = {{"k", "v"}};
  // The raw string needs its j delimiter because the script ends in log(a) followed by a quote,
  // and that pair of characters would close a plain raw string. Inside it, the backslashes are
  // literal, so the line break in the script is expected as the two characters of a JSON escape.
  // The layout indents by two spaces and has no newline at the end.
  EXPECT_EQ(write_pretty(rule), (R"j({
  "id": "r1",
  "name": "n",
  "urlPattern": "*",
  "script": "let a = \"x\";\nlog(a)",
  "enabled": true,
  "runOnRequest": true,
  "runOnResponse": false,
  "method": "GET",
  "tags": {
    "k": "v"
  },
  "createdAt": "2024-05-01T08:00:00Z",
  "updatedAt": "2024-05-01T08:00:00Z"
})j"));
}

TEST(CanonicalRuleForm, IsTheCompactTextWithoutIdentityAndTimes) {
  // The digest is compared with the hash of a text written out by hand, so a change to key order,
  // spacing or defaults in the compact form changes stored digests and fails here. The text has no
  // id, createdAt or updatedAt.
  ThrottleRule rule = with_common<ThrottleRule>();
  rule.request_delay_ms = 250;
  rule.common.tags = {{"a", "b"}};
  EXPECT_EQ(*canonical_digest(rule),
            testing::sha256_hex(R"({"name":"n","urlPattern":"*","enabled":true,"requestDelayMs":250,)"
                                R"("responseDelayMs":0,"tags":{"a":"b"}})"));

  // Changes exactly the three fields the canonical form leaves out, including a nanosecond part,
  // and expects the same digest.
  ThrottleRule other = rule;
  other.common.id = "r2";
  other.common.created_at = testing::at(kMay1 + 10, 5);
  other.common.updated_at = testing::at(kMay1 + 20, 0);
  EXPECT_EQ(canonical_digest(rule), canonical_digest(other));

  const auto base_digest = *canonical_digest(rule);
  // Each change must be visible in the digest. Priority 0 and an empty external key are included
  // because they differ from an unset field: the key then appears in the canonical text.
  const std::function<void(ThrottleRule&)> changes[] = {
      [](ThrottleRule& r) { r.common.tags["a"] = "c"; },   [](ThrottleRule& r) { r.common.priority = 0; },
      [](ThrottleRule& r) { r.common.external_key = ""; }, [](ThrottleRule& r) { r.common.enabled = false; },
      [](ThrottleRule& r) { r.common.method = "GET"; },
  };
  for (const auto& change : changes) {
    // Every change starts from a fresh copy. If they piled up on one rule, a change with no effect
    // would pass because an earlier one had already altered the digest.
    ThrottleRule changed = rule;
    change(changed);
    EXPECT_NE(*canonical_digest(changed), base_digest);
  }
}

TEST(CanonicalRuleForm, LocalPathAndRemoteUrlDependOnTheSourceType) {
  // A file or inline source blanks the local path and drops the remote URL, a remote source blanks
  // the path but keeps the URL, and None keeps both. The path is blanked rather than removed, so
  // its key stays in the text with an empty value.
  const struct {
    CanonicalSourceType type;
    std::string_view canonical;
  } cases[] = {
      {CanonicalSourceType::LocalFile, R"({"localPath":""})"},
      {CanonicalSourceType::Inline, R"({"localPath":""})"},
      {CanonicalSourceType::RemoteUrl, R"({"localPath":"","remoteUrl":"https://a.test/x"})"},
      {CanonicalSourceType::None, R"({"localPath":"/home/me/a.json","remoteUrl":"https://a.test/x"})"},
  };
  for (const auto& c : cases) {
    Probe p;
    p.type = c.type;
    // The canonical text is added to the failure message because two differing digests would not
    // tell which case failed.
    EXPECT_EQ(*canonical_digest(p), testing::sha256_hex(c.canonical)) << c.canonical;
  }
}

TEST(RuleKind, WritesAndReadsItsSpellings) {
  EXPECT_EQ(write_compact(RuleKind::NetworkConditioning), R"("networkConditioning")");
  EXPECT_EQ(write_compact(OmittedSharedRule{RuleKind::BlockList, "r1", "Ads"}),
            R"({"tool":"blockList","ruleId":"r1","ruleName":"Ads"})");

  const std::string kAll =
      "expected one of `mapLocal`, `breakpoints`, `blockList`, `networkConditioning`, `scripting`";
  // A kind is read from a string or from an object with one key whose value is null. Spelling is
  // case-sensitive, and an unknown spelling is reported in either form. An object with no key or
  // with two keys fails before any name is considered, even when both names are valid.
  const struct {
    std::string_view in;
    std::expected<RuleKind, std::string> out;
  } cases[] = {
      {R"("blockList")", RuleKind::BlockList},
      {R"("mapLocal")", RuleKind::MapLocal},
      {R"({"scripting":null})", RuleKind::Scripting},
      {R"("BlockList")", std::unexpected("unknown variant `BlockList`, " + kAll)},
      {R"("block-list")", std::unexpected("unknown variant `block-list`, " + kAll)},
      {R"({"scripting":1})", std::unexpected("invalid type: integer `1`, expected unit")},
      {R"({"Scripting":null})", std::unexpected("unknown variant `Scripting`, " + kAll)},
      {R"({"scripting":null,"blockList":null})",
       std::unexpected("invalid value: map, expected map with a single key")},
      {R"({})", std::unexpected("invalid value: map, expected map with a single key")},
      {R"(2)", std::unexpected("invalid type: integer `2`, expected string or map")},
      {R"(null)", std::unexpected("invalid type: unit value, expected string or map")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_rule_kind(json::parse(c.in)), c.out) << c.in;
}

TEST(SharedRuleDisposition, ReadsLikeEveryEnumeration) {
  EXPECT_EQ(read_shared_rule_disposition("omit"), SharedRuleDisposition::Omit);
  // The object form with a null value is accepted here as it is for RuleKind. With two spellings
  // to choose from, the message joins them with "or" in place of the "one of" list.
  EXPECT_EQ(read_shared_rule_disposition(json::parse(R"({"merge":null})")), SharedRuleDisposition::Merge);
  EXPECT_EQ(read_shared_rule_disposition("Merge").error(),
            "unknown variant `Merge`, expected `merge` or `omit`");
}

TEST(RuleAssignmentTarget, ReadsTaggedObjectsAndArrays) {
  using T = RuleAssignmentTarget;
  const std::string kTypes = "expected one of `scenario`, `shared`, `ruleLibrary`";
  // In an object the tag may come before or after the other keys, and keys the variant does not
  // use are ignored, even scenarioId beside shared. In an array the tag comes first and is not
  // counted: ["scenario","s1","s2"] is reported as length 2, not 3. An empty array has no tag, so
  // it gives the same error as an object without type.
  const struct {
    std::string_view in;
    std::expected<T, std::string> out;
  } cases[] = {
      {R"({"type":"scenario","scenarioId":"s1"})", T{T::Scenario{"s1"}}},
      {R"({"scenarioId":"s1","type":"scenario","extra":[1]})", T{T::Scenario{"s1"}}},
      {R"({"type":"shared","scenarioId":"s1"})", T{T::Shared{}}},
      {R"({"type":"ruleLibrary"})", T{T::RuleLibrary{}}},
      {R"(["scenario","s1"])", T{T::Scenario{"s1"}}},
      {R"(["shared"])", T{T::Shared{}}},
      {R"({"type":"scenario"})", std::unexpected("missing field `scenarioId`")},
      {R"({"type":"scenario","scenarioId":null})",
       std::unexpected("invalid type: unit value, expected a string")},
      {R"({"type":"scenario","scenarioId":7})",
       std::unexpected("invalid type: integer `7`, expected a string")},
      {R"({"scenarioId":"s1"})", std::unexpected("missing field `type`")},
      {R"({"type":"library"})", std::unexpected("unknown variant `library`, " + kTypes)},
      {R"({"type":"Shared"})", std::unexpected("unknown variant `Shared`, " + kTypes)},
      {R"({"type":0})", std::unexpected("invalid type: integer `0`, expected variant identifier")},
      {R"([])", std::unexpected("missing field `type`")},
      {R"(["scenario"])",
       std::unexpected(
           "invalid length 0, expected struct variant RuleAssignmentTarget::Scenario with 1 element")},
      {R"(["scenario","s1","s2"])", std::unexpected("invalid length 2, expected 1 element in sequence")},
      {R"(["shared","x"])", std::unexpected("invalid length 1, expected 0 elements in sequence")},
      {R"("shared")",
       std::unexpected(
           "invalid type: string \"shared\", expected internally tagged enum RuleAssignmentTarget")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_rule_assignment_target(json::parse(c.in)), c.out) << c.in;

  // The optional reader takes a pointer so that a missing key (a null pointer) and a key holding
  // JSON null can both be passed in. Both mean that there is no target, not an error.
  const json null_value = nullptr;
  EXPECT_EQ(read_optional_assignment_target(nullptr).value(), std::nullopt);
  EXPECT_EQ(read_optional_assignment_target(&null_value).value(), std::nullopt);
  // A braced list of pairs that start with a string becomes a JSON object in this library, so this
  // is an object with the key type and not a nested array.
  const json shared = {{"type", "shared"}};
  EXPECT_EQ(read_optional_assignment_target(&shared).value(), T{T::Shared{}});
}

TEST(AnsweringRule, WritesTextInFieldOrderAndTreesSorted) {
  EXPECT_EQ(write_compact(AnsweringRule{"r1", std::nullopt}), R"({"id":"r1"})");
  const AnsweringRule keyed{"r1", "fixture-login"};
  EXPECT_EQ(write_compact(keyed), R"({"id":"r1","externalKey":"fixture-login"})");
  // The compact writer follows the order of the record's fields, but the tree keeps object keys
  // sorted, so externalKey moves ahead of id. Texts dumped from a tree therefore can't stand in
  // for the writer's output.
  EXPECT_EQ(to_value_tree(keyed).dump(), R"({"externalKey":"fixture-login","id":"r1"})");
}

TEST(AnsweringRule, SchemaIsANamedDefinition) {
  // The schema call must come before the lookup below: it returns a reference to the definition
  // and records the definition itself in the builder, where at() finds it.
  json_form::SchemaBuilder builder(json_form::SchemaMode::Output);
  EXPECT_EQ(builder.schema_of<std::optional<AnsweringRule>>(),
            json::parse(R"({"anyOf":[{"$ref":"#/definitions/AnsweringRule"},{"type":"null"}]})"));
  const json def = builder.definitions().at("AnsweringRule");
  // The description is compared word for word, so rewording it in the schema means changing this
  // text too. The \n pairs are JSON escapes that the parser turns into line breaks. externalKey
  // may be null and is not listed as required.
  EXPECT_EQ(def, json::parse(R"({
    "type": "object",
    "description": "The concrete rule that produced a synthetic response.\n\nToday only Map Local answers requests, but keeping the attribution generic\navoids coupling captured-traffic records to one tool. `external_key` is the\ncaller-owned stable identity; `id` always identifies the exact stored rule.",
    "properties": {"id": {"type": "string"}, "externalKey": {"type": ["string", "null"]}},
    "required": ["id"]
  })"));
}

TEST(BreakpointAction, ReadsObjectAndPositionalForms) {
  using A = BreakpointAction;
  // An object may leave out the four optional keys, but an array must have all six elements, with
  // null for the unused ones. When both required fields are missing, hitId is named because it
  // comes first. Body elements must fit 0 to 255 and a status 0 to 65535, so 256, -1 and 70000
  // fail as values, while 200.5 fails as a type. Repeated header names are kept in order.
  const struct {
    std::string_view in;
    std::expected<A, std::string> out;
  } cases[] = {
      {R"({"hitId":"h","continueRequest":true})", paused("h", true)},
      {R"({"hitId":"h","continueRequest":true,"url":null,"headers":null,"body":null,"statusCode":null,"x":{}})",
       paused("h", true)},
      {R"({"hitId":"h","continueRequest":true,"url":"http://a.test/","headers":[["A","1"],["A","2"]],)"
       R"("body":[104,105],"statusCode":204})",
       A{"h", true, "http://a.test/", {{{"A", "1"}, {"A", "2"}}}, {{104, 105}}, 204}},
      {R"(["h",false,null,null,null,null])", paused("h", false)},
      {R"(["h",true,"u",[],[],65535])", A{"h", true, "u", {{}}, {{}}, 65535}},
      {R"({"continueRequest":true})", std::unexpected("missing field `hitId`")},
      {R"({"hitId":"h"})", std::unexpected("missing field `continueRequest`")},
      {R"({})", std::unexpected("missing field `hitId`")},
      {R"({"hitId":"h","continueRequest":1})",
       std::unexpected("invalid type: integer `1`, expected a boolean")},
      {R"({"hitId":"h","continueRequest":true,"body":"abc"})",
       std::unexpected("invalid type: string \"abc\", expected a sequence")},
      {R"({"hitId":"h","continueRequest":true,"body":[256]})",
       std::unexpected("invalid value: integer `256`, expected u8")},
      {R"({"hitId":"h","continueRequest":true,"body":[-1]})",
       std::unexpected("invalid value: integer `-1`, expected u8")},
      {R"({"hitId":"h","continueRequest":true,"statusCode":70000})",
       std::unexpected("invalid value: integer `70000`, expected u16")},
      {R"({"hitId":"h","continueRequest":true,"statusCode":200.5})",
       std::unexpected("invalid type: floating point `200.5`, expected u16")},
      {R"({"hitId":"h","continueRequest":true,"headers":[["A"]]})",
       std::unexpected("invalid length 1, expected a tuple of size 2")},
      {R"({"hitId":"h","continueRequest":true,"headers":[["A","1","2"]]})",
       std::unexpected("invalid length 3, expected fewer elements in array")},
      {R"({"hitId":"h","continueRequest":true,"headers":["A: 1"]})",
       std::unexpected("invalid type: string \"A: 1\", expected a tuple of size 2")},
      {R"({"hitId":"h","continueRequest":true,"headers":[["A",1]]})",
       std::unexpected("invalid type: integer `1`, expected a string")},
      {R"(["h",false])",
       std::unexpected("invalid length 2, expected struct BreakpointAction with 6 elements")},
      {R"(["h",false,null,null,null,null,null])",
       std::unexpected("invalid length 7, expected fewer elements in array")},
      {R"("h")", std::unexpected("invalid type: string \"h\", expected struct BreakpointAction")},
      {R"(true)", std::unexpected("invalid type: boolean `true`, expected struct BreakpointAction")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_breakpoint_action(json::parse(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::models
