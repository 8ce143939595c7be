// Scenario bundle import and export against a real state: fresh ids, staged payloads landing in the
// managed folder under names of our own, the bad-file table leaving the data directory as it was,
// and a commit that fails at its fourth replacement putting every file back.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <regex>

#include "models/json_form.h"
#include "proxy/running_proxy.h"
#include "state/bundles/bundle_fixture.h"
#include "state/bundles/rule_bundles.h"
#include "state/workspaces/managed_payloads.h"
#include "storage/persistence/faulty_file_ops.h"

namespace corvane::state::testing {
namespace {

namespace sb = scenario_bundles;
using models::SharedRuleDisposition;

// The version digit must be 4 and the variant digit 8, 9, a or b, so only a random UUID fits, in
// lower case. regex_match has to consume the whole name, so a path separator, a second suffix or
// an id taken from the bundle fails the match.
const std::regex kPayloadName(
    "map-local-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.(json|bin)");

TEST_F(BundleFixture, ImportCopiesUnderFreshIdsStagesThePayloadAndExportsTheSameContent) {
  const auto bundle = sample_bundle();
  auto imported = import(bundle);
  ASSERT_TRUE(imported) << imported.error();
  const auto& [scenario, preview] = *imported;
  EXPECT_EQ(scenario.metadata.name, "Checkout");
  EXPECT_TRUE(preview.errors.empty());
  EXPECT_FALSE(staging_left());

  // Merge brings the shared remote rule along, as a rule of the new scenario; the workspace's own
  // shared references do not change.
  auto registry = state->scenario_registry(workspace());
  // The registry is read after the import, so the checks below compare the new scenario with what
  // the state then holds. The assertion has to stop the test here, because the next lines
  // dereference the result.
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->scenarios.back().id, scenario.id);
  EXPECT_TRUE(registry->shared_rule_refs.map_local.empty());
  // Two references come from one scenario reference, ml-file, plus the shared ml-remote that Merge
  // turned into a reference of the scenario.
  ASSERT_EQ(scenario.rule_refs.map_local.size(), 2u);
  auto rules = state->get_workspace_rules(workspace());
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->map_local.size(), 2u);
  // rfind with position 0 looks only at the start of the id: "ml-file" would give 0, while an id
  // without that prefix gives npos. Every bundled Map Local id begins with "ml-", so this shows
  // that none was kept.
  for (const auto& rule : rules->map_local) EXPECT_NE(rule.common.id.rfind("ml-", 0), 0u) << rule.common.id;
  // The order of the two rules is not relied on. Exactly one of them is a local file, so if the
  // first is not, the second must be.
  const auto& file_rule = rules->map_local[0].source_type == models::MapLocalSourceType::LocalFile
                              ? rules->map_local[0]
                              : rules->map_local[1];
  const fs::path payload(file_rule.local_path);
  EXPECT_EQ(payload.parent_path(), managed_payload_folder(dir()));
  // The folders the import made are the user's alone, as every folder of the data directory.
  for (const auto& made : {managed_payload_folder(dir()), managed_payload_folder(dir()).parent_path()})
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  EXPECT_TRUE(std::regex_match(payload.filename().string(), kPayloadName)) << payload;
  // The file is named after the rule's new id, which ties the payload to the rule that owns it.
  // The suffix is the bundle's "json", not the "JSON" at the end of the sample's original path.
  EXPECT_EQ(payload.filename().string(), "map-local-" + file_rule.common.id + ".json");
  EXPECT_EQ(file_text(payload), kPayload);
  EXPECT_FALSE(file_rule.remote_url);
  // The rule files on disk hold the copies too, and the scenario is not activated.
  EXPECT_NE(file_text(folder(workspace()) / "breakpoints.json").find("Pause pay"), std::string::npos);
  EXPECT_NE(registry->active_scenario_id, scenario.id);

  // Every kind's first rule carries the base time, which is the scenario's creation.
  EXPECT_EQ(rules->breakpoints.at(0).common.created_at, scenario.created_at);
  EXPECT_EQ(rules->scripting.at(0).common.created_at, scenario.created_at);

