// Scenario and workspace bundles: empty parts left out, the exact format marker first, import
// defaults, and a bundle over the size limit refused before it is read.
#include "models/bundle.h"

#include <gtest/gtest.h>

namespace corvane::models {
namespace {

using json_form::from_value_tree;
using json_form::write_compact;
using json_form::write_pretty;
using nlohmann::json;

constexpr std::string_view kNoRefs =
    R"({"mapLocal":[],"breakpoints":[],"blockList":[],"networkConditioning":[],"scripting":[]})";
constexpr std::string_view kOff =
    R"({"mapLocalEnabled":false,"breakpointsEnabled":false,"blockListEnabled":false,)"
    R"("networkConditioningEnabled":false,"scriptingEnabled":false})";

TEST(ScenarioBundle, LeavesOutEmptyScenarioPartsAndWritesTheRest) {
  ScenarioBundle b;
  b.metadata.name = "Checkout";
  const std::string refs(kNoRefs), off(kOff);
  EXPECT_EQ(write_compact(b), R"({"version":1,"metadata":{"name":"Checkout"},"toolStates":)" + off +
                                  R"(,"scenarioRuleRefs":)" + refs + R"(,"sharedRuleRefs":)" + refs +
                                  R"(,"rules":)" + refs + "}");
  b.passthrough = ScenarioPassthrough{PassthroughMode::DenyAll, {"localhost"}};
  b.ssl_prerequisites = {"api.test"};
  b.tags = {{"b", "2"}, {"a", "1"}};
  b.metadata.ticket_url = "https://t.test/1";
  const std::string text = write_compact(b);
  EXPECT_NE(text.find(R"("metadata":{"name":"Checkout","ticketUrl":"https://t.test/1"},)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("passthrough":{"mode":"denyAll","allowHosts":["localhost"]},)"
                      R"("sslPrerequisites":["api.test"],"tags":{"a":"1","b":"2"},"scenarioRuleRefs")"),
            std::string::npos)
      << text;
  const std::string pretty = write_pretty(b);
  EXPECT_TRUE(pretty.starts_with("{\n  \"version\": 1,\n  \"metadata\": {\n    \"name\": \"Checkout\","));
  EXPECT_TRUE(pretty.ends_with("\n  }\n}"));  // no newline after the closing brace
}

TEST(WorkspaceBundle, WritesItsFormatMarkerFirst) {
  WorkspaceBundle b;
  b.name = "Team";
  b.active_scenario_id = "s1";
  WorkspaceBundleScenario s;
  s.id = "s1";
  s.metadata.name = "Default";
  b.scenarios.push_back(s);
  const std::string refs(kNoRefs), off(kOff);
  EXPECT_EQ(write_compact(b),
            R"({"format":"corvane.workspace","version":1,"name":"Team","activeScenarioId":"s1",)"
            R"("scenarios":[{"id":"s1","name":"Default","ruleRefs":)" +
                refs + R"(,"toolStates":)" + off + R"(}],"sharedRuleRefs":)" + refs + R"(,"rules":)" + refs +
                "}");
}

TEST(WorkspaceBundle, FormatMarkerIsExact) {
  using F = WorkspaceBundleFormat;
  EXPECT_EQ(from_value_tree<F>("corvane.workspace"), F::CorvaneWorkspace);
  EXPECT_EQ(from_value_tree<F>(json::parse(R"({"corvane.workspace":null})")), F::CorvaneWorkspace);
  for (const char* bad : {"Corvane.workspace", "corvane.workspace "})
    EXPECT_EQ(from_value_tree<F>(bad).error(),
              std::string("unknown variant `") + bad + "`, expected `corvane.workspace`");
  EXPECT_EQ(from_value_tree<F>(json(nullptr)).error(), "invalid type: unit value, expected string or map");
}

TEST(WorkspaceBundleScenario, ReadsOwnKeysBeforeFlatMetadata) {
  using S = WorkspaceBundleScenario;
  const std::string off(kOff);
  S plain;
  plain.id = "s1";
  plain.metadata.name = "n";
  S full = plain;
  full.metadata.expected_outcome = "done";
  full.passthrough = ScenarioPassthrough{};
  full.tags = {{"a", "2"}};
  const struct {
    std::string in;
    std::expected<S, std::string> out;
  } cases[] = {
      {R"({"id":"s1","name":"n","toolStates":)" + off + "}", plain},
      {R"({"id":"s1","name":"n","createdAt":"x","updatedAt":5,"toolStates":)" + off + "}", plain},
      {R"({"id":"s1","name":"n","expectedOutcome":"done","acceptanceCriteria":null,"passthrough":{"mode":"allow"},)"
       R"("tags":{"a":"2"},"toolStates":)" +
           off + "}",
       full},
      {R"({"id":"s1","metadata":{"name":"n"},"toolStates":)" + off + "}",
       std::unexpected("missing field `name`")},
      {R"({})", std::unexpected("missing field `id`")},
      {R"({"id":"s1"})", std::unexpected("missing field `toolStates`")},
      {R"({"name":"n","toolStates":)" + off + "}", std::unexpected("missing field `id`")},
      // An error in the scenario's own keys wins over one in its metadata, whatever the key order.
      {R"({"id":"s1","name":5,"tags":null,"toolStates":)" + off + "}",
       std::unexpected("invalid type: unit value, expected a map")},
      {R"({"id":"s1","name":5,"toolStates":)" + off + "}",
       std::unexpected("invalid type: integer `5`, expected a string")},
      {R"({"id":"s1","name":"n","toolStates":{}})", std::unexpected("missing field `mapLocalEnabled`")},
      {R"(["s1","n"])", std::unexpected("invalid type: sequence, expected struct WorkspaceBundleScenario")},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_tree<S>(json::parse(c.in)), c.out) << c.in;
}

TEST(ScenarioImportOptions, DefaultsToMerge) {
  EXPECT_EQ(from_value_tree<ScenarioImportOptions>(json::object()), ScenarioImportOptions{});
  EXPECT_EQ(from_value_tree<ScenarioImportOptions>(json::parse(R"({"sharedRules":"omit"})")),
            ScenarioImportOptions{SharedRuleDisposition::Omit});
  EXPECT_EQ(from_value_tree<ScenarioImportOptions>(json::parse(R"({"sharedRules":"MERGE"})")).error(),
            "unknown variant `MERGE`, expected `merge` or `omit`");
  EXPECT_EQ(from_value_tree<ScenarioImportOptions>(json::parse(R"({"sharedRules":null})")).error(),
            "invalid type: unit value, expected string or map");
}

TEST(BundleSize, RefusedAboveTheLimitBeforeReading) {
  EXPECT_TRUE(check_bundle_size(kMaxBundleBytes));
  EXPECT_EQ(check_bundle_size(kMaxBundleBytes + 1).error(),
            "The bundle is 134217729 bytes, more than the 134217728 bytes a bundle may hold");
}

}  // namespace
}  // namespace corvane::models
