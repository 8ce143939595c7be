// Block rules as JSON: key order with and without an action or client, the canonical form, the
// tagged forms read, and one schema per variant.
#include "models/block_rule.h"

#include <gtest/gtest.h>

#include "models/test_time.h"

#include "models/json_schema.h"

namespace corvane::models {
namespace {

using json_form::from_value_tree;
using json_form::to_value_tree;
using json_form::write_compact;
using nlohmann::json;

constexpr base::Timestamp kT = testing::at(1714550400, 0);
constexpr std::string_view kTimes =
    R"("createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00Z"})";

BlockRule block_rule() {
  BlockRule r;
  r.common.id = "b1";
  r.common.name = "Ads";
  r.common.url_pattern = "*://ads.test/*";
  r.common.created_at = kT;
  r.common.updated_at = kT;
  return r;
}

TEST(BlockRule, ForbiddenActionAndNoClientLeaveOnlyTheCommonKeys) {
  EXPECT_EQ(write_compact(block_rule()),
            std::string(R"({"id":"b1","name":"Ads","urlPattern":"*://ads.test/*","enabled":true,)") +
                kTimes.data());
}

TEST(BlockRule, ActionAndClientStandBetweenMethodAndPriority) {
  const std::string head = R"({"id":"b1","name":"Ads","urlPattern":"*://ads.test/*","enabled":true,)";
  BlockRule r = block_rule();
  r.action.value = BlockAction::CloseConnection{};
  EXPECT_EQ(write_compact(r), head + R"("action":{"type":"closeConnection"},)" + kTimes.data());

  r.common.method = "GET";
  r.action.value = BlockAction::Hang{250};
  r.client = BlockClientTarget{BlockClientTarget::RemoteIp{"192.168.1.20"}};
  r.common.priority = 1;
  EXPECT_EQ(write_compact(r), head +
                                  R"("method":"GET","action":{"type":"hang","holdMs":250},)"
                                  R"("client":{"type":"remoteIp","ip":"192.168.1.20"},"priority":1,)" +
                                  kTimes.data());
  EXPECT_EQ(to_value_tree(r.action).dump(), R"({"holdMs":250,"type":"hang"})");
  EXPECT_EQ(to_value_tree(BlockClientTarget{BlockClientTarget::Application{"Safari"}}).dump(),
            R"({"name":"Safari","type":"application"})");
}

TEST(BlockRule, CanonicalFormIgnoresIdentityButNotTheHold) {
  BlockRule a = block_rule();
  a.action.value = BlockAction::Hang{5000};
  BlockRule b = a;
  b.common.id = "b2";
  b.common.updated_at = testing::at(kT.seconds() + 5, 0);
  EXPECT_EQ(canonical_digest(a), canonical_digest(b));
  b.action.value = BlockAction::Hang{5001};
  EXPECT_NE(canonical_digest(a), canonical_digest(b));
}

TEST(BlockAction, ReadsTaggedObjectsAndArrays) {
  using A = BlockAction;
  const std::string kActions = "expected one of `forbidden`, `closeConnection`, `hang`";
  const struct {
    std::string_view in;
    std::expected<A, std::string> out;
  } cases[] = {
      {R"({"type":"hang"})", A{A::Hang{90000}}},
      {R"({"holdMs":5000,"type":"hang"})", A{A::Hang{5000}}},
      {R"({"type":"forbidden","holdMs":5000})", A{A::Forbidden{}}},
      {R"(["closeConnection"])", A{A::CloseConnection{}}},
      {R"(["hang"])", A{A::Hang{90000}}},
      {R"(["hang",5000])", A{A::Hang{5000}}},
      {R"({"type":"hang","holdMs":null})", std::unexpected("invalid type: unit value, expected u64")},
      {R"({"type":"hang","holdMs":-1})", std::unexpected("invalid value: integer `-1`, expected u64")},
      {R"({"type":"hang","holdMs":"5"})", std::unexpected("invalid type: string \"5\", expected u64")},
      {R"({"type":2})", std::unexpected("invalid type: integer `2`, expected variant identifier")},
      {R"({"type":"Forbidden"})", std::unexpected("unknown variant `Forbidden`, " + kActions)},
      {R"({"type":"close_connection"})", std::unexpected("unknown variant `close_connection`, " + kActions)},
      {R"({"holdMs":5000})", std::unexpected("missing field `type`")},
      {R"("forbidden")",
       std::unexpected("invalid type: string \"forbidden\", expected internally tagged enum BlockAction")},
      {R"(["hang",1,2])", std::unexpected("invalid length 2, expected 1 element in sequence")},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_tree<A>(json::parse(c.in)), c.out) << c.in;
}

TEST(BlockClientTarget, ReadsTaggedObjectsAndArrays) {
  using T = BlockClientTarget;
  const struct {
    std::string_view in;
    std::expected<T, std::string> out;
  } cases[] = {
      {R"({"type":"remoteIp","ip":"10.0.0.2"})", T{T::RemoteIp{"10.0.0.2"}}},
      {R"({"type":"remoteIp","ip":"phone.local"})", T{T::RemoteIp{"phone.local"}}},
      {R"({"type":"application","name":"Safari"})", T{T::Application{"Safari"}}},
      {R"(["application","Safari"])", T{T::Application{"Safari"}}},
      {R"({"type":"remoteIp"})", std::unexpected("missing field `ip`")},
      {R"({"type":"remoteIp","name":"Safari"})", std::unexpected("missing field `ip`")},
      {R"({"type":"application","name":null})",
       std::unexpected("invalid type: unit value, expected a string")},
      {R"(["remoteIp"])",
       std::unexpected(
           "invalid length 0, expected struct variant BlockClientTarget::RemoteIp with 1 element")},
      {R"(["application"])",
       std::unexpected(
           "invalid length 0, expected struct variant BlockClientTarget::Application with 1 element")},
      {R"({"type":"device"})",
       std::unexpected("unknown variant `device`, expected `application` or `remoteIp`")},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_tree<T>(json::parse(c.in)), c.out) << c.in;
}

TEST(BlockSchemas, OneOfPerVariantWithHoldRequiredOnlyInOutput) {
  json_form::SchemaBuilder input(json_form::SchemaMode::Input);
  const json action = input.definition_of<BlockAction>();
  ASSERT_EQ(action["oneOf"].size(), 3u);
  EXPECT_EQ(action["description"].get<std::string>().substr(0, 58),
            "What the proxy does to a request a Block rule matched.\n\n[`");
  EXPECT_EQ(action["oneOf"][0], json::parse(R"({
    "type": "object",
    "description": "Answer `403 Forbidden`. What \"blocked\" has always meant.",
    "properties": {"type": {"type": "string", "const": "forbidden"}},
    "required": ["type"]
  })"));
  EXPECT_EQ(action["oneOf"][2]["properties"], json::parse(R"({
    "type": {"type": "string", "const": "hang"},
    "holdMs": {"type": "integer", "format": "uint64", "minimum": 0, "default": 90000,
               "description": "How long to hold before dropping, in milliseconds. Must be greater\nthan zero (a zero hold is [`Self::CloseConnection`]) and at most\n[`MAX_BLOCK_HOLD_MS`]."}
  })"));
  EXPECT_EQ(action["oneOf"][2]["required"], json::parse(R"(["type"])"));

  json_form::SchemaBuilder output(json_form::SchemaMode::Output);
  EXPECT_EQ(output.definition_of<BlockAction>()["oneOf"][2]["required"], json::parse(R"(["type","holdMs"])"));

  const json target = input.definition_of<BlockClientTarget>();
  EXPECT_EQ(target["oneOf"][0]["required"], json::parse(R"(["type","name"])"));
  EXPECT_EQ(target["oneOf"][1]["properties"]["type"], json::parse(R"({"type":"string","const":"remoteIp"})"));
  EXPECT_TRUE(target["description"].get<std::string>().ends_with(
      "  in `corvane_blockList_listRules`, which is the signal that says so."));
}

}  // namespace
}  // namespace corvane::models