  auto exported = runtime.run(sb::export_scenario_bundle(state, workspace(), scenario.id));
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(exported->rules.map_local.size(), 2u);
  // The re-exported file rule carries the same bytes, read back from the managed folder.
  for (const auto& entry : exported->rules.map_local) {
    // Only the local-file rule carries embedded bytes. The remote one has none to compare, so it
    // is passed over.
    if (entry.rule.source_type == models::MapLocalSourceType::LocalFile) {
      EXPECT_EQ(entry.file_content_base64, b64(kPayload));
    }
  }
  const auto events = event_names();
  EXPECT_NE(std::find(events.begin(), events.end(), "scenarios:updated"), events.end());
}

// What stands at an imported rule's payload path when the scenario is exported again.
TEST_F(BundleFixture, ExportRefusesAPayloadItCannotEmbed) {
  // Omit leaves the remote rule out, so the scenario holds a single Map Local rule and the managed
  // folder a single payload, which the rows below then alter.
  auto imported = import(sample_bundle(), SharedRuleDisposition::Omit);
  ASSERT_TRUE(imported) << imported.error();
  const auto names = names_in(managed_payload_folder(dir()));
  ASSERT_EQ(names.size(), 1u);
  const fs::path payload = managed_payload_folder(dir()) / names[0];
  // The rows share one path and run in order, each starting from what the row before left. The two
  // resizing rows need the regular file and so come first. 33,554,432 is 32 * 1024 * 1024 and is
  // still accepted; one byte more is refused.
  const std::vector<std::pair<std::function<void()>, std::string>> table = {
      {[&] { fs::resize_file(payload, 33'554'432); }, ""},
      {[&] { fs::resize_file(payload, 33'554'433); },
       "Map Local file 'Cart fixture' exceeds the 32 MiB export limit"},
      // Opened without waiting for a writer.
      {[&] {
         // The old entry has to go first, since mkfifo fails on a path that exists. A failed
         // assertion inside the lambda returns from the lambda only, not from the test.
         fs::remove(payload);
         ASSERT_EQ(::mkfifo(payload.c_str(), 0600), 0);
       },
       "Cannot read Map Local file 'Cart fixture': "},
      {[&] {
         fs::remove(payload);
         fs::create_directory(payload);
       },
       "Cannot read Map Local file 'Cart fixture': "},
      {[&] { fs::remove(payload); },
       "Cannot export Map Local rule 'Cart fixture': " + payload.string() + " ("},
  };
  // An empty message marks a row whose export must succeed. The other messages are compared as
  // prefixes, because the text after them gives the reason or detail of the failure.
  for (const auto& [arrange, message] : table) {
    arrange();
    auto exported = runtime.run(sb::export_scenario_bundle(state, workspace(), imported->first.id));
    if (message.empty()) {
      EXPECT_TRUE(exported) << exported.error();
    } else {
      ASSERT_FALSE(exported) << message;
      EXPECT_TRUE(exported.error().starts_with(message)) << exported.error();
    }
  }
}

TEST_F(BundleFixture, OmitLeavesTheSharedRulesBehindAndSaysSo) {
  auto imported = import(sample_bundle(), SharedRuleDisposition::Omit);
  ASSERT_TRUE(imported) << imported.error();
  const auto& preview = imported->second;
  // The omitted rule is reported under its id from the bundle, since it was never copied and so
  // has no id in this workspace.
  ASSERT_EQ(preview.omitted_shared_rules.size(), 1u);
  EXPECT_EQ(preview.omitted_shared_rules[0].rule_id, "ml-remote");
  EXPECT_EQ(
      preview.warnings.at(0),
      "Map Local Shared Rule 'Shared remote' was omitted; the imported Scenario will not behave like the "
      "source without it");
  auto rules = state->get_workspace_rules(workspace());
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->map_local.size(), 1u);
  EXPECT_EQ(imported->first.rule_refs.map_local.size(), 1u);
}

TEST_F(BundleFixture, ImportedRulesOfTheActiveScenarioTakeEffectAtOnce) {
  auto imported = import(sample_bundle());
  ASSERT_TRUE(imported) << imported.error();
  // An import leaves its scenario inactive, so the rules become live only with this call. Both Map
  // Local rules are then expected, the merged shared one included.
  auto activated = state->activate_scenario(workspace(), imported->first.id);
  ASSERT_TRUE(activated) << activated.error();
  const auto live = state->active_map_local_rules();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(state->active_block_rules().size(), 1u);
}

