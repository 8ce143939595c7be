// The rule-count limit of bundles and workspaces: a bundle past it is refused with one clear message
// wherever it comes from (a file read by the MCP tools, a record handed to the preview and the import
// by IPC, a workspace file), and a refused import changes nothing; a bundle at the limit imports whole,
// and a workspace at its limit then takes no new rule by any door (an add, a batch, a copy, a bundle).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/blocking_pool.h"
#include "base/limits.h"
#include "mcp/tools/bundles.h"
#include "models/json_form.h"
#include "state/bundles/bundle_fixture.h"
#include "state/bundles/rule_bundles.h"
#include "state/bundles/workspace_bundles.h"
#include "state/workspaces/managed_payloads.h"
#include "state/workspaces/rule_batch.h"

namespace corvane::state::testing {
namespace {

namespace sb = scenario_bundles;
namespace wb = workspace_bundles;
namespace mt = mcp::tools::bundles;

constexpr uint64_t kLimit = base::kBundleLimits.rule_count;
static_assert(kLimit <= base::kRuleLibraryLimits.workspace_rule_count,
              "a bundle within its limit must fit an empty workspace");

// `n` block rules, each on its own host, all of them the scenario's.
models::ScenarioBundle blocking_bundle(uint64_t n, std::string name = "Trackers") {
  models::ScenarioBundle b;
  b.metadata.name = std::move(name);
  b.tool_states = {true, true, true, true, true};
  for (uint64_t i = 0; i < n; ++i) {
    models::BlockRule rule;
    rule.common = BundleFixture::common(fmt::format("b{}", i), fmt::format("Tracker {}", i),
                                        fmt::format("http://t{}.tracker.test/*", i));
    b.scenario_rule_refs.block_list.push_back(rule.common.id);
    b.rules.block_list.push_back(std::move(rule));
  }
  return b;
}

// The refusal's text, or a note that nothing was refused.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("<accepted>") : result.error();
}

std::string too_many(std::string_view what, uint64_t n, std::string_view noun = "rules") {
  return fmt::format("{} exceeds the {} rule limit: it holds {} {}", what, kLimit, n, noun);
}

struct BundleLimitsTest : BundleFixture {
  fs::path put_bundle(std::string_view name, const models::ScenarioBundle& bundle) {
    const auto path = dir().parent_path() / name;
    put_file(path, models::json_form::write_pretty(bundle));
    return path;
  }
  mt::ImportScenarioBundleInput mcp_input(const fs::path& path) {
    return {workspace(), path.string(), mt::McpSharedRuleDisposition::Merge};
  }
};

TEST_F(BundleLimitsTest, ABundleOverTheCountIsRefusedByEveryDoorAndChangesNothing) {
  auto over = blocking_bundle(kLimit + 1);
  auto over_refs = blocking_bundle(1);
  over_refs.shared_rule_refs.block_list.assign(kLimit + 1, "b0");
  const auto file = put_bundle("over.json", over);
  const auto refs_file = put_bundle("over-refs.json", over_refs);
  const auto before = snapshot();

  // Files, as the MCP tools read them: refused from the text, before any record is built.
  EXPECT_EQ(error_of(sb::read_scenario_bundle_sync(file)), too_many("Scenario bundle", kLimit + 1));
  EXPECT_EQ(error_of(sb::read_scenario_bundle_sync(refs_file)),
            too_many("Scenario bundle", kLimit + 1, "rule references"));
  base::ThreadBlockingPool pool(1);
  const auto previewed = runtime.run(mt::preview_import(state, pool, mcp_input(file)));
  EXPECT_FALSE(previewed.success);
  EXPECT_EQ(previewed.errors, std::vector<std::string>{too_many("Scenario bundle", kLimit + 1)});
  const auto imported = runtime.run(mt::import(state, pool, mcp_input(file)));
  EXPECT_FALSE(imported.success);
  EXPECT_EQ(imported.error, too_many("Scenario bundle", kLimit + 1));

  // Records, as IPC hands them over: the preview says it once, without a finding per rule.
  auto preview = sb::preview_scenario_import(*state, workspace(), over, models::SharedRuleDisposition::Merge);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->errors, std::vector<std::string>{too_many("Scenario bundle", kLimit + 1)});
  EXPECT_EQ(preview->rule_counts.block_list, kLimit + 1);
  EXPECT_EQ(error_of(import(std::move(over))), too_many("Scenario bundle", kLimit + 1));
  EXPECT_EQ(error_of(import(std::move(over_refs))),
            too_many("Scenario bundle", kLimit + 1, "rule references"));

  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(state->get_workspace_rules(workspace())->block_list.size(), 0u);
}

