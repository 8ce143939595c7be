// A scenario's tool switches (all five keys, which a scenario and a file require) and its
// passthrough host list.
#include "models/scenario_tools.h"

#include <gtest/gtest.h>

namespace corvane::models {
namespace {

using json_form::from_value_tree;
using json_form::write_compact;
using json_form::write_pretty;
using nlohmann::json;

TEST(ScenarioToolStates, WritesAllFiveKeysLikeTheLiveSwitches) {
  // Positional initialisation follows the written key order: map local, breakpoints, block list,
  // network conditioning, scripting. Reordering the struct's fields would silently reassign these
  // values.
  const ScenarioToolStates all{true, true, true, true, true};
  EXPECT_EQ(write_compact(all),
            R"({"mapLocalEnabled":true,"breakpointsEnabled":true,"blockListEnabled":true,)"
            R"("networkConditioningEnabled":true,"scriptingEnabled":true})");
  const ScenarioToolStates some{true, false, false, true, false};
  // The file's wrapper type adds no object level of its own, so its text must match the bare
  // switches byte for byte in both layouts.
  EXPECT_EQ(write_pretty(ToolsEnabledConfig{some}), write_pretty(some));
  EXPECT_EQ(write_compact(ToolsEnabledConfig{some}), write_compact(some));
}

// Both types share one JSON shape but read it with different strictness. The scenario type refuses
// an object without `scriptingEnabled`, while the file type accepts it.
TEST(ScenarioToolStates, ScenarioNeedsAllFiveWhileTheFileNeedsTwo) {
  const json without_scripting = json::parse(
      R"({"mapLocalEnabled":true,"breakpointsEnabled":false,"blockListEnabled":true,"networkConditioningEnabled":true})");
  EXPECT_EQ(from_value_tree<ScenarioToolStates>(without_scripting).error(),
            "missing field `scriptingEnabled`");
  // The last `false` is a filled-in default. The other four values come from the input.
  EXPECT_EQ(from_value_tree<ToolsEnabledConfig>(without_scripting),
            (ToolsEnabledConfig{{true, false, true, true, false}}));
  EXPECT_EQ(from_value_tree<ToolsEnabledConfig>(json::parse(R"({"breakpointsEnabled":true})")).error(),
            "missing field `mapLocalEnabled`");
  // With everything missing, only the first key in field order is reported, so the error text
  // depends on that order.
  EXPECT_EQ(from_value_tree<ScenarioToolStates>(json::parse(R"({})")).error(),
            "missing field `mapLocalEnabled`");
  // An array is read by position, which makes the field order part of the accepted input as well
  // as of the output.
  EXPECT_EQ(from_value_tree<ScenarioToolStates>(json::parse(R"([true,true,false,false,true])")),
            (ScenarioToolStates{true, true, false, false, true}));
  // The missing fifth element is not filled with a default. Short arrays are refused just as an
  // object with a missing key is.
  EXPECT_EQ(from_value_tree<ScenarioToolStates>(json::parse(R"([true,true,false,false])")).error(),
            "invalid length 4, expected struct ScenarioToolStates with 5 elements");
  // Null does not count as an absent key: it gives a type error, worded as "unit value", instead
  // of "missing field".
  EXPECT_EQ(from_value_tree<ScenarioToolStates>(
                json::parse(R"({"mapLocalEnabled":null,"breakpointsEnabled":true,"blockListEnabled":true,)"
                            R"("networkConditioningEnabled":true,"scriptingEnabled":true})"))
                .error(),
            "invalid type: unit value, expected a boolean");
}

TEST(ScenarioPassthrough, ReadsAndWritesItsHostList) {
  using P = ScenarioPassthrough;
  using M = PassthroughMode;
  // Rows pin either the value or the exact error. Only `mode` is required: `["allow"]` reads with
  // an empty host list, while `[]` fails. A mode may be a plain string or a one-key object holding
  // null, and its spelling is case-sensitive. Repeated hosts are kept, and a null `allowHosts` is
  // refused although leaving the key out is fine.
  const struct {
    std::string_view in;
    std::expected<P, std::string> out;
  } cases[] = {
      {R"({"mode":"denyAll"})", P{M::DenyAll, {}}},
      {R"({"mode":"denyAll","allowHosts":[]})", P{M::DenyAll, {}}},
      {R"({"allowHosts":["api.example.com","api.example.com"],"mode":{"denyUnmatched":null}})",
       P{M::DenyUnmatched, {"api.example.com", "api.example.com"}}},
      {R"(["allow"])", P{M::Allow, {}}},
      {R"(["denyAll",["*.test"]])", P{M::DenyAll, {"*.test"}}},
      {R"({"allowHosts":["localhost"]})", std::unexpected("missing field `mode`")},
      {R"({"mode":null})", std::unexpected("invalid type: unit value, expected string or map")},
      {R"({"mode":"deny_all"})",
       std::unexpected("unknown variant `deny_all`, expected one of `allow`, `denyUnmatched`, `denyAll`")},
      {R"({"mode":"DenyAll"})",
       std::unexpected("unknown variant `DenyAll`, expected one of `allow`, `denyUnmatched`, `denyAll`")},
      {R"({"mode":"allow","allowHosts":null})",
       std::unexpected("invalid type: unit value, expected a sequence")},
      {R"({"mode":"allow","allowHosts":[1]})",
       std::unexpected("invalid type: integer `1`, expected a string")},
      {R"(["allow",[],1])", std::unexpected("invalid length 3, expected fewer elements in array")},
      {R"([])", std::unexpected("invalid length 0, expected struct ScenarioPassthrough with 2 elements")},
  };
  // The inputs must be well-formed JSON, because `json::parse` throws on a syntax error and would
  // end the test before the comparison.
  for (const auto& c : cases) EXPECT_EQ(from_value_tree<P>(json::parse(c.in)), c.out) << c.in;

  // An empty host list is dropped on writing, so reading `"allowHosts":[]` and writing it again
  // gives a shorter text for an equal value.
  EXPECT_EQ(write_compact(P{M::DenyAll, {}}), R"({"mode":"denyAll"})");
  EXPECT_EQ(write_compact(P{M::DenyUnmatched, {"a.test", "a.test"}}),
            R"({"mode":"denyUnmatched","allowHosts":["a.test","a.test"]})");
  // A missing declaration and an "allow" declaration stay distinct values.
  EXPECT_EQ(from_value_tree<std::optional<P>>(json(nullptr)).value(), std::nullopt);
  // Comparing with `P{}` also pins the default mode as `Allow` with no hosts.
  EXPECT_EQ(from_value_tree<std::optional<P>>(json::parse(R"({"mode":"allow"})")).value(), P{});
}

}  // namespace
}  // namespace corvane::models