// A bundle that must be refused, the message it is refused with, and the data directory unchanged.
struct BadBundle {
  const char* label;
  // Takes a copy of the sample and returns it with one thing broken, so no row sees another row's
  // edit.
  std::function<models::ScenarioBundle(models::ScenarioBundle)> edit;
  std::string message;  // a part of the joined errors
};

TEST_F(BundleFixture, BadBundlesAreRefusedWithTheirMessageAndChangeNothing) {
  // A scenario already named "checkout" (ASCII case folded) for the collision row.
  models::ScenarioMetadata taken{"CHECKOUT existing", {}, {}, {}};
  // This has to come before the snapshot below, or the scenario's own files would count as a
  // change made by the refused imports.
  ASSERT_TRUE(state->create_scenario(workspace(), taken));
  const std::vector<BadBundle> table = {
      {"version 2",
       [](auto b) {
         b.version = 2;
         return b;
       },
       "Unsupported Scenario bundle version: 2"},
      {"bad base64",
       [](auto b) {
         b.rules.map_local[0].file_content_base64 = "eyJvayI6dHJ1ZX0";
         return b;
       },
       "Invalid embedded Map Local file: "},
      {"missing file",
       [](auto b) {
         b.rules.map_local[0].file_content_base64.reset();
         return b;
       },
       "Map Local rule 'Cart fixture' is missing its embedded file"},
      {"32 MiB + 1",
       [](auto b) {
         // The bound is on the decoded bytes. 33,554,433 bytes become 44,739,244 Base64
         // characters, well under the 128 MiB allowed for a whole bundle, so it is the limit for a
         // single file that refuses this row.
         b.rules.map_local[0].file_content_base64 = b64(std::string(33'554'433, 'x'));
         return b;
       },
       "Embedded Map Local file exceeds 32 MiB"},
      {"overlong pattern",
       [](auto b) {
         b.rules.block_list[0].common.url_pattern = std::string(200'000, '*');
         return b;
       },
       "URL pattern must be at most 8192 bytes, got 200000"},
      {"duplicate ids",
       [](auto b) {
         b.rules.block_list.push_back(b.rules.block_list[0]);
         return b;
       },
       "Duplicate Block List rule id: blk"},
      {"dangling reference",
       [](auto b) {
         b.scenario_rule_refs.scripting.push_back("gone");
         return b;
       },
       "Scripting reference has no bundled definition: gone"},
      {"name collision",
       [](auto b) {
         // Names are compared without surrounding spaces and without regard to case: this one and
         // "CHECKOUT existing" both come down to "checkout existing".
         b.metadata.name = "  checkout EXISTING ";
         return b;
       },
       "A Scenario with this name already exists in the Workspace"},
      {"clashing keys",
       [](auto b) {
         // Keys are trimmed before they are compared, so " cart " meets the "cart" of the Map
         // Local rule. The clash counts although the two rules are of different kinds.
         b.rules.breakpoints[0].common.external_key = " cart ";
         return b;
       },
       "externalKey 'cart' is claimed by both the Map Local rule 'Cart fixture' and the Breakpoint rule "
       "'Pause pay' "
       "in this bundle."},
  };
  // One snapshot serves all rows. Since every refusal must leave the directory equal to it, a row
  // cannot inherit leftovers from an earlier one.
  const auto before = snapshot();
  for (const auto& row : table) {
    auto refused = import(row.edit(sample_bundle()));
    ASSERT_FALSE(refused) << row.label;
    EXPECT_NE(refused.error().find(row.message), std::string::npos) << row.label << ": " << refused.error();
    EXPECT_EQ(snapshot(), before) << row.label;
  }
}

TEST_F(BundleFixture, PreviewCollectsEveryFindingAndImportJoinsThem) {
  auto bundle = sample_bundle();
  bundle.version = 2;
  bundle.scenario_rule_refs.breakpoints.push_back("nope");
  // A switched-off tool is a warning and not an error, so the two edits above account for both
  // expected errors.
  bundle.tool_states.breakpoints = false;
  auto preview = sb::preview_scenario_import(*state, workspace(), bundle, SharedRuleDisposition::Merge);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->errors.size(), 2u);
  EXPECT_EQ(preview->errors[0], "Unsupported Scenario bundle version: 2");
  EXPECT_EQ(preview->errors[1], "Breakpoint reference has no bundled definition: nope");
  EXPECT_EQ(preview->rule_counts.breakpoints, 2u);  // ids, not rules found
  // The label shown for an embedded file is the rule's name with the bundled extension, not its
  // path on the exporting machine.
  EXPECT_EQ(preview->embedded_files, std::vector<std::string>{"Cart fixture.json"});
  EXPECT_EQ(preview->warnings.at(0),
            "Breakpoint is switched off, so the 2 Breakpoint rules in this Scenario will not fire.");
  auto refused = import(bundle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), preview->errors[0] + "; " + preview->errors[1]);
  // An unknown workspace makes the preview itself fail, instead of returning a preview that lists
  // an error.
  EXPECT_FALSE(sb::preview_scenario_import(*state, "no-such", bundle, SharedRuleDisposition::Merge));
}