TEST_F(BundleLimitsTest, AWorkspaceFileOverTheCountIsRefused) {
  auto built = wb::build_workspace_bundle(*state, workspace());
  ASSERT_TRUE(built) << built.error();
  auto bundle = std::move(*built);
  bundle.rules.block_list = blocking_bundle(kLimit + 1).rules.block_list;
  const auto file = dir().parent_path() / "workspace.json";
  put_file(file, models::json_form::write_pretty(bundle));
  const auto before = snapshot();
  EXPECT_EQ(error_of(wb::read_workspace_bundle_sync(file)), too_many("The Workspace file", kLimit + 1));
  const auto preview = wb::preview_workspace_import(*state, bundle);
  EXPECT_EQ(preview.errors, std::vector<std::string>{too_many("The Workspace file", kLimit + 1)});
  EXPECT_FALSE(runtime.run(wb::import_workspace_bundle(state, std::move(bundle), std::string("Big"))));
  EXPECT_EQ(state->workspaces().size(), 1u);
  EXPECT_EQ(snapshot(), before);

  // A scenario file offered for a workspace is still told apart, now without a value tree.
  put_file(file, models::json_form::write_pretty(sample_bundle()));
  EXPECT_TRUE(error_of(wb::read_workspace_bundle_sync(file)).starts_with("This is a Scenario file"));
}

TEST_F(BundleLimitsTest, ABundleAtTheCountImportsAndThenTheWorkspaceTakesNoMore) {
  ASSERT_TRUE(state->add_rule_assigned(blocking_bundle(1, "x").rules.block_list[0], std::nullopt));
  const auto file = put_bundle("at-limit.json", blocking_bundle(kLimit));
  auto at_limit = sb::read_scenario_bundle_sync(file);
  ASSERT_TRUE(at_limit) << at_limit.error();

  // One rule already there: the bundle would take the workspace past its count.
  const auto before = snapshot();
  const std::string full =
      fmt::format("This Workspace would hold {} rules, more than the {} a Workspace may hold", kLimit + 1,
                  base::kRuleLibraryLimits.workspace_rule_count);
  auto preview =
      sb::preview_scenario_import(*state, workspace(), *at_limit, models::SharedRuleDisposition::Merge);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->errors, std::vector<std::string>{full});
  EXPECT_EQ(error_of(import(*at_limit)), full);
  EXPECT_EQ(snapshot(), before);

  ASSERT_TRUE(state->remove_workspace_rule(workspace(), models::RuleKind::BlockList, "b0"));
  auto imported = import(std::move(*at_limit));
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(state->get_workspace_rules(workspace())->block_list.size(), kLimit);
  EXPECT_FALSE(staging_left());

  // Full: neither a new rule nor another bundle gets in.
  models::BlockRule extra;
  extra.common = common("extra", "One more", "http://more.test/*");
  EXPECT_EQ(error_of(state->add_rule_assigned(extra, std::nullopt)), full);
  EXPECT_EQ(error_of(import(blocking_bundle(1, "Another"))), full);
  extra.common.external_key = "more";
  EXPECT_EQ(error_of(state->reconcile_rule_batch_in(std::nullopt, {rule_batch::BatchRuleSpec(extra)},
                                                    std::nullopt, {})),
            full);
  const auto first_id = state->get_workspace_rules(workspace())->block_list.front().common.id;
  EXPECT_EQ(error_of(runtime.run(state->copy_rule_to_workspace_assigned(
                models::RuleKind::BlockList, first_id, workspace(), workspace(), std::nullopt))),
            full);
  EXPECT_EQ(state->get_workspace_rules(workspace())->block_list.size(), kLimit);
}

// --- the 128 MiB size bound: the compact text is measured ---

constexpr uint64_t kBytes = base::kBundleLimits.bundle_bytes;

