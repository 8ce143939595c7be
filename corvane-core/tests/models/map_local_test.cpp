// Map-local rules as JSON: key order, match conditions, the canonical form without local paths,
// exact enum spellings, and the schemas' descriptions, defaults and required lists.
#include "models/map_local.h"

#include <gtest/gtest.h>

#include "models/test_time.h"

#include "models/sha256_text.h"

#include "models/json_schema.h"

namespace corvane::models {
namespace {

using json_form::from_value_tree;
using json_form::to_value_tree;
using json_form::write_compact;
using nlohmann::json;

// A whole second, so the times in the expected texts have no fractional part.
constexpr base::Timestamp kMapLocalTime = testing::at(1714550400, 0);  // 2024-05-01T08:00:00Z

// Sets only what an inline rule needs and leaves the remote URL, status code, headers, match,
// method, priority and tags at their defaults. The tests rely on this to see which unset fields
// are left out of the JSON.
MapLocalRule inline_rule() {
  MapLocalRule r;
  r.common.id = "m1";
  r.common.name = "Login";
  r.common.url_pattern = "https://api.test/login";
  r.common.created_at = kMapLocalTime;
  r.common.updated_at = kMapLocalTime;
  r.source_type = MapLocalSourceType::Inline;
  r.body = "{\"ok\":true}";
  return r;
}

TEST(MapLocalRule, WritesItsKeysBetweenUrlPatternAndEnabled) {
  MapLocalRule r = inline_rule();
  // An empty localPath is still written, while the other unset fields leave no key at all. The
  // rule's own keys sit in the middle of the common ones: after urlPattern and before enabled.
  EXPECT_EQ(write_compact(r),
            R"({"id":"m1","name":"Login","urlPattern":"https://api.test/login","sourceType":"inline",)"
            R"("localPath":"","body":"{\"ok\":true}","enabled":true,)"
            R"("createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00Z"})");

  // The body set by inline_rule stays in place, and the expected text holds localPath, remoteUrl
  // and body together: the stored form writes what is set, whatever the source type.
  r.source_type = MapLocalSourceType::RemoteUrl;
  r.local_path = "/tmp/a.json";
  r.remote_url = "https://cdn.test/a.json";
  r.status_code = 201;
  // Two headers of the same name must both survive in order, which is why they are written as an
  // array of name and value pairs and not as an object.
  r.response_headers = {{"X-Mock", "1"}, {"X-Mock", "2"}};
  // A match that is present but empty is written as "match":{}, unlike an unset one, which has no
  // key in the first text above.
  r.match = MapLocalMatch{};
  r.common.method = "POST";
  r.common.priority = 3;
  r.common.tags = {{"t", "v"}};
  EXPECT_EQ(
      write_compact(r),
      R"({"id":"m1","name":"Login","urlPattern":"https://api.test/login","sourceType":"remoteUrl",)"
      R"("localPath":"/tmp/a.json","remoteUrl":"https://cdn.test/a.json","body":"{\"ok\":true}",)"
      R"("statusCode":201,"responseHeaders":[{"name":"X-Mock","value":"1"},{"name":"X-Mock","value":"2"}],)"
      R"("match":{},"enabled":true,"method":"POST","priority":3,"tags":{"t":"v"},)"
      R"("createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00Z"})");
}

TEST(MapLocalMatch, ConditionsAreWrittenWithAllTheirKeys) {
  MapLocalMatch m;
  m.query_params = {{"page", MapLocalConditionOp::Equals, "2"}};
  m.headers = {{"Authorization", MapLocalConditionOp::Exists, ""}};
  // An empty string is not the same as no condition: the key is written with "" as its value.
  m.body_contains = "";
  // The JSON path conditions hold any JSON value. The first has a null, which is written and not
  // dropped; the second gives its keys as b then a, and they come out sorted.
  m.body_json_path = {{"user.id", MapLocalConditionOp::Equals, nullptr},
                      {"$.items[0]", MapLocalConditionOp::Absent, json::parse(R"({"b":[1,"2"],"a":1.5})")}};
  // The direct writer keeps the order of the record's fields: queryParams, headers, bodyContains,
  // bodyJsonPath, and name before op before value.
  EXPECT_EQ(write_compact(m),
            R"({"queryParams":[{"name":"page","op":"equals","value":"2"}],)"
            R"("headers":[{"name":"Authorization","op":"exists","value":""}],"bodyContains":"",)"
            R"("bodyJsonPath":[{"path":"user.id","op":"equals","value":null},)"
            R"({"path":"$.items[0]","op":"absent","value":{"a":1.5,"b":[1,"2"]}}]})");
  // The value tree holds its objects in key order, so the same content dumps with bodyContains
  // first and op before path. Text whose key order matters has to come from the direct writer.
  EXPECT_EQ(to_value_tree(m).dump(),
            R"({"bodyContains":"","bodyJsonPath":[{"op":"equals","path":"user.id","value":null},)"
            R"({"op":"absent","path":"$.items[0]","value":{"a":1.5,"b":[1,"2"]}}],)"
            R"("headers":[{"name":"Authorization","op":"exists","value":""}],)"
            R"("queryParams":[{"name":"page","op":"equals","value":"2"}]})");
}

TEST(MapLocalRule, CanonicalFormDropsIdentityTimesAndLocalPaths) {
  MapLocalRule r = inline_rule();
  r.local_path = "/Users/me/fixtures/login.json";
  r.remote_url = "https://cdn.test/a";
  // The digest is the SHA-256 of the compact JSON without id, createdAt and updatedAt. The
  // localPath key stays but is emptied, and remoteUrl is left out because an inline rule does not
  // use it. Changing the key order or spacing of this text would change the digest.
  EXPECT_EQ(
      *canonical_digest(r),
      testing::sha256_hex(R"({"name":"Login","urlPattern":"https://api.test/login","sourceType":"inline",)"
                          R"("localPath":"","body":"{\"ok\":true}","enabled":true})"));

  // Changes only what the digest leaves out for an inline rule: the id, the creation time, the
  // local path and the unused remote URL. The same rule kept on another machine therefore compares
  // equal.
  MapLocalRule moved = r;
  moved.common.id = "m2";
  moved.common.created_at = testing::at(kMapLocalTime.seconds() + 60, 1);
  moved.local_path = "C:\\fixtures\\login.json";
  moved.remote_url = "https://elsewhere.test/";
  EXPECT_EQ(canonical_digest(moved), canonical_digest(r));

  // Once the source is a remote URL, the URL is part of what the rule does, so it enters the
  // canonical text between localPath and body and two different URLs give different digests.
  MapLocalRule remote = r;
  remote.source_type = MapLocalSourceType::RemoteUrl;
  EXPECT_EQ(*canonical_digest(remote),
            testing::sha256_hex(
                R"({"name":"Login","urlPattern":"https://api.test/login","sourceType":"remoteUrl",)"
                R"("localPath":"","remoteUrl":"https://cdn.test/a","body":"{\"ok\":true}","enabled":true})"));
  MapLocalRule other_remote = remote;
  other_remote.remote_url = "https://cdn.test/b";
  EXPECT_NE(canonical_digest(other_remote), canonical_digest(remote));
}

TEST(MapLocalEnums, ReadExactSpellings) {
  EXPECT_EQ(from_value_tree<MapLocalSourceType>("localFile"), MapLocalSourceType::LocalFile);
  // A variant may also be given as an object with the variant's name as its single key and null as
  // the value.
  EXPECT_EQ(from_value_tree<MapLocalSourceType>(json::parse(R"({"inline":null})")),
            MapLocalSourceType::Inline);
  // Spellings are compared byte for byte: other capitals, an underscore or a trailing space each
  // make an unknown variant, and the message repeats the text as given.
  for (const char* bad : {"LocalFile", "local_file", "inline "})
    EXPECT_EQ(
        from_value_tree<MapLocalSourceType>(bad).error(),
        std::string("unknown variant `") + bad + "`, expected one of `localFile`, `remoteUrl`, `inline`");
  // These variants carry no data, so a payload other than null is refused with an error about the
  // payload, not about the name.
  EXPECT_EQ(from_value_tree<MapLocalSourceType>(json::parse(R"({"inline":1})")).error(),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(from_value_tree<MapLocalConditionOp>(1).error(),
            "invalid type: integer `1`, expected string or map");
}

TEST(MapLocalConditions, ReadFromValueTrees) {
  using C = MapLocalCondition;
  using Op = MapLocalConditionOp;
  // A condition reads from an object or from an array of its fields in order. Only the name is
  // required: ["d"] takes equals and "" for the rest, while [] and an object without a name fail.
  // Unknown keys such as extra are skipped, but a fourth array element is an error. One bad
  // element fails the whole list.
  const struct {
    std::string_view in;
    std::expected<std::vector<C>, std::string> out;
  } cases[] = {
      {R"([])", std::vector<C>{}},
      {R"([{"name":"a"},{"name":"b","op":"exists","extra":1},["c","absent","x"],["d"]])",
       std::vector<C>{
           {"a", Op::Equals, ""}, {"b", Op::Exists, ""}, {"c", Op::Absent, "x"}, {"d", Op::Equals, ""}}},
      {R"([{"name":"a"},5])",
       std::unexpected("invalid type: integer `5`, expected struct MapLocalCondition")},
      {R"([{"op":"exists"}])", std::unexpected("missing field `name`")},
      {R"([[]])", std::unexpected("invalid length 0, expected struct MapLocalCondition with 3 elements")},
      {R"([["a","equals","",1]])", std::unexpected("invalid length 4, expected fewer elements in array")},
      {R"(null)", std::unexpected("invalid type: unit value, expected a sequence")},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_tree<std::vector<C>>(json::parse(c.in)), c.out) << c.in;

  // Only the path is given, so the operator falls back to equals and the value to null.
  const auto path = from_value_tree<MapLocalJsonPathCondition>(json::parse(R"({"path":"a.b"})"));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->op, Op::Equals);
  EXPECT_TRUE(path->value.is_null());
  // The array form works here too, and its operator may itself be written as a single-key object.
  // The third element is taken whole as the expected value.
  EXPECT_EQ(
      from_value_tree<MapLocalJsonPathCondition>(json::parse(R"(["a",{"exists":null},{"k":[1]}])"))->value,
      json::parse(R"({"k":[1]})"));
  // bodyContains accepts null as not set, and an empty list equals an omitted one, so the result
  // is the default match.
  EXPECT_EQ(from_value_tree<MapLocalMatch>(json::parse(R"({"bodyContains":null,"headers":[]})")),
            MapLocalMatch{});
  // The lists may be left out but may not be null.
  EXPECT_EQ(from_value_tree<MapLocalMatch>(json::parse(R"({"queryParams":null})")).error(),
            "invalid type: unit value, expected a sequence");
}

TEST(MapLocalSchemas, CarryTheirDescriptionsDefaultsAndRequiredLists) {
  // Only two types are asked for. The definitions of the conditions and of their operator are
  // added along the way, because MapLocalMatch refers to them, and the checks below look all five
  // up in the same builder.
  json_form::SchemaBuilder input(json_form::SchemaMode::Input);
  input.schema_of<MapLocalMatch>();
  input.schema_of<MapLocalHeader>();
  const json& defs = input.definitions();
  // Parsed JSON is compared, so the order of keys does not matter, but the order inside arrays
  // such as required does. The op reference is wrapped in allOf so that a default can stand beside
  // it.
  EXPECT_EQ(defs.at("MapLocalCondition"), json::parse(R"({
    "type": "object",
    "description": "A condition on a named query parameter or request header.",
    "properties": {
      "name": {"type": "string", "description": "Query parameter or header name. Header names compare\ncase-insensitively; query parameter names do not."},
      "op": {"allOf": [{"$ref": "#/definitions/MapLocalConditionOp"}], "default": "equals"},
      "value": {"type": "string", "default": "", "description": "Expected value. Ignored unless `op` is `equals`."}
    },
    "required": ["name"]
  })"));
  // Each variant has its own description, so the enum is a oneOf of constants and not a plain list
  // of names.
  EXPECT_EQ(defs.at("MapLocalConditionOp"), json::parse(R"({
    "description": "How a [`MapLocalCondition`] or [`MapLocalJsonPathCondition`] compares the\nvalue it selected out of the request.",
    "oneOf": [
      {"type": "string", "const": "equals", "description": "Present and exactly equal to the configured value."},
      {"type": "string", "const": "exists", "description": "Present with any value."},
      {"type": "string", "const": "absent", "description": "Not present at all."}
    ]
  })"));
  // There is no required list, since each condition may be left out. Only bodyContains allows
  // null, which matches what the reader accepts.
  EXPECT_EQ(defs.at("MapLocalMatch"), json::parse(R"({
    "type": "object",
    "description": "Extra request conditions layered on a rule's URL pattern and method filter.\n\nEvery listed condition must hold for the rule to answer, which is what lets\none endpoint carry several fixtures: `?page=1` vs `?page=2`, valid vs\ninvalid credentials, authenticated vs anonymous.",
    "properties": {
      "queryParams": {"type": "array", "items": {"$ref": "#/definitions/MapLocalCondition"}},
      "headers": {"type": "array", "items": {"$ref": "#/definitions/MapLocalCondition"}},
      "bodyContains": {"type": ["string", "null"], "description": "Substring the request body must contain, compared on the body's lossy\nUTF-8 form."},
      "bodyJsonPath": {"type": "array", "items": {"$ref": "#/definitions/MapLocalJsonPathCondition"}}
    }
  })"));
  EXPECT_EQ(defs.at("MapLocalHeader"), json::parse(R"({
    "type": "object",
    "description": "A response header sent with a mocked Map Local response.\n\nModelled as a named pair rather than a tuple so it reads the same in the\npersisted rule files, the MCP schema, and the panel's editor rows.",
    "properties": {"name": {"type": "string"}, "value": {"type": "string"}},
    "required": ["name", "value"]
  })"));
  // The expected value may be of any JSON type, which the schema spells out as a choice of six,
  // with null as the default.
  EXPECT_EQ(defs.at("MapLocalJsonPathCondition"), json::parse(R"({
    "type": "object",
    "description": "A condition on a JSON value inside the request body.",
    "properties": {
      "path": {"type": "string", "description": "Path into the request body, e.g. `user.email` or `items[0].id`. A\nleading `$.` is accepted and ignored."},
      "op": {"allOf": [{"$ref": "#/definitions/MapLocalConditionOp"}], "default": "equals"},
      "value": {
        "anyOf": [{"type": "string"}, {"type": "number"}, {"type": "boolean"}, {"type": "null"}, {"type": "object"}, {"type": "array"}],
        "default": null,
        "description": "Expected value. Ignored unless `op` is `equals`. A JSON string also\nmatches the equivalent number or boolean (`\"42\"` matches `42`) so a\nfixture written with string values keeps working."
      }
    },
    "required": ["path"]
  })"));

  // On output, fields with a default are written as well, so op and value join the required list.
  // MapLocalMatch still has none, because it leaves out conditions that are not set.
  json_form::SchemaBuilder output(json_form::SchemaMode::Output);
  EXPECT_EQ(output.definition_of<MapLocalCondition>()["required"], json::parse(R"(["name","op","value"])"));
  EXPECT_EQ(output.definition_of<MapLocalJsonPathCondition>()["required"],
            json::parse(R"(["path","op","value"])"));
  EXPECT_FALSE(output.definition_of<MapLocalMatch>().contains("required"));
}

}  // namespace
}  // namespace corvane::models