TEST_F(BundleFixture, HostileIdsAndExtensionsReachNoPath) {
  auto bundle = sample_bundle();
  bundle.rules.map_local[0].rule.common.id = "../../../../escape";
  bundle.rules.map_local[0].file_extension = "../../x";
  // The reference must follow the changed id, or the bundle would be refused for a dangling
  // reference before the hostile id was put to use.
  bundle.scenario_rule_refs.map_local = {"../../../../escape"};
  auto imported = import(bundle);
  ASSERT_TRUE(imported) << imported.error();
  const auto mocks = managed_payload_folder(dir());
  const auto names = names_in(mocks);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], kPayloadName)) << names[0];
  // An extension that is not acceptable does not refuse the import; the payload falls back to
  // "bin".
  EXPECT_TRUE(names[0].ends_with(".bin"));
  EXPECT_FALSE(fs::exists(dir().parent_path() / "escape"));
}

TEST_F(BundleFixture, ADanglingLinkAtAPayloadTargetIsNeverReplaced) {
  const auto staging = dir() / ".scenario-import-test";
  fs::create_directories(staging);
  const auto mocks = managed_payload_folder(dir());
  fs::create_directories(mocks);
  put_file(staging / "a", "a");
  put_file(staging / "b", "b");
  // fs::exists follows links and reports false for a dangling one, so a check made that way would
  // take the target for free. A plain rename would then replace the link.
  fs::create_symlink(dir() / "nowhere", mocks / "b");
  auto moved =
      rule_bundles::move_staged_payloads({{staging / "a", mocks / "a"}, {staging / "b", mocks / "b"}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Managed Map Local destination already exists");
  EXPECT_FALSE(fs::exists(mocks / "a"));  // the first move is taken back
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(mocks / "b")));
  EXPECT_TRUE(fs::exists(staging / "b"));
}

