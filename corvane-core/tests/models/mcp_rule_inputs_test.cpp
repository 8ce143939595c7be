// Rule inputs of the agent tools: flat arguments, assignment targets, annotations, repeated keys
// refused in buffered content, and schemas generated from the records.
#include <gtest/gtest.h>

#include <string>

#include "models/json_schema.h"
#include "models/json_text_read.h"
#include "models/mcp_rule_inputs.h"

namespace corvane::models {
namespace {

using json = nlohmann::json;
using json_form::from_buffered;
using json_form::from_value_tree;

// Named "n" with the pattern "*", the rest as `change` sets it.
NewBlockRuleInput input(auto change) {
  // The change runs last, on an input that already has both required fields, so it may also
  // overwrite them.
  NewBlockRuleInput in;
  in.name = "n";
  in.url_pattern = "*";
  change(in);
  return in;
}
// The change does nothing, which leaves the two required fields and the defaults. Several tests
// use it as the expected result for keys that are skipped or null.
const NewBlockRuleInput kPlain = input([](auto&) {});

// A null counts as absent for method, client, priority and externalKey, but is an error for action
// and tags, which may only be left out. The number rows sit just outside their ranges: 2147483648
// is one more than the largest i32, and -1 is one less than the smallest u64.
TEST(NewBlockRuleInput, ReadsItsKeysFromTheFlatArguments) {
  const struct {
    std::string in;
    std::expected<NewBlockRuleInput, std::string> out;
  } cases[] = {
      // Unlike a stored rule, an input without "enabled" is enabled; other parts' keys are skipped.
      {R"({"name":"n","urlPattern":"*"})", kPlain},
      {R"({"name":"n","urlPattern":"*","assignTo":"shared","scenarioId":"s","id":"ignored"})", kPlain},
      {R"({"name":"n","urlPattern":"*","enabled":false,"method":"POST","priority":-3})", input([](auto& in) {
         in.enabled = false;
         in.method = "POST";
         in.priority = -3;
       })},
      {R"({"name":"n","urlPattern":"*","action":{"type":"hang"},"client":{"type":"remoteIp","ip":"x"}})",
       input([](auto& in) {
         in.action.value = BlockAction::Hang{};
         in.client = BlockClientTarget{BlockClientTarget::RemoteIp{"x"}};
       })},
      {R"({"name":"n","urlPattern":"*","method":null,"client":null,"priority":null,"externalKey":null})",
       kPlain},
      {R"({"name":"n","urlPattern":"*","externalKey":"k","tags":{"b":"2","a":"1"}})", input([](auto& in) {
         in.annotations = {"k", {{"a", "1"}, {"b", "2"}}};
       })},
      {R"({"urlPattern":"*"})", std::unexpected("missing field `name`")},
      {"{}", std::unexpected("missing field `name`")},
      {R"({"name":"n"})", std::unexpected("missing field `urlPattern`")},
      // The rule's own fields are settled before the annotations are read.
      {R"({"name":"n","tags":{"a":1}})", std::unexpected("missing field `urlPattern`")},
      {R"({"name":"n","urlPattern":"*","tags":{"a":1}})",
       std::unexpected("invalid type: integer `1`, expected a string")},
      {R"({"name":"n","urlPattern":"*","tags":null})",
       std::unexpected("invalid type: unit value, expected a map")},
      {R"({"name":"n","urlPattern":"*","externalKey":5})",
       std::unexpected("invalid type: integer `5`, expected a string")},
      {R"({"name":5,"urlPattern":"*"})", std::unexpected("invalid type: integer `5`, expected a string")},
      {R"({"name":"n","urlPattern":"*","enabled":"yes"})",
       std::unexpected("invalid type: string \"yes\", expected a boolean")},
      {R"({"name":"n","urlPattern":"*","action":null})",
       std::unexpected("invalid type: unit value, expected internally tagged enum BlockAction")},
      {R"({"name":"n","urlPattern":"*","action":{"type":"drop"}})",
       std::unexpected("unknown variant `drop`, expected one of `forbidden`, `closeConnection`, `hang`")},
      {R"({"name":"n","urlPattern":"*","priority":2147483648})",
       std::unexpected("invalid value: integer `2147483648`, expected i32")},
      {R"({"name":"n","urlPattern":"*","action":{"type":"hang","holdMs":-1}})",
       std::unexpected("invalid value: integer `-1`, expected u64")},
      {R"(["n","*"])", std::unexpected("invalid type: sequence, expected struct NewBlockRuleInput")},
  };
  // Each text goes through three readers that must agree on the value and on the error message, so
  // a new row has to hold for all of them. Rows with a repeated key or a numeric variant do not
  // belong here, since the readers differ on those by design.
  for (const auto& c : cases) {
    EXPECT_EQ(from_value_tree<NewBlockRuleInput>(json::parse(c.in)), c.out) << c.in;
    // Buffered, from the text as written and from the parsed value: the same outcome, without position.
    EXPECT_EQ(from_buffered<NewBlockRuleInput>(std::string_view(c.in)), c.out) << c.in;
    EXPECT_EQ(json_form::from_buffered_value<NewBlockRuleInput>(json::parse(c.in)), c.out) << c.in;
  }
}

// Buffered content may name a block action's variant, or a condition's operator, by its position; a
// parsed value and a rule file only by its spelling.
TEST(BufferedInputs, TakeAVariantPositionForTheActionTypeAndTheConditionOp) {
  // Left open after the action key; the loop adds the action and the closing brace.
  const std::string block = R"({"name":"n","urlPattern":"*","action":)";
  // Positions count from 0 in the order forbidden, closeConnection, hang, so 3 is just out of
  // range. A negative number or 1.0 is not a position at all and fails as a wrong type. The tag
  // may come after its fields, and an array gives the position first and then the fields, so
  // [2,5000] is a hang held for 5000 ms.
  const struct {
    std::string action;
    std::expected<BlockAction, std::string> out;
  } actions[] = {
      {R"({"type":0})", BlockAction{}},
      {R"({"type":1})", BlockAction{BlockAction::CloseConnection{}}},
      {R"({"type":2,"holdMs":100})", BlockAction{BlockAction::Hang{100}}},
      {R"({"holdMs":7,"type":2})", BlockAction{BlockAction::Hang{7}}},
      {R"({"type":3})", std::unexpected("invalid value: integer `3`, expected variant index 0 <= i < 3")},
      {R"({"type":-1})", std::unexpected("invalid type: integer `-1`, expected variant identifier")},
      {R"({"type":1.0})", std::unexpected("invalid type: floating point `1.0`, expected variant identifier")},
      {R"([2,5000])", BlockAction{BlockAction::Hang{5000}}},
      {R"([3])", std::unexpected("invalid value: integer `3`, expected variant index 0 <= i < 3")},
  };
  for (const auto& c : actions) {
    const auto in = block + c.action + "}";
    const auto read = from_buffered<NewBlockRuleInput>(std::string_view(in));
    // Stops the test on a failed read, because the next check looks inside the result.
    if (c.out) {
      ASSERT_TRUE(read) << in << ": " << read.error();
      EXPECT_EQ(read->action, *c.out) << in;
    } else {
      // Compares the whole result with the error, so a read that wrongly succeeds fails here too.
      EXPECT_EQ(read, std::unexpected(c.out.error())) << in;
    }
    // Picks the rows that name hang by its position in an object, {"type":2,"holdMs":100} and
    // {"holdMs":7,"type":2}. The message below quotes the integer 2, so other positions would not
    // match it.
    if (c.action.find("\"type\":2") != std::string::npos) {
      EXPECT_EQ(from_value_tree<NewBlockRuleInput>(json::parse(in)),
                std::unexpected("invalid type: integer `2`, expected variant identifier"));
    }
  }
  // Left open inside the first header condition. The loop adds the operator and then "}]}}", which
  // closes the condition, the list, the match and the rule.
  const std::string head = R"({"name":"n","urlPattern":"*","match":{"headers":[{"name":"h","op":)";
  // The operator has the same three positions, but its error for a number that cannot be a
  // position differs from the action's: "expected string or map" in place of "expected variant
  // identifier".
  const struct {
    std::string op;
    std::expected<MapLocalConditionOp, std::string> out;
  } ops[] = {
      {"0", MapLocalConditionOp::Equals},
      {"1", MapLocalConditionOp::Exists},
      {"2", MapLocalConditionOp::Absent},
      {"3", std::unexpected("invalid value: integer `3`, expected variant index 0 <= i < 3")},
      {"-1", std::unexpected("invalid type: integer `-1`, expected string or map")},
      {"0.5", std::unexpected("invalid type: floating point `0.5`, expected string or map")},
  };
  for (const auto& c : ops) {
    const auto in = head + c.op + "}]}}";
    const auto read = from_buffered<AddMapLocalRuleInput>(std::string_view(in));
    if (c.out) {
      ASSERT_TRUE(read) << in << ": " << read.error();
      // The operator sits deep in the result: the rule, its response, the optional match, then the
      // first header.
      EXPECT_EQ(read->rule.response.match->headers.at(0).op, *c.out) << in;
    } else {
      EXPECT_EQ(read, std::unexpected(c.out.error())) << in;
    }
  }
  // The source type has no positional form.
  EXPECT_EQ(from_buffered<AddMapLocalRuleInput>(
                std::string_view(R"({"name":"n","urlPattern":"*","sourceType":0})")),
            std::unexpected("invalid type: integer `0`, expected string or map"));
}

// Sets both members, so passing nullopt for the target clears the default it would otherwise have.
// This is what an explicit null in the arguments gives.
McpRuleAssignmentInput assignment(std::optional<McpAssignTarget> to, std::optional<std::string> id) {
  McpRuleAssignmentInput a;
  a.assign_to = to;
  a.scenario_id = std::move(id);
  return a;
}

// There are three kinds of outcome: an error, a success holding a target, and a success holding
// nothing, which leaves the scenario to be chosen later. The last must not be confused with a
// failure.
TEST(McpRuleAssignmentInput, ResolvesTheTargetOrRefusesTheCombination) {
  using T = RuleAssignmentTarget;
  using R = std::expected<std::optional<RuleAssignmentTarget>, std::string>;
  // Wraps the id in all three layers of the result: the scenario target, the optional and the
  // expected.
  const auto scenario = [](std::string id) { return R{T{T::Scenario{std::move(id)}}}; };
  // An id alone is enough to mean a scenario. It is trimmed first, so " s1\t" gives s1 and " "
  // counts as empty. With shared or ruleLibrary the mere presence of an id is refused, even an
  // empty one, and that check comes before the one for emptiness.
  const struct {
    McpRuleAssignmentInput in;
    R out;
  } cases[] = {
      {{}, std::nullopt},  // the scenario active when the operation is served
      {assignment(std::nullopt, std::nullopt), std::nullopt},
      {assignment(McpAssignTarget::Scenario, std::nullopt), std::nullopt},
      {assignment(McpAssignTarget::Shared, std::nullopt), T{T::Shared{}}},
      {assignment(McpAssignTarget::RuleLibrary, std::nullopt), T{T::RuleLibrary{}}},
      {assignment(std::nullopt, " s1\t"), scenario("s1")},
      {assignment(McpAssignTarget::Scenario, "\xE2\x80\x83s2 "), scenario("s2")},  // Unicode white space
      {assignment(McpAssignTarget::Scenario, " "), std::unexpected("scenarioId cannot be empty")},
      {assignment(std::nullopt, ""), std::unexpected("scenarioId cannot be empty")},
      {assignment(McpAssignTarget::Shared, "s1"),
       std::unexpected("scenarioId cannot be combined with assignTo 'shared'")},
      {assignment(McpAssignTarget::RuleLibrary, ""),
       std::unexpected("scenarioId cannot be combined with assignTo 'ruleLibrary'")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.resolve(), c.out);
}

TEST(AddBlockRuleInput, ReadsTheRuleThenTheAnnotationsThenTheAssignment) {
  // The external key belongs to the rule's annotations and the scenario id to the assignment,
  // though both are plain top-level keys in the arguments.
  AddBlockRuleInput pinned;
  pinned.rule = input([](auto& in) { in.annotations.external_key = "k"; });
  pinned.assignment = assignment(McpAssignTarget::Scenario, "s1");
  AddBlockRuleInput shared;
  shared.rule = kPlain;
  shared.assignment = assignment(McpAssignTarget::Shared, std::nullopt);
  // The assignment is left untouched here, as when its keys are omitted, while nulls below sets
  // both members to nullopt, as when the keys are given as null.
  AddBlockRuleInput defaults;
  defaults.rule = kPlain;
  AddBlockRuleInput nulls;
  nulls.rule = kPlain;
  nulls.assignment = assignment(std::nullopt, std::nullopt);

  // The error rows fix which fault is reported when there are several. The first has no name, a
  // bad tag and an unknown target, and reports the name; with the name added it reports the tag;
  // with the tag gone, the target. The keys are written in another order on purpose, since their
  // order in the text must not matter.
  const struct {
    std::string in;
    std::expected<AddBlockRuleInput, std::string> out;
  } cases[] = {
      {R"({"scenarioId":"s1","externalKey":"k","name":"n","urlPattern":"*","extra":[1]})", pinned},
      {R"({"name":"n","urlPattern":"*","assignTo":"shared"})", shared},
      {R"({"name":"n","urlPattern":"*"})", defaults},
      {R"({"name":"n","urlPattern":"*","assignTo":null,"scenarioId":null})", nulls},
      // A bad assignment is met only once the rule and its annotations have read.
      {R"({"assignTo":"library","tags":{"a":1},"urlPattern":"*"})", std::unexpected("missing field `name`")},
      {R"({"assignTo":"library","tags":{"a":1},"name":"n","urlPattern":"*"})",
       std::unexpected("invalid type: integer `1`, expected a string")},
      {R"({"assignTo":"library","name":"n","urlPattern":"*"})",
       std::unexpected("unknown variant `library`, expected one of `scenario`, `shared`, `ruleLibrary`")},
      {R"({"assignTo":"Shared","name":"n","urlPattern":"*"})",
       std::unexpected("unknown variant `Shared`, expected one of `scenario`, `shared`, `ruleLibrary`")},
      {R"({"scenarioId":7,"name":"n","urlPattern":"*"})",
       std::unexpected("invalid type: integer `7`, expected a string")},
      {R"({"assignTo":1,"name":"n","urlPattern":"*"})",
       std::unexpected("invalid type: integer `1`, expected string or map")},
      {R"({"assignTo":{},"name":"n","urlPattern":"*"})",
       std::unexpected("invalid value: map, expected map with a single key")},
      {R"({"assignTo":{"shared":null},"name":"n","urlPattern":"*"})", shared},
      {R"("n")", std::unexpected("invalid type: string \"n\", expected struct AddBlockRuleInput")},
  };
  // Both readers must give the same result, so the order of the three parts cannot depend on how
  // the arguments were held.
  for (const auto& c : cases) {
    EXPECT_EQ(from_value_tree<AddBlockRuleInput>(json::parse(c.in)), c.out) << c.in;
    EXPECT_EQ(from_buffered<AddBlockRuleInput>(std::string_view(c.in)), c.out) << c.in;
  }
}

// Read from its text, buffered content keeps every key as written: a key given twice is refused in the
// rule, in its tagged parts and in the flattened parts, where a parsed value would have kept the later one.
TEST(BufferedInputs, RefuseARepeatedKeyWhereTheParsedValueKeepsTheLaterOne) {
  // The repeats are spread over the levels of the input: the rule's own name, a field and the tag
  // of the action, the client, the annotations and the assignment. The two ip keys have another
  // key between them, so comparing neighbours would not be enough. Equal values are refused just
  // like different ones.
  const struct {
    std::string in;
    std::string error;
  } cases[] = {
      {R"({"name":"n","name":"m","urlPattern":"*"})", "duplicate field `name`"},
      {R"({"name":"n","urlPattern":"*","action":{"type":"hang","holdMs":1,"holdMs":2}})",
       "duplicate field `holdMs`"},
      {R"({"name":"n","urlPattern":"*","action":{"type":"hang","type":"hang"}})", "duplicate field `type`"},
      {R"({"name":"n","urlPattern":"*","client":{"ip":"a","type":"remoteIp","ip":"b"}})",
       "duplicate field `ip`"},
      {R"({"name":"n","urlPattern":"*","tags":{},"tags":{}})", "duplicate field `tags`"},
      {R"({"name":"n","urlPattern":"*","assignTo":"shared","assignTo":"shared"})",
       "duplicate field `assignTo`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_buffered<AddBlockRuleInput>(std::string_view(c.in)), std::unexpected(c.error)) << c.in;
    // Parsing keeps one value for each key before the reader sees it, so the same text reads
    // without an error.
    EXPECT_TRUE(from_value_tree<AddBlockRuleInput>(json::parse(c.in))) << c.in;
  }
  // Inside a map-local response: the match and its conditions.
  const std::string head = R"({"name":"n","urlPattern":"*","match":)";
  // Each piece added to the head closes the match and then the rule.
  EXPECT_EQ(from_buffered<AddMapLocalRuleInput>(head + R"({"headers":[],"headers":[]}})"),
            std::unexpected("duplicate field `headers`"));
  EXPECT_EQ(from_buffered<AddMapLocalRuleInput>(
                head + R"({"queryParams":[{"name":"a","op":"exists","op":"exists"}]}})"),
            std::unexpected("duplicate field `op`"));
  EXPECT_EQ(
      from_buffered<AddMapLocalRuleInput>(head + R"({"bodyJsonPath":[{"path":"a","value":1,"value":2}]}})"),
      std::unexpected("duplicate field `value`"));
  // Any JSON value held as a value keeps the later of two equal keys, as a parsed value does.
  const auto any =
      from_buffered<AddMapLocalRuleInput>(head + R"({"bodyJsonPath":[{"path":"a","value":{"k":1,"k":2}}]}})");
  // The repeated k is inside a value that is stored as it is and not read into fields, so there is
  // no field to be given twice.
  ASSERT_TRUE(any) << any.error();
  // The later value, 2, wins.
  EXPECT_EQ(any->rule.response.match->body_json_path.at(0).value, json({{"k", 2}}));
}

// The map-local counterpart of input(): both required fields are set first, then the change is
// applied.
NewMapLocalRuleInput map_local(auto change) {
  NewMapLocalRuleInput in;
  in.name = "n";
  in.url_pattern = "*";
  change(in);
  return in;
}

TEST(AddMapLocalRuleInput, ReadsTheRuleItsResponseAndItsAnnotationsAsBufferedContent) {
  // Wraps the changed rule in the add input and leaves the assignment at its default. The
  // parameter is generic because each lambda passed in has its own type.
  const auto rule = [](auto change) {
    AddMapLocalRuleInput in;
    in.rule = map_local(change);
    return in;
  };
  // The two required keys without braces, so that a row can add more keys after them and close the
  // object itself.
  const std::string h = R"("name":"n","urlPattern":"*")";
  // The expected result of the row that mixes the notations: page is written as an array, debug as
  // an object whose operator is {"exists":null}.
  MapLocalMatch match;
  match.query_params = {{"page", MapLocalConditionOp::Equals, "1"},
                        {"debug", MapLocalConditionOp::Exists, ""}};
  // The row gives no operator, so equals is filled in, and the 42 must stay a number and not
  // become text.
  match.body_json_path = {{"user.id", MapLocalConditionOp::Equals, json(42)}};
  // A match of {} is kept as an empty match, while null gives none. For the status code, 65536 is
  // one more than a u16 can hold, and 200.0 is refused as a floating point number although its
  // value is whole. In the rows with several faults the required keys are reported before the
  // response, the response before the annotations, and those before the assignment.
  const struct {
    std::string in;
    std::expected<AddMapLocalRuleInput, std::string> out;
  } cases[] = {
      {"{" + h + "}", rule([](auto&) {})},
      {"{" + h +
           R"(,"sourceType":"inline","body":"hi","statusCode":201,"responseHeaders":[{"name":"a","value":"b"}]})",
       rule([](auto& in) {
         // The source type is a member of the rule input itself, while the body, status code and
         // headers belong to its nested response. In the arguments they all stand at the same
         // level.
         in.source_type = McpMapLocalSourceType::Inline;
         in.response.body = "hi";
         in.response.status_code = 201;
         in.response.response_headers = {{"a", "b"}};
       })},
      {"{" + h + R"(,"sourceType":{"remoteUrl":null},"remoteUrl":"https://x","enabled":false,"priority":4})",
       rule([](auto& in) {
         in.source_type = McpMapLocalSourceType::RemoteUrl;
         // The remote URL is kept beside the source type and not in the nested response.
         in.remote_url = "https://x";
         in.enabled = false;
         in.priority = 4;
       })},
      {"{" + h +
           R"(,"match":{"queryParams":[["page","equals","1"],{"name":"debug","op":{"exists":null}}],"bodyJsonPath":[{"path":"user.id","value":42}]}})",
       rule([&](auto& in) { in.response.match = match; })},
      {"{" + h + R"(,"match":{},"body":null,"statusCode":null,"remoteUrl":null,"method":null})",
       rule([](auto& in) { in.response.match = MapLocalMatch{}; })},
      {"{" + h + R"(,"match":null})", rule([](auto&) {})},
      {"{" + h + R"(,"externalKey":"k","tags":{"t":"v"},"assignTo":"ruleLibrary"})",
       [&] {
         // Annotations are part of the rule, so they are set through the change; the assignment is
         // outside it and is set on the result afterwards.
         auto in = rule([](auto& r) { r.annotations = {"k", {{"t", "v"}}}; });
         in.assignment.assign_to = McpAssignTarget::RuleLibrary;
         return in;
       }()},
      // Required keys first, then the response, then the annotations, then the assignment.
      {R"({"match":{"headers":null},"name":"n"})", std::unexpected("missing field `urlPattern`")},
      {"{" + h + R"(,"tags":[],"match":{"headers":null}})",
       std::unexpected("invalid type: unit value, expected a sequence")},
      {"{" + h + R"(,"assignTo":"x","tags":[]})", std::unexpected("invalid type: sequence, expected a map")},
      {"{" + h + R"(,"sourceType":"Inline"})",
       std::unexpected("unknown variant `Inline`, expected one of `localFile`, `remoteUrl`, `inline`")},
      {"{" + h + R"(,"sourceType":null})",
       std::unexpected("invalid type: unit value, expected string or map")},
      {"{" + h + R"(,"localPath":null})", std::unexpected("invalid type: unit value, expected a string")},
      {"{" + h + R"(,"responseHeaders":null})",
       std::unexpected("invalid type: unit value, expected a sequence")},
      {"{" + h + R"(,"responseHeaders":[{"name":"a"}]})", std::unexpected("missing field `value`")},
      {"{" + h + R"(,"statusCode":65536})", std::unexpected("invalid value: integer `65536`, expected u16")},
      {"{" + h + R"(,"statusCode":200.0})",
       std::unexpected("invalid type: floating point `200.0`, expected u16")},
      {"{" + h + R"(,"match":"x"})",
       std::unexpected("invalid type: string \"x\", expected struct MapLocalMatch")},
      {"{" + h + R"(,"match":{"bodyContains":1}})",
       std::unexpected("invalid type: integer `1`, expected a string")},
      {"{" + h + R"(,"match":{"headers":[{"op":"exists"}]}})", std::unexpected("missing field `name`")},
      {"{" + h + R"(,"match":{"headers":[[]]}})",
       std::unexpected("invalid length 0, expected struct MapLocalCondition with 3 elements")},
      {"{" + h + R"(,"match":{"headers":[{"name":"a","value":null}]}})",
       std::unexpected("invalid type: unit value, expected a string")},
      {"{" + h + R"(,"match":{"bodyJsonPath":[{"value":1}]}})", std::unexpected("missing field `path`")},
      // An empty object or one of two keys is refused as a parsed value refuses it.
      {"{" + h + R"(,"match":{"headers":[{"name":"a","op":{}}]}})",
       std::unexpected("invalid value: map, expected map with a single key")},
      {"{" + h + R"(,"match":{"headers":[{"name":"a","op":{"equals":null,"exists":null}}]}})",
       std::unexpected("invalid value: map, expected map with a single key")},
      {"{" + h + R"(,"match":{"headers":[{"name":"a","op":{"same":null}}]}})",
       std::unexpected("unknown variant `same`, expected one of `equals`, `exists`, `absent`")},
      {"{" + h + R"(,"match":{"headers":[{"name":"a","op":{"absent":[]}}]}})",
       std::unexpected("invalid type: sequence, expected unit")},
      {"{" + h + R"(,"match":{"headers":[{"name":"a","op":"Equals"}]}})",
       std::unexpected("unknown variant `Equals`, expected one of `equals`, `exists`, `absent`")},
  };
  // Buffered text and parsed values must agree on each row, including which fault is named first.
  for (const auto& c : cases) {
    EXPECT_EQ(from_buffered<AddMapLocalRuleInput>(std::string_view(c.in)), c.out) << c.in;
    EXPECT_EQ(from_value_tree<AddMapLocalRuleInput>(json::parse(c.in)), c.out) << c.in;
  }
}

TEST(UpdateMapLocalRuleInput, RequiresTheIdentityAndEnabledAndTakesNoAnnotations) {
  // The tag value 1 makes an add input fail, as the tests above show. Here the read must succeed,
  // which proves that the tags key is skipped and not checked.
  const std::string full =
      R"({"id":"r","name":"n","urlPattern":"*","enabled":true,"priority":3,"tags":{"a":1}})";
  const auto read = from_buffered<UpdateMapLocalRuleInput>(std::string_view(full));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->source_type, McpMapLocalSourceType::LocalFile);  // an omitted source resets to a file
  // The first row lacks both id and urlPattern and reports id, the earlier of the two. The switch
  // has no default in an update, and null does not stand in for a value.
  const struct {
    std::string in;
    std::string error;
  } cases[] = {
      {R"({"name":"n","enabled":true})", "missing field `id`"},
      {R"({"id":"r","name":"n","urlPattern":"*"})", "missing field `enabled`"},
      {R"({"id":"r","name":"n","urlPattern":"*","enabled":null})",
       "invalid type: unit value, expected a boolean"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(from_buffered<UpdateMapLocalRuleInput>(std::string_view(c.in)), std::unexpected(c.error))
        << c.in;
}

// The three kinds without nested parts: defaults of an input that names only what it must, the order in
// which missing keys are reported, and a value that is no object.
TEST(NewRuleInputs, DefaultTheSwitchesAndReportMissingKeysInOrder) {
  // With only the required keys, a breakpoint stops requests and not responses, and is enabled.
  const auto bp = from_buffered<NewBreakpointInput>(std::string_view(R"({"name":"n","urlPattern":"*"})"));
  ASSERT_TRUE(bp) << bp.error();
  EXPECT_TRUE(bp->break_request);
  EXPECT_FALSE(bp->break_response);
  EXPECT_TRUE(bp->enabled);
  // One check for three optional members: none of them may hold a value when its key is omitted.
  EXPECT_FALSE(bp->method || bp->priority || bp->annotations.external_key);

  // A throttle rule without delays is valid and adds none in either direction.
  const auto th = from_buffered<NewThrottleRuleInput>(std::string_view(R"({"name":"n","urlPattern":"*"})"));
  ASSERT_TRUE(th) << th.error();
  EXPECT_EQ(th->request_delay_ms, 0u);
  EXPECT_EQ(th->response_delay_ms, 0u);
  EXPECT_TRUE(th->enabled);

  // A script rule needs a third key, the script itself. Like a breakpoint, it acts on requests and
  // not on responses unless told otherwise.
  const auto sc =
      from_buffered<NewScriptRuleInput>(std::string_view(R"({"name":"n","urlPattern":"*","script":"1"})"));
  ASSERT_TRUE(sc) << sc.error();
  EXPECT_TRUE(sc->run_on_request);
  EXPECT_FALSE(sc->run_on_response);
  EXPECT_TRUE(sc->enabled);

  // Each text is read as all three kinds, and an empty expected string means that the read
  // succeeds. A kind skips the keys of the others: requestDelayMs of 1.5 is an error only for the
  // throttle rule. With a bad tag and no script, the script rule reports the missing script,
  // because its own fields are read before the annotations.
  const struct {
    std::string in;
    std::string bp, th, sc;
  } cases[] = {
      {"{}", "missing field `name`", "missing field `name`", "missing field `name`"},
      {R"({"urlPattern":"*"})", "missing field `name`", "missing field `name`", "missing field `name`"},
      {R"({"name":"n","urlPattern":"*","description":"ignored","tags":{"a":1}})",
       "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string",
       "missing field `script`"},
      {R"({"name":"n","urlPattern":"*","script":"1","breakRequest":null,"requestDelayMs":-1,
           "runOnRequest":null})",
       "invalid type: unit value, expected a boolean", "invalid value: integer `-1`, expected u64",
       "invalid type: unit value, expected a boolean"},
      {R"({"name":"n","urlPattern":"*","script":"1","requestDelayMs":1.5})", "",
       "invalid type: floating point `1.5`, expected u64", ""},
      {"[]", "invalid type: sequence, expected struct NewBreakpointInput",
       "invalid type: sequence, expected struct NewThrottleRuleInput",
       "invalid type: sequence, expected struct NewScriptRuleInput"},
  };
  // Takes any of the result types and turns success into an empty string, so one table can hold
  // the expectations for all three kinds.
  const auto error_of = [](const auto& read) { return read ? std::string() : read.error(); };
  for (const auto& c : cases) {
    // Parsed once and shared by the three reads, which must therefore leave it unchanged.
    const json value = json::parse(c.in);
    EXPECT_EQ(error_of(from_value_tree<NewBreakpointInput>(value)), c.bp) << c.in;
    EXPECT_EQ(error_of(from_value_tree<NewThrottleRuleInput>(value)), c.th) << c.in;
    EXPECT_EQ(error_of(from_value_tree<NewScriptRuleInput>(value)), c.sc) << c.in;
  }
}

TEST(NewRuleInputs, BuildTheStoredRuleWithTheIdTimesAndAnnotations) {
  // Uses the add input, so that the flattened annotations and the assignment are read together
  // with the rule.
  const auto in = from_buffered<AddScriptRuleInput>(std::string_view(
      R"({"name":"n","urlPattern":"*/a","script":"x","method":"GET","priority":4,"externalKey":"k",
          "tags":{"t":"v"},"assignTo":"shared"})"));
  ASSERT_TRUE(in) << in.error();
  // The assignment stays with the input: only in->rule is passed on below, so the stored rule does
  // not record where it was assigned.
  EXPECT_EQ(in->assignment.assign_to, McpAssignTarget::Shared);
  // The extra 5 below the second makes a conversion that rounds to whole seconds fail the two time
  // checks.
  const auto now = *base::Timestamp::from_unix(1'800'000'000, 5);
  // The id and the time come from the caller and not from the arguments, which keeps the result
  // predictable here.
  const ScriptRule rule = new_rule_from(in->rule, "id1", now);
  EXPECT_EQ(rule.common.id, "id1");
  EXPECT_EQ(rule.common.url_pattern, "*/a");
  EXPECT_EQ(rule.common.method, "GET");
  EXPECT_EQ(rule.common.priority, 4);
  // The annotations are nested in the input but end up directly among the rule's common fields.
  EXPECT_EQ(rule.common.external_key, "k");
  EXPECT_EQ(rule.common.tags, (std::map<std::string, std::string>{{"t", "v"}}));
  // A new rule has one moment for both times, so creation and last update start out equal.
  EXPECT_EQ(rule.common.created_at, now);
  EXPECT_EQ(rule.common.updated_at, now);
  EXPECT_EQ(rule.script, "x");
  // Not given in the arguments: the input's default carries over into the stored rule.
  EXPECT_TRUE(rule.run_on_request);
}

// The update inputs replace the whole rule: the switches they require, and the annotation keys they
// never read.
TEST(UpdateRuleInputs, RequireTheirKeysInOrderAndIgnoreAnnotations) {
  // An empty string again means success. In the second row a breakpoint lacks both of its own
  // switches and enabled as well, and reports breakRequest, so its switches are checked before
  // enabled. The third row adds breakRequest and moves the breakpoint's error on to breakResponse,
  // while the other three kinds are complete.
  const struct {
    std::string in;
    std::string block, breakpoint, throttle, script;
  } cases[] = {
      {R"({"name":"n"})", "missing field `id`", "missing field `id`", "missing field `id`",
       "missing field `id`"},
      {R"({"id":"i","name":"n","urlPattern":"*","script":"s"})", "missing field `enabled`",
       "missing field `breakRequest`", "missing field `enabled`", "missing field `enabled`"},
      {R"({"id":"i","name":"n","urlPattern":"*","script":"s","enabled":true,"breakRequest":true})", "",
       "missing field `breakResponse`", "", ""},
  };
  const auto error_of = [](const auto& read) { return read ? std::string() : read.error(); };
  // The four kinds read the same value, so keys that only one of them knows, such as script, must
  // be skipped by the rest.
  for (const auto& c : cases) {
    const json value = json::parse(c.in);
    EXPECT_EQ(error_of(from_value_tree<UpdateBlockRuleInput>(value)), c.block) << c.in;
    EXPECT_EQ(error_of(from_value_tree<UpdateBreakpointInput>(value)), c.breakpoint) << c.in;
    EXPECT_EQ(error_of(from_value_tree<UpdateThrottleRuleInput>(value)), c.throttle) << c.in;
    EXPECT_EQ(error_of(from_value_tree<UpdateScriptRuleInput>(value)), c.script) << c.in;
  }
  const auto block = from_buffered<UpdateBlockRuleInput>(std::string_view(
      R"({"id":"i","name":"n","urlPattern":"*","enabled":false,"priority":3,"tags":{"a":"b"}})"));
  ASSERT_TRUE(block) << block.error();
  // An update that leaves the action out does not keep the stored one: the input holds the
  // default, forbidden.
  EXPECT_TRUE(std::holds_alternative<BlockAction::Forbidden>(block->action.value));
  // Omitted optional parts come out empty in the same way, so a caller who wants to keep them has
  // to send them again.
  EXPECT_FALSE(block->method || block->client);
}

TEST(McpRuleInputSchemas, AreGeneratedFromTheRecords) {
  // One builder serves the whole test. Its definitions collect the types that are referred to, and
  // the checks between the calls depend on what has been generated by then.
  json_form::SchemaBuilder b(json_form::SchemaMode::Input);
  const json add = b.definition_of<AddBlockRuleInput>();
  EXPECT_EQ(add["description"], "Input for adding one Block List rule.");
  // Only the keys without a default are required, in the order of the fields, since arrays are
  // compared element by element.
  EXPECT_EQ(add["required"], json({"name", "urlPattern"}));
  // Iterating over a JSON object goes in key order, so the expected list is alphabetical. It holds
  // externalKey, tags, assignTo and scenarioId at the top level, which shows that the annotations
  // and the assignment are flattened and not nested under keys of their own.
  std::vector<std::string> keys;
  for (const auto& [key, _] : add["properties"].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"action", "assignTo", "client", "enabled", "externalKey", "method",
                                      "name", "priority", "scenarioId", "tags", "urlPattern"}));
  EXPECT_EQ(add["properties"]["enabled"]["default"], true);
  // The default is the action as it would be written in JSON, so a pair that starts with a string
  // makes an object here, not an array.
  EXPECT_EQ(add["properties"]["action"]["default"], json({{"type", "forbidden"}}));
  // An optional part has null as its default, which the reader accepts as absent. The tags default
  // to an empty object instead, because null is an error for them.
  EXPECT_EQ(add["properties"]["client"]["default"], nullptr);
  EXPECT_EQ(add["properties"]["tags"]["default"], json::object());
  EXPECT_EQ(add["properties"]["tags"]["description"],
            "Free-form `key: value` labels, for filtering listings later.");
  // The schema names scenario as the default although the member also accepts null.
  EXPECT_EQ(add["properties"]["assignTo"]["default"], "scenario");
  EXPECT_EQ(add["properties"]["assignTo"]["description"], "Assignment destination. Defaults to `scenario`.");
  // None of these variants has its own description, so they share a single enum list.
  EXPECT_EQ(b.definitions()["McpAssignTarget"],
            json::parse(R"({"description":"Where a newly created rule is assigned.","type":"string",
                            "enum":["scenario","shared","ruleLibrary"]})"));

  const json map_local = b.definition_of<AddMapLocalRuleInput>();
  // Sixteen keys: the five general ones (name, urlPattern, enabled, method, priority), the source
  // type with its path and URL, the four of the response, two annotations and two for the
  // assignment.
  EXPECT_EQ(map_local["properties"].size(), 16u);
  EXPECT_EQ(map_local["required"], json({"name", "urlPattern"}));
  // The default is an empty array, in line with the reader, which refuses null for the headers.
  EXPECT_EQ(map_local["properties"]["responseHeaders"]["default"], json::array());
  EXPECT_EQ(map_local["properties"]["sourceType"]["default"], "localFile");
  // Variants without a description are gathered in one enum entry, and the described one gets an
  // entry of its own with a constant.
  EXPECT_EQ(b.definitions()["McpMapLocalSourceType"], json::parse(R"({
      "description": "Source type exposed through the MCP schema.",
      "oneOf": [{"type": "string", "enum": ["localFile", "remoteUrl"]},
                {"type": "string", "const": "inline",
                 "description": "Serve `body` directly from the rule \u2014 no file to write, no filesystem\naccess needed."}]})"));
  const json update = b.definition_of<UpdateMapLocalRuleInput>();
  // An update needs the id to find its rule, and enabled loses its default, so both join the
  // required list in field order.
  EXPECT_EQ(update["required"], json({"id", "name", "urlPattern", "enabled"}));
  // Twelve keys: the sixteen of the add input without priority, the two annotations and the two
  // assignment keys, and with the id added.
  EXPECT_EQ(update["properties"].size(), 12u);
  EXPECT_FALSE(update["properties"].contains("priority"));
  EXPECT_FALSE(b.definitions().contains("McpMapLocalResponseInput"));  // flattened, never referred to
}

}  // namespace
}  // namespace corvane::models
