// Workspace bundles against a real state: a workspace exported to a file comes back as a new
// workspace with fresh ids; refused files change nothing; a failed registry write takes the new
// folder and its payloads away again.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "models/json_form.h"
#include "state/bundles/bundle_fixture.h"
#include "state/bundles/workspace_bundles.h"
#include "state/workspaces/managed_payloads.h"
#include "storage/persistence/faulty_file_ops.h"

namespace corvane::state::testing {
namespace {

namespace wb = workspace_bundles;

// Runs the export, read, import and preview calls on the state the fixture holds and compares what
// is on disk and in memory before and after. The exported file lies beside the state directory,
// not inside it. Tests that need content call fill() first, then export, then go through
// import_file(), which chains reading and importing. Tests of refusals and failures take a
// snapshot() before the import and compare it afterwards.
struct WorkspaceBundleTest : BundleFixture {
  fs::path out() const { return dir().parent_path() / "exported.corvane-workspace.json"; }

  // The default workspace with the sample scenario imported and made active.
  void fill() {
    // The helper has to return void, because the ASSERT macros leave the function without a value
    // when they fail.
    auto imported = import(sample_bundle());
    ASSERT_TRUE(imported) << imported.error();
    ASSERT_TRUE(state->activate_scenario(workspace(), imported->first.id));
  }
  // Reading and importing report through the same string error, and importing starts only after a
  // successful read. Without a name the one in the bundle is used, as "Default" is in the first
  // test.
  std::expected<models::Workspace, std::string> import_file(const fs::path& path,
                                                            std::optional<std::string> name = std::nullopt) {
    auto bundle = runtime.run(wb::read_workspace_bundle(state->blocking_pool(), path.string()));
    if (!bundle) return std::unexpected(bundle.error());
    return runtime.run(wb::import_workspace_bundle(state, std::move(*bundle), std::move(name)));
  }
};

TEST_F(WorkspaceBundleTest, ExportAndImportAsANewWorkspace) {
  fill();
  auto exported = runtime.run(wb::export_workspace_bundle(state, workspace(), out().string()));
  ASSERT_TRUE(exported) << exported.error();
  const std::string text = file_text(out());
  // Pins the layout: two-space indent, with format and version as the first two keys.
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"corvane.workspace\",\n  \"version\": 1,"))
      << text.substr(0, 80);
  EXPECT_FALSE(text.ends_with("\n"));

  // Used twice below: to show that the import did not switch workspaces, and to reach the source
  // rules.
  const auto active_before = workspace();
  auto imported = import_file(out());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->name, "Default");
  EXPECT_EQ(workspace(), active_before);  // not activated
  EXPECT_FALSE(staging_left());
  const auto listed = state->workspaces();
  ASSERT_EQ(listed.back().id, imported->id);
  // The list above comes from memory; the id must also have reached the registry on disk.
  EXPECT_NE(file_text(dir() / "workspaces.json").find(imported->id), std::string::npos);

  // Seven files in the new folder; rules and scenarios under new ids that the references follow.
  EXPECT_EQ(names_in(folder(imported->id)).size(), 7u);
  auto source = state->get_workspace_rules(active_before);
  auto copy = state->get_workspace_rules(imported->id);
  ASSERT_TRUE(source && copy);
  ASSERT_EQ(copy->map_local.size(), source->map_local.size());
  // Stops the test on a wrong count, since the next line indexes element 0.
  ASSERT_EQ(copy->scripting.size(), 1u);
  EXPECT_NE(copy->scripting[0].common.id, source->scripting[0].common.id);
  auto registry = state->scenario_registry(imported->id);
  ASSERT_TRUE(registry);
  const auto& checkout = *std::find_if(registry->scenarios.begin(), registry->scenarios.end(),
                                       [](const auto& s) { return s.metadata.name == "Checkout"; });
  EXPECT_EQ(registry->active_scenario_id, checkout.id);
  // Compared with the copied rule's id, so a reference still holding the source workspace's id
  // would fail.
  EXPECT_EQ(checkout.rule_refs.scripting, std::vector<std::string>{copy->scripting[0].common.id});
  for (const auto& rule : copy->map_local) {
    if (rule.source_type == models::MapLocalSourceType::LocalFile) {
      EXPECT_EQ(file_text(rule.local_path), kPayload);
    }
  }
  // The scenario gets the creation time of the new workspace.
  EXPECT_EQ(checkout.created_at, imported->created_at);
}