TEST_F(BundleFixture, AFailureAtTheFourthReplacementPutsEveryFileBack) {
  // Files of a non-active workspace, so every rule file exists with content of its own.
  const std::string original = workspace();
  auto other = state->create_workspace("Other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(state->switch_workspace(original));
  const std::string target = other->id;
  for (const auto* file : {"map_local_rules.json", "breakpoints.json", "block_rules.json",
                           "throttle_rules.json", "script_rules.json"})
    put_file(folder(target) / file, "[]");
  // The snapshot lists folders too, so the payload folder is made beforehand; otherwise one
  // created by the import could show up as a difference.
  fs::create_directories(managed_payload_folder(dir()));
  const auto before = snapshot();
  const auto registry_before = state->scenario_registry(target);

  storage::persistence::FaultyFileOps faulty;
  // The payload moves right before the six replacements: the fourth rename after it fails.
  faulty.before(storage::persistence::FileOp::RenameNoReplace,
                [&] { faulty.fail_nth(storage::persistence::FileOp::Rename, 4, EIO); });
  // Declared outside the block so that it outlives the faulty file operations, which end with the
  // block and do not affect the checks below. A default-constructed expected holds a value, so the
  // assertion that follows also shows that the import really reported an error.
  std::expected<std::pair<models::Scenario, models::ScenarioImportPreview>, std::string> result;
  {
    storage::persistence::ScopedFileOps scoped(faulty);
    result =
        runtime.run(sb::import_scenario_bundle(state, target, sample_bundle(), SharedRuleDisposition::Merge));
  }
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to commit Scenario import: ")) << result.error();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(state->scenario_registry(target), registry_before);
  EXPECT_FALSE(staging_left());
}

TEST_F(BundleFixture, ReadingRefusesWhatIsNoBundleFile) {
  const auto good = dir().parent_path() / "good.json";
  put_file(good, models::json_form::write_pretty(sample_bundle()));
  // The sample must read well first, so that the refusals below come from the paths and contents
  // and not from a reader that refuses everything.
  ASSERT_TRUE(sb::read_scenario_bundle_sync(good));

  const auto folder_path = dir().parent_path() / "folder";
  fs::create_directories(folder_path);
  const auto fifo = dir().parent_path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = dir().parent_path() / "big.json";
  put_file(big, "");
  // One byte over 128 * 1024 * 1024. The file holds only zero bytes and is no JSON, so getting the
  // size message rather than a parse error shows that the size is checked first.
  fs::resize_file(big, 134'217'729);
  const auto link_to_fifo = dir().parent_path() / "fifo-link";
  fs::create_symlink(fifo, link_to_fifo);
  const auto link_to_folder = dir().parent_path() / "folder-link";
  fs::create_symlink(folder_path, link_to_folder);
  const auto workspace_file = dir().parent_path() / "workspace.json";
  put_file(workspace_file,
           R"({"format":"corvane.workspace","version":1,"name":"W","activeScenarioId":"a","scenarios":[]})");

  // The links are judged by what they lead to, while the message names the link itself. The
  // workspace file is well-formed JSON and is refused only for not having a scenario bundle's
  // form.
  const std::vector<std::pair<fs::path, std::string>> table = {
      {folder_path, "Bundle path is not a file: " + folder_path.string()},
      {fifo, "Bundle path is not a file: " + fifo.string()},
      {link_to_fifo, "Bundle path is not a file: " + link_to_fifo.string()},
      {link_to_folder, "Bundle path is not a file: " + link_to_folder.string()},
      {big, "Scenario bundle exceeds the 128 MiB limit"},
      {dir().parent_path() / "missing.json",
       "Cannot read Scenario bundle " + (dir().parent_path() / "missing.json").string() + ": "},
      {workspace_file, workspace_file.string() + " is not a valid Scenario bundle: "},
  };
  const auto before = snapshot();
  for (const auto& [path, message] : table) {
    auto read = sb::read_scenario_bundle_sync(path);
    ASSERT_FALSE(read) << path;
    EXPECT_TRUE(read.error().starts_with(message)) << read.error();
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace corvane::state::testing

namespace corvane::state::testing {
namespace {

// What a user sees: the imported Map Local rule answers curl through the running proxy from the
// payload the import wrote.
TEST(ScenarioBundleThroughProxy, AnImportedRuleAnswersCurl) {
  proxy::test::RunningProxy proxy;
  corvane::testing::Runtime runtime;
  auto bundle = BundleFixture::sample_bundle();
  // The .test domain is reserved and has no public hosts, so the expected answer can come only
  // from the imported rule.
  bundle.rules.map_local[0].rule.common.url_pattern = "http://bundle.test/cart*";
  const auto workspace = proxy.state().active_workspace_id();
  auto imported = runtime.run(scenario_bundles::import_scenario_bundle(
      proxy.shared_state(), workspace, bundle, models::SharedRuleDisposition::Merge));
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_TRUE(proxy.state().activate_scenario(workspace, imported->first.id));
  // The whole body is compared, including the newline that ends the payload.
  EXPECT_EQ(proxy.curl("http://bundle.test/cart"), BundleFixture::kPayload);
}

}  // namespace
}  // namespace corvane::state::testing