std::size_t compact_size(const models::ScenarioBundle& bundle) {
  std::string text;
  models::json_form::append_compact(text, bundle);
  return text.size();
}

TEST(BundleSize, TheCompactTextMayBeExactlyTheLimit) {
  models::ScenarioBundle bundle = BundleFixture::sample_bundle();
  bundle.rules.scripting[0].script.clear();
  const std::size_t rest = compact_size(bundle);
  bundle.rules.scripting[0].script.assign(kBytes - rest, 'a');
  EXPECT_EQ(sb::ensure_bundle_size(bundle), (std::expected<void, std::string>{}));
  bundle.rules.scripting[0].script.push_back('a');
  EXPECT_EQ(error_of(sb::ensure_bundle_size(bundle)), "Scenario bundle exceeds the 128 MiB limit");
}

// Three Map Local rules answering from large files (sparse, so they take no disk): the export
// writes a bundle whose compact text fits, though its indented file is larger than the limit, and
// refuses one a few bytes over with nothing written.
TEST_F(BundleLimitsTest, TheExportMeasuresTheCompactTextAndRefusesPastIt) {
  const uint64_t file_limit = base::kBundleLimits.embedded_file_bytes;
  std::vector<fs::path> files;
  for (const std::string id : {"big-a", "big-b", "tuned"}) {
    const auto path = map_local_payload_path(dir(), id, "bin");
    put_file(path, "");
    fs::resize_file(path, id == "tuned" ? 0 : file_limit);
    files.push_back(path);
    models::MapLocalRule rule;
    rule.common = common(id, id, "http://127.0.0.1/" + id + "*");
    rule.source_type = models::MapLocalSourceType::LocalFile;
    rule.local_path = path.string();
    ASSERT_TRUE(state->add_rule_assigned(rule, std::nullopt));
  }
  const std::string scenario = *state->workspace_active_scenario_id(workspace());
  const auto probe = sb::export_scenario_bundle_sync(*state, workspace(), scenario);
  ASSERT_TRUE(probe) << probe.error();
  const uint64_t room = kBytes - compact_size(*probe);
  // Base64 grows in steps of four characters for three bytes: the largest file that still fits.
  fs::resize_file(files[2], room / 4 * 3);

  base::ThreadBlockingPool pool(1);
  const auto target = dir().parent_path() / "big.json";
  // Each export encodes and writes well over 128 MiB, which under a sanitizer on a loaded machine
  // takes longer than a run's usual limit.
  constexpr auto kExportLimit = std::chrono::seconds(300);
  const auto exported =
      runtime.run(mt::export_inner(state, pool, {workspace(), scenario, target.string()}), kExportLimit);
  ASSERT_TRUE(exported.success) << exported.error.value_or("");
  EXPECT_GT(*exported.bytes, kBytes);
  EXPECT_EQ(fs::file_size(target), *exported.bytes);
  fs::remove(target);

  fs::resize_file(files[2], room / 4 * 3 + 3);
  const auto refused =
      runtime.run(mt::export_inner(state, pool, {workspace(), scenario, target.string()}), kExportLimit);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "Scenario bundle exceeds the 128 MiB limit");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(error_of(runtime.run(sb::export_scenario_bundle(state, workspace(), scenario), kExportLimit)),
            "Scenario bundle exceeds the 128 MiB limit");
}

TEST(BundleCounts, CountsRulesAndTheLongestReferenceListFromTheText) {
  const auto text = R"({"metadata": {"rules": [1, 2, 3]}, "rules": {"blockList": [{}, {"a": [1]}],
    "scripting": [{}], "mapLocal": {"not": "a list"}}, "scenarioRuleRefs": {"blockList": ["a", "b"]},
    "sharedRuleRefs": {"blockList": ["a"], "scripting": ["c", "d"]}})";
  const auto counts = rule_bundles::count_bundle_text(text);
  EXPECT_EQ(counts.rules, 3u);
  EXPECT_EQ(counts.refs, 3u);
  for (const std::string_view other : {"", "[]", "{\"rules\": [1, 2]}", "{\"rules\": \"none\"}"})
    EXPECT_EQ(rule_bundles::count_bundle_text(other).rules, 0u) << other;
}

}  // namespace
}  // namespace corvane::state::testing
