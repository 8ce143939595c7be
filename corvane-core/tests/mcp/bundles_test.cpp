// The scenario bundle tools as an agent calls them, and the portable content digest: the canonical
// document of the minimal bundle, and which changes move the digest and which do not.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/base64.h"
#include "base/sha256_stream.h"
#include "base/unicode.h"
#include "mcp/tool_fixture.h"
#include "mcp/tools/bundles.h"
#include "models/json_form.h"
#include "storage/persistence/faulty_file_ops.h"
#include "support/files.h"

namespace corvane::mcp::tools::testing {
namespace {

namespace fs = std::filesystem;
using corvane::testing::file_text;
using corvane::testing::put_file;

std::string sha256_of(std::string_view bytes) {
  base::Sha256Stream s;
  (void)s.update(bytes);
  return base::Sha256Stream::hex(*s.finish());
}

models::RuleCommon common(std::string id, std::string name, int64_t created) {
  models::RuleCommon c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.url_pattern = "http://127.0.0.1/" + c.name + "*";
  c.created_at = c.updated_at = *base::Timestamp::from_unix(created);
  return c;
}

models::ScenarioBundle sample() {
  models::ScenarioBundle b;
  b.metadata.name = "Checkout";
  b.tool_states = {true, false, true, true, true};
  models::MapLocalRule file;
  file.common = common("m1", "cart", 100);
  file.local_path = "/here/cart.json";
  b.rules.map_local = {{file, "eyJvayI6dHJ1ZX0=", "json"}};
  models::BreakpointRule bp;
  bp.common = common("b1", "pay", 100);
  bp.break_request = true;
  models::BlockRule block_a, block_b;
  block_a.common = common("k1", "ads", 100);
  block_b.common = common("k2", "trackers", 200);
  b.rules.breakpoints = {bp};
  b.rules.block_list = {block_a, block_b};
  b.scenario_rule_refs = {{{"m1"}, {"b1"}, {"k1", "k2"}, {}, {}}};
  return b;
}

TEST(ContentDigest, TheMinimalBundleHashesThePrintedDocument) {
  models::ScenarioBundle b;
  b.metadata.name = "Checkout";
  b.tool_states = {true, true, true, true, true};
  const std::string document =
      R"({"normalizationVersion":1,"version":1,"metadata":{"name":"Checkout"},"toolStates":{"mapLocalEnabled":true,)"
      R"("breakpointsEnabled":true,"blockListEnabled":true,"networkConditioningEnabled":true,"scriptingEnabled":true},)"
      R"("passthrough":null,"sslPrerequisites":[],"tags":{},"scenarioRuleRefs":{"mapLocal":[],"breakpoints":[],)"
      R"("blockList":[],"networkConditioning":[],"scripting":[]},"sharedRuleRefs":{"mapLocal":[],"breakpoints":[],)"
      R"("blockList":[],"networkConditioning":[],"scripting":[]},"rules":{"mapLocal":[],"breakpoints":[],)"
      R"("blockList":[],"networkConditioning":[],"scripting":[]}})";
  auto digest = bundles::content_hex_digest(b);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, sha256_of(document));
}

TEST(ContentDigest, GeneratedIdentityIsNormalizedAndAuthoredContentIsNot) {
  const auto base = bundles::content_hex_digest(sample());
  ASSERT_TRUE(base);
  struct Row {
    const char* label;
    std::function<void(models::ScenarioBundle&)> edit;
    bool same;
  };
  const std::vector<Row> table = {
      {"ids and references renamed",
       [](auto& b) {
         b.rules.block_list[0].common.id = "new-k1";
         b.scenario_rule_refs.block_list[0] = "new-k1";
       },
       true},
      {"timestamps moved, order kept",
       [](auto& b) { b.rules.block_list[1].common.created_at = *base::Timestamp::from_unix(900); }, true},
      {"localPath", [](auto& b) { b.rules.map_local[0].rule.local_path = "/elsewhere/x.json"; }, true},
      {"order of two rules swapped by createdAt",
       [](auto& b) { b.rules.block_list[0].common.created_at = *base::Timestamp::from_unix(300); }, false},
      {"embedded bytes", [](auto& b) { b.rules.map_local[0].file_content_base64 = "eyJvayI6ZmFsc2V9"; },
       false},
      {"metadata", [](auto& b) { b.metadata.expected_outcome = "paid"; }, false},
      {"a switch", [](auto& b) { b.tool_states.scripting = false; }, false},
      {"a repeated reference", [](auto& b) { b.scenario_rule_refs.block_list.push_back("k1"); }, false},
  };
  for (const auto& row : table) {
    auto b = sample();
    row.edit(b);
    auto digest = bundles::content_hex_digest(b);
    ASSERT_TRUE(digest) << row.label << ": " << digest.error();
    EXPECT_EQ(*digest == *base, row.same) << row.label;
  }
  auto dangling = sample();
  dangling.shared_rule_refs.breakpoints = {"gone"};
  EXPECT_EQ(bundles::content_hex_digest(dangling).error(),
            "Cannot hash Scenario bundle content: Breakpoint reference has no definition: gone");
  auto duplicate = sample();
  duplicate.rules.block_list[1].common.id = "k1";
  EXPECT_EQ(bundles::content_hex_digest(duplicate).error(),
            "Cannot hash Scenario bundle content: duplicate Block List rule id k1");
}

// The bundles go to a workspace that is not active, whose rules are read from its files.
struct BundleToolsTest : ToolFixture {
  fs::path file(const std::string& name) const { return home.home() / name; }
  std::string workspace() { return target; }
  std::string target = [this] {
    const auto active = state().active_workspace_id();
    auto made = state().create_workspace("Target");
    EXPECT_TRUE(made && state().switch_workspace(active));
    return made ? made->id : std::string();
  }();
};

TEST_F(BundleToolsTest, ExportPreviewAndImportThroughTheTools) {
  const auto source = file("source.corvane-scenario.json");
  put_file(source, models::json_form::write_pretty(sample()));

  auto dry = structured("corvane_scenarios_importPreview",
                        {{"workspaceId", workspace()}, {"path", " " + source.string() + " "}});
  EXPECT_EQ(dry["success"], true);
  EXPECT_EQ(dry["wouldSucceed"], true) << dry.dump();
  EXPECT_EQ(dry["embeddedFiles"], Json::array({"cart.json"}));
  EXPECT_EQ(dry["warnings"][0],
            "Breakpoint is switched off, so the 1 Breakpoint rule in this Scenario will not fire.");

  auto imported =
      structured("corvane_scenarios_import", {{"workspaceId", workspace()}, {"path", source.string()}});
  ASSERT_EQ(imported["success"], true) << imported.dump();
  const std::string scenario_id = imported["scenarioId"];

  auto again = structured("corvane_scenarios_importPreview",
                          {{"workspaceId", workspace()}, {"path", source.string()}});
  EXPECT_EQ(again["nameCollision"], true);
  EXPECT_EQ(again["wouldSucceed"], false);
  auto refused =
      structured("corvane_scenarios_import", {{"workspaceId", workspace()}, {"path", source.string()}});
  EXPECT_EQ(refused["error"], "A Scenario with this name already exists in the Workspace");

  const auto target = file("out.JSON");
  auto exported =
      structured("corvane_scenarios_export",
                 {{"workspaceId", workspace()}, {"scenarioId", scenario_id}, {"path", target.string()}});
  ASSERT_EQ(exported["success"], true) << exported.dump();
  const std::string bytes = file_text(target);
  EXPECT_EQ(exported["sha256"], sha256_of(bytes));
  EXPECT_EQ(exported["bytes"], bytes.size());
  EXPECT_EQ(exported["normalizationVersion"], 1);
  // Fresh ids and stamps on this side, the same authored content.
  EXPECT_EQ(exported["contentSha256"], *bundles::content_hex_digest(sample()));
  EXPECT_EQ(exported["warnings"][0],
            "Breakpoint is switched off, so the 1 Breakpoint rule in this Scenario will not fire.");
  for (const auto& e : fs::directory_iterator(home.home()))
    EXPECT_EQ(e.path().string().find("corvane-tmp"), std::string::npos) << e.path();
}

// The export stages its bytes beside the target under the target's name with the extension
// replaced; a write that throws is answered as a failed write and leaves the target and the folder
// as they were.
TEST_F(BundleToolsTest, TheExportStagesUnderTheReplacedExtensionAndAnswersAThrownWrite) {
  const auto source = file("source.corvane-scenario.json");
  put_file(source, models::json_form::write_pretty(sample()));
  auto imported =
      structured("corvane_scenarios_import", {{"workspaceId", workspace()}, {"path", source.string()}});
  ASSERT_EQ(imported["success"], true) << imported.dump();
  const Json args = {{"workspaceId", workspace()},
                     {"scenarioId", imported["scenarioId"]},
                     {"path", file("out.json").string()}};

  std::vector<std::string> staged;
  {
    storage::persistence::FaultyFileOps ops;
    ops.before(storage::persistence::FileOp::Rename, [&] {
      for (const auto& e : fs::directory_iterator(home.home()))
        if (e.path().filename().string().find("corvane-tmp") != std::string::npos)
          staged.push_back(e.path().filename().string());
    });
    storage::persistence::ScopedFileOps installed(ops);
    ASSERT_EQ(structured("corvane_scenarios_export", args)["success"], true);
  }
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(staged[0].starts_with("out.corvane-tmp-")) << staged[0];
  EXPECT_EQ(staged[0].size(), std::string("out.corvane-tmp-").size() + 36) << staged[0];
  const std::string written = file_text(file("out.json"));

  {
    storage::persistence::FaultyFileOps ops;
    ops.before(storage::persistence::FileOp::Rename, [] { throw std::runtime_error("lost"); });
    storage::persistence::ScopedFileOps installed(ops);
    EXPECT_EQ(
        structured("corvane_scenarios_export", args),
        (Json{{"success", false}, {"error", "Failed to write Scenario bundle: background task failed"}}));
  }
  EXPECT_EQ(file_text(file("out.json")), written);
  for (const auto& e : fs::directory_iterator(home.home()))
    EXPECT_EQ(e.path().string().find("corvane-tmp"), std::string::npos) << e.path();
}

TEST_F(BundleToolsTest, FailuresAreAnsweredInTheResult) {
  auto relative =
      structured("corvane_scenarios_importPreview", {{"workspaceId", workspace()}, {"path", "~/b.json"}});
  EXPECT_EQ(relative["success"], false);
  EXPECT_EQ(relative["errors"], Json::array({"Bundle path must be absolute: ~/b.json"}));
  const auto v2 = file("v2.json");
  auto bundle = sample();
  bundle.version = 2;
  put_file(v2, models::json_form::write_pretty(bundle));
  auto dry =
      structured("corvane_scenarios_importPreview", {{"workspaceId", workspace()}, {"path", v2.string()}});
  EXPECT_EQ(dry["success"], true);
  EXPECT_EQ(dry["errors"][0], "Unsupported Scenario bundle version: 2");
  auto unknown = structured("corvane_scenarios_import", {{"workspaceId", "nope"}, {"path", v2.string()}});
  EXPECT_EQ(unknown["error"], "Workspace not found");
  auto txt =
      structured("corvane_scenarios_export",
                 {{"workspaceId", workspace()}, {"scenarioId", "x"}, {"path", file("b.txt").string()}});
  EXPECT_EQ(txt["error"], "Bundle path must end in .json: " + file("b.txt").string());
  auto missing =
      structured("corvane_scenarios_export",
                 {{"workspaceId", workspace()}, {"scenarioId", "x"}, {"path", file("b.json").string()}});
  EXPECT_EQ(missing["error"], "Scenario not found");
  EXPECT_FALSE(fs::exists(file("b.json")));
  const auto null_rules =
      call("corvane_scenarios_import",
           Json{{"workspaceId", workspace()}, {"path", v2.string()}, {"sharedRules", nullptr}}.dump());
  ASSERT_FALSE(null_rules);
  EXPECT_EQ(null_rules.error().code, -32602);
  const auto tool = handler->get_tool("corvane_scenarios_import");
  ASSERT_TRUE(tool);
  const auto& shared = (*tool->input_schema)["properties"]["sharedRules"];
  EXPECT_FALSE(shared.contains("default")) << shared.dump();
  EXPECT_EQ((*tool->input_schema)["required"], Json::array({"workspaceId", "path"}));
}

// A NUL ends the path the system's calls see: "victim.txt\0.json" passed the extension check and
// overwrote victim.txt, and the import read the cut path. Both sides refuse it and touch nothing.
TEST_F(BundleToolsTest, APathWithAControlCharacterIsRefusedAndNothingIsWrittenOrRead) {
  const auto source = file("source.json");
  put_file(source, models::json_form::write_pretty(sample()));
  auto imported =
      structured("corvane_scenarios_import", {{"workspaceId", workspace()}, {"path", source.string()}});
  ASSERT_EQ(imported["success"], true) << imported.dump();
  const std::string scenario_id = imported["scenarioId"];
  const auto victim = file("victim.txt");
  put_file(victim, "keep");

  const std::string nul_export = victim.string() + std::string("\0.json", 6);
  auto exported =
      structured("corvane_scenarios_export",
                 {{"workspaceId", workspace()}, {"scenarioId", scenario_id}, {"path", nul_export}});
  EXPECT_EQ(exported["success"], false);
  EXPECT_EQ(exported["error"],
            "Bundle path must not contain control characters: " + base::debug_quoted(nul_export));
  EXPECT_EQ(file_text(victim), "keep");
  auto tab = structured(
      "corvane_scenarios_export",
      {{"workspaceId", workspace()}, {"scenarioId", scenario_id}, {"path", file("a\tb.json").string()}});
  EXPECT_EQ(tab["success"], false);
  EXPECT_FALSE(fs::exists(file("a\tb.json")));

  // The cut path names a real bundle, which must not be read.
  const std::string nul_import = source.string() + std::string("\0x", 2);
  const std::string refusal =
      "Bundle path must not contain control characters: " + base::debug_quoted(nul_import);
  auto dry =
      structured("corvane_scenarios_importPreview", {{"workspaceId", workspace()}, {"path", nul_import}});
  EXPECT_EQ(dry["errors"], Json::array({refusal}));
  auto again = structured("corvane_scenarios_import", {{"workspaceId", workspace()}, {"path", nul_import}});
  EXPECT_EQ(again["error"], refusal);
}

// Two imports of one bundle at once: whether the second is refused by its validation or by the
// commit's own name check under the workspace lock, one lands and the other leaves nothing behind.
TEST_F(BundleToolsTest, ConcurrentImportsOfOneBundleCommitOnce) {
  const auto source = file("twice.json");
  put_file(source, models::json_form::write_pretty(sample()));
  const std::string args = Json{{"workspaceId", workspace()}, {"path", source.string()}}.dump();
  auto first = boost::asio::co_spawn(runtime.io(), handler->call_tool("corvane_scenarios_import", args, {}),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime.io(), handler->call_tool("corvane_scenarios_import", args, {}),
                                      boost::asio::use_future);
  std::vector<Json> answers;
  for (auto* f : {&first, &second}) {
    auto outcome = f->get();
    ASSERT_TRUE(outcome);
    answers.push_back(Json::parse(outcome->content.at(0).text));
  }
  const int landed = (answers[0]["success"] == true) + (answers[1]["success"] == true);
  EXPECT_EQ(landed, 1) << answers[0].dump() << answers[1].dump();
  for (const auto& a : answers) {
    if (a["success"] == false) {
      EXPECT_EQ(a["error"], "A Scenario with this name already exists in the Workspace");
    }
  }
  const auto data = state().data_dir();
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_FALSE(e.path().filename().string().starts_with(".scenario-import-")) << e.path();
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "tools" / "mocks"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace corvane::mcp::tools::testing