TEST_F(WorkspaceBundleTest, RefusedFilesChangeNothing) {
  const auto scenario_file = dir().parent_path() / "scenario.json";
  // Well-formed JSON of the wrong kind, so the refusal rests on the kind alone.
  put_file(scenario_file, models::json_form::write_pretty(sample_bundle()));
  const auto empty = dir().parent_path() / "empty.json";
  put_file(empty, "{}");
  const auto big = dir().parent_path() / "big.json";
  put_file(big, "");
  // One byte over the limit: 128 * 1024 * 1024 is 134,217,728.
  fs::resize_file(big, 134'217'729);
  const auto fifo = dir().parent_path() / "fifo";
  // A plain blocking open of a FIFO waits for a writer, and none comes here, so a reader that
  // skipped the file type check could hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir().parent_path() / "link";
  // Leads to the FIFO, yet the expected message names the link, not its target.
  fs::create_symlink(fifo, link);
  const auto v2 = dir().parent_path() / "v2.json";
  // Two problems in one file, the version and the empty scenario list, to show them reported
  // together with a semicolon between.
  put_file(v2,
           R"({"format":"corvane.workspace","version":2,"name":"W","activeScenarioId":"a","scenarios":[]})");

  // Expected texts are matched as prefixes, which leaves the parser's own detail after "not a
  // Corvane Workspace file: " open.
  const std::vector<std::pair<fs::path, std::string>> table = {
      {scenario_file,
       "This is a Scenario file, not a Workspace file. Import it from the Scenario header of the "
       "Workspace you want it in."},
      {empty, "This is not a Corvane Workspace file: "},
      {big, "The Workspace file exceeds the 128 MiB limit"},
      {fifo, fifo.string() + " is not a file"},
      {link, link.string() + " is not a file"},
      {dir().parent_path() / "missing.json",
       "Cannot read " + (dir().parent_path() / "missing.json").string() + ": No such file or directory"},
      {v2, "Unsupported Workspace bundle version: 2; The Workspace bundle contains no Scenarios"},
  };
  const auto before = snapshot();
  for (const auto& [path, message] : table) {
    auto result = import_file(path);
    ASSERT_FALSE(result) << path;
    EXPECT_TRUE(result.error().starts_with(message)) << result.error();
    EXPECT_EQ(snapshot(), before) << path;
  }
}

TEST_F(WorkspaceBundleTest, AFailedRegistryWriteTakesTheNewWorkspaceAway) {
  fill();
  ASSERT_TRUE(runtime.run(wb::export_workspace_bundle(state, workspace(), out().string())));
  // Taken after filling and exporting, so a difference can come only from the import.
  const auto before = snapshot();
  const auto listed = state->workspaces();
  storage::persistence::FaultyFileOps faulty;
  int moves = 0;
  // The payload moves, then the folder: the next rename is the registry's write.
  faulty.before(storage::persistence::FileOp::RenameNoReplace, [&] {
    // Armed inside the hook on move 2, the folder's, so that renames before that point go through.
    // Later moves do not arm it again.
    if (++moves == 2) faulty.fail_nth(storage::persistence::FileOp::Rename, 1, ENOSPC);
  });
  // Starts out holding a value, so ASSERT_FALSE passes only if the import stored an error.
  // Declared outside the block so that the faulty operations are gone before the state is checked.
  std::expected<models::Workspace, std::string> result;
  {
    storage::persistence::ScopedFileOps scoped(faulty);
    result = import_file(out());
  }
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to write workspaces registry: ")) << result.error();
  EXPECT_EQ(snapshot(), before);
  // The list in memory has to be rolled back too, not just the files.
  EXPECT_EQ(state->workspaces(), listed);
}

TEST_F(WorkspaceBundleTest, PreviewFindsScenarioProblems) {
  models::WorkspaceBundle bundle;
  bundle.name = "  W  ";
  bundle.active_scenario_id = "missing";
  models::WorkspaceBundleScenario a;
  a.id = "a";
  a.metadata.name = "One";
  a.rule_refs.breakpoints = {"x", "x"};
  // Copied before its name and references change, so it shares the id "a". Trimmed and compared
  // without case, " one " also clashes with "One".
  auto b = a;
  b.metadata.name = " one ";
  // Cleared so that the second scenario adds no reference errors of its own.
  b.rule_refs = {};
  bundle.scenarios = {a, b};
  const auto preview = wb::preview_workspace_import(*state, bundle);
  EXPECT_EQ(preview.name, "W");
  // Errors follow scenario order, with the check on the active scenario last. The repeated
  // reference "x" is reported once per occurrence, not merged.
  EXPECT_EQ(preview.errors, (std::vector<std::string>{
                                "Scenario 'One': Breakpoint reference has no bundled definition: x",
                                "Scenario 'One': Breakpoint reference has no bundled definition: x",
                                "Duplicate Scenario id: a",
                                "Scenario 'one': Scenario names must be unique",
                                "The active Scenario missing is not in the bundle",
                            }));
}

}  // namespace
}  // namespace corvane::state::testing
