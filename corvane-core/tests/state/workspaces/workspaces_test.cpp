// Workspace registry operations against real files in a temporary HOME: names, create, rename,
// touch, switch and delete with their files and events, a switch that keeps the engine's latest
// rules, and writes that fail in turn without losing anything.
#include <gtest/gtest.h>

#include <cerrno>

#include "models/json_text_read.h"
#include "state/workspaces/managed_payloads.h"
#include "state/workspaces/workspaces.h"
#include "storage/persistence/faulty_file_ops.h"
#include "storage/persistence/path_writer.h"
#include "support/log_capture.h"
#include "workspace_fixture.h"

namespace corvane::state {
namespace {

namespace fs = std::filesystem;
namespace persistence = storage::persistence;
using corvane::testing::LogCapture;
using testing::file_text;
using testing::kSwitchEvents;
using testing::names_in;
using testing::put_file;

TEST(WorkspaceName, IsTrimmedLimitedToOneHundredCharactersAndFreeOfControls) {
  struct Case {
    std::string raw;
    std::string answer;  // the name, or the message
    bool ok;
  };
  std::string multibyte_100;
  for (int i = 0; i < 100; ++i) multibyte_100 += "\xc3\xa4";  // ä
  const Case cases[] = {
      {"  Team\u00a0", "Team", true},
      {" \t\u3000", "Workspace name cannot be empty", false},
      {"", "Workspace name cannot be empty", false},
      {std::string(100, 'x'), std::string(100, 'x'), true},
      {multibyte_100, multibyte_100, true},
      {std::string(101, 'x'), "Workspace name cannot exceed 100 characters", false},
      {multibyte_100 + "a", "Workspace name cannot exceed 100 characters", false},
      {std::string("a\0b", 3), "Workspace name cannot contain control characters", false},
      {"line\nbreak", "Workspace name cannot contain control characters", false},
      {"esc\x1b[31m", "Workspace name cannot contain control characters", false},
      {"c1\xc2\x9b", "Workspace name cannot contain control characters", false},
      // Names never become paths: a folder is named by its workspace's id.
      {"iOS / Android", "iOS / Android", true},
      {"../..", "../..", true},
  };
  for (const auto& c : cases) {
    const auto got = normalize_workspace_name(c.raw);
    ASSERT_EQ(got.has_value(), c.ok) << c.raw;
    EXPECT_EQ(c.ok ? *got : got.error(), c.answer) << c.raw;
  }
}

struct WorkspacesTest : testing::WorkspaceFixture {
  WorkspacesTest() { start(); }
  std::string first() const { return state->active_workspace_id(); }
  WorkspacesPayload on_disk() const { return *read_workspaces_file(file_text(dir() / "workspaces.json")); }
};

TEST_F(WorkspacesTest, CreateAppendsSwitchesAndStartsWithNoRulesAndEveryToolOff) {
  const std::string before = first();
  sink->clear();
  clock.advance(std::chrono::seconds(5));
  auto created = state->create_workspace("  Second ");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->name, "Second");
  EXPECT_EQ(created->created_at, created->updated_at);
  EXPECT_EQ(state->active_workspace_id(), created->id);
  const auto disk = on_disk();
  EXPECT_EQ(disk.active_id, created->id);
  ASSERT_EQ(disk.workspaces.size(), 2u);
  EXPECT_EQ(disk.workspaces[0].id, before);
  EXPECT_EQ(disk.workspaces[1], *created);
  // The folder holds the outgoing workspace's files only; the new one has its registry.
  EXPECT_EQ(names_in(folder(created->id)),
            (std::vector<std::string>{"scenarios.json", "tools_enabled.json"}));
  auto registry = state->scenario_registry(created->id);
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->scenarios.size(), 1u);
  EXPECT_EQ(registry->scenarios[0].metadata.name, "Current setup");
  EXPECT_EQ(registry->scenarios[0].tool_states, models::ScenarioToolStates{});
  EXPECT_EQ(state->tool_states(), models::ScenarioToolStates{});
  EXPECT_EQ(event_names(), kSwitchEvents);
  EXPECT_EQ(names_in(folder(before)),
            (std::vector<std::string>{"block_rules.json", "breakpoints.json", "map_local_rules.json",
                                      "scenarios.json", "script_rules.json", "throttle_rules.json",
                                      "tools_enabled.json"}));
  // Two workspaces may share a name.
  EXPECT_TRUE(state->create_workspace("Second"));
}

TEST_F(WorkspacesTest, RenameAndTouchChangeUpdatedAtSaveAndAnnounce) {
  const std::string id = first();
  const auto created_at = on_disk().workspaces[0].created_at;
  sink->clear();
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(state->rename_workspace(id, " Renamed "));
  auto disk = on_disk();
  EXPECT_EQ(disk.workspaces[0].name, "Renamed");
  EXPECT_EQ(disk.workspaces[0].created_at, created_at);
  EXPECT_EQ(disk.workspaces[0].updated_at, base::Timestamp::now(clock));
  std::string payload;
  models::json_form::append_compact(payload, state->workspaces_payload());
  EXPECT_EQ(sink->payloads_of("workspaces:updated"), std::vector<std::string>{payload});
  EXPECT_EQ(sink->menu_changes(), 1u);

  EXPECT_EQ(state->rename_workspace("nope", "x").error(), "Workspace not found");
  EXPECT_EQ(state->rename_workspace(id, " ").error(), "Workspace name cannot be empty");

  sink->clear();
  clock.advance(std::chrono::seconds(60));
  {
    std::lock_guard lock(state->workspace_write_lock());
    state->touch_workspace(id);
    // An unknown id changes nothing, and still saves and announces.
    state->touch_workspace("nope");
  }
  EXPECT_EQ(on_disk().workspaces[0].updated_at, base::Timestamp::now(clock));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"workspaces:updated", "workspaces:updated"}));
}

TEST_F(WorkspacesTest, SwitchingToTheActiveWorkspaceWritesAndSendsNothing) {
  const auto text = file_text(dir() / "workspaces.json");
  sink->clear();
  EXPECT_TRUE(state->switch_workspace(first()));
  EXPECT_TRUE(sink->emitted().empty());
  EXPECT_FALSE(fs::exists(folder(first()) / "block_rules.json"));
  EXPECT_EQ(state->switch_workspace("nope").error(), "Workspace not found");
}

TEST_F(WorkspacesTest, ASwitchAwayKeepsTheRulesAddedAMomentBefore) {
  const std::string a = first();
  const std::string b = state->create_workspace("B")->id;
  ASSERT_TRUE(state->switch_workspace(a));
  // Added to the engine; its queued save has not landed or was superseded: the switch writes it.
  ASSERT_TRUE(engine().add(block_rule("fresh")));
  ASSERT_TRUE(state->switch_workspace(b));
  auto saved = models::json_form::from_json_text<std::vector<models::BlockRule>>(
      file_text(folder(a) / "block_rules.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->at(0).common.id, "fresh");
  EXPECT_FALSE(engine().get<models::BlockRule>("fresh"));
  ASSERT_TRUE(state->switch_workspace(a));
  EXPECT_TRUE(engine().get<models::BlockRule>("fresh"));
}

// Each of the six writes of a switch fails in turn, at each step of the atomic replacement: the
// switch answers the write's message and nothing changes; no file is torn.
TEST_F(WorkspacesTest, AFailedWriteFailsTheSwitchAndChangesNothing) {
  const std::string a = first();
  const std::string b = state->create_workspace("B")->id;
  ASSERT_TRUE(state->switch_workspace(a));
  ASSERT_TRUE(engine().add(block_rule("kept")));
  const auto registry_text = file_text(dir() / "workspaces.json");
  const auto target = names_in(folder(b));
  const char* labels[] = {"map-local rules", "breakpoints",  "block rules",
                          "throttle rules",  "script rules", "tools enabled state"};
  for (auto op : {persistence::FileOp::Open, persistence::FileOp::Write, persistence::FileOp::Rename}) {
    for (std::size_t n = 1; n <= 6; ++n) {
      SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << " write " << n);
      persistence::FaultyFileOps faulty;
      faulty.fail_nth(op, n, EIO);
      sink->clear();
      std::expected<void, std::string> switched;
      {
        persistence::ScopedFileOps installed(faulty);
        switched = state->switch_workspace(b);
      }
      ASSERT_FALSE(switched);
      EXPECT_TRUE(switched.error().starts_with(std::string("Failed to write ") + labels[n - 1] + ": "))
          << switched.error();
      EXPECT_EQ(state->active_workspace_id(), a);
      EXPECT_TRUE(engine().get<models::BlockRule>("kept"));
      EXPECT_EQ(file_text(dir() / "workspaces.json"), registry_text);
      EXPECT_EQ(names_in(folder(b)), target);
      EXPECT_TRUE(sink->emitted().empty());
      for (const auto& name : names_in(folder(a))) EXPECT_FALSE(persistence::is_temporary_name(name)) << name;
      EXPECT_TRUE(models::json_form::from_json_text<std::vector<models::BlockRule>>(
          file_text(folder(a) / "block_rules.json")));
    }
  }
  EXPECT_TRUE(state->switch_workspace(b));
}

TEST_F(WorkspacesTest, DeletingTheActiveWorkspaceSwitchesToTheFirstOtherAndRemovesItsFiles) {
  const std::string a = first();
  const std::string b = state->create_workspace("B")->id;
  const std::string c = state->create_workspace("C")->id;
  ASSERT_TRUE(state->switch_workspace(b));
  // A payload this system made for one of b's rules goes; another rule's payload and a file
  // outside the managed folder stay.
  const auto mocks = managed_payload_folder(dir());
  put_file(mocks / "map-local-own.json", "own");
  put_file(mocks / "map-local-other.json", "other");
  put_file(dir() / "outside.json", "outside");
  models::MapLocalRule own;
  own.common.id = "own";
  own.common.name = "own";
  own.common.url_pattern = "*";
  own.local_path = (mocks / "map-local-own.json").string();
  auto reused = own;
  reused.common.id = "reuses";
  reused.local_path = (mocks / "map-local-other.json").string();
  auto outside = own;
  outside.common.id = "outside";
  outside.local_path = (dir() / "outside.json").string();
  (void)engine().add(own);
  (void)engine().add(reused);
  (void)engine().add(outside);

  sink->clear();
  ASSERT_TRUE(state->delete_workspace(b));
  EXPECT_EQ(state->active_workspace_id(), a);
  auto expected = kSwitchEvents;
  expected.push_back("workspaces:updated");
  EXPECT_EQ(event_names(), expected);
  EXPECT_FALSE(fs::exists(folder(b)));
  EXPECT_FALSE(state->scenario_registry(b));
  EXPECT_FALSE(fs::exists(mocks / "map-local-own.json"));
  EXPECT_TRUE(fs::exists(mocks / "map-local-other.json"));
  EXPECT_TRUE(fs::exists(dir() / "outside.json"));
  const auto disk = on_disk();
  EXPECT_EQ(disk.active_id, a);
  ASSERT_EQ(disk.workspaces.size(), 2u);
  EXPECT_EQ(disk.workspaces[1].id, c);
}

TEST_F(WorkspacesTest, DeleteRefusals) {
  EXPECT_EQ(state->delete_workspace(first()).error(), "Cannot delete the last workspace");
  EXPECT_EQ(state->delete_workspace("nope").error(), "Cannot delete the last workspace");
  const std::string a = first();
  const std::string b = state->create_workspace("B")->id;
  EXPECT_EQ(state->delete_workspace("nope").error(), "Workspace not found");
  // A folder already gone is no failure and no warning.
  fs::remove_all(folder(a));
  LogCapture logs;
  EXPECT_TRUE(state->delete_workspace(a));
  EXPECT_TRUE(logs.at(spdlog::level::warn).empty());
  EXPECT_EQ(state->active_workspace_id(), b);
}

// The registry without the workspace is written before anything is removed: when that write fails
// the delete answers its message and the workspace stays whole, in memory and on disk.
TEST_F(WorkspacesTest, ADeleteWhoseRegistryWriteFailsRemovesNothing) {
  const std::string a = first();
  const std::string b = state->create_workspace("B")->id;
  put_file(folder(a) / "block_rules.json", "[]");
  const auto registry_text = file_text(dir() / "workspaces.json");
  for (auto op : {persistence::FileOp::Open, persistence::FileOp::Write, persistence::FileOp::Rename}) {
    persistence::FaultyFileOps faulty;
    faulty.fail_nth(op, 1, ENOSPC);
    std::expected<void, std::string> deleted;
    {
      persistence::ScopedFileOps installed(faulty);
      deleted = state->delete_workspace(a);
    }
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().starts_with("Failed to write workspaces registry: ")) << deleted.error();
    EXPECT_TRUE(state->workspace_exists(a));
    EXPECT_TRUE(state->scenario_registry(a));
    EXPECT_TRUE(fs::exists(folder(a) / "block_rules.json"));
    EXPECT_EQ(file_text(dir() / "workspaces.json"), registry_text);
  }

  // The active workspace: a failing write of the switch fails the delete before anything else.
  persistence::FaultyFileOps faulty;
  faulty.fail_nth(persistence::FileOp::Rename, 1, EIO);
  std::expected<void, std::string> deleted;
  {
    persistence::ScopedFileOps installed(faulty);
    deleted = state->delete_workspace(b);
  }
  ASSERT_FALSE(deleted);
  EXPECT_EQ(state->active_workspace_id(), b);
  EXPECT_TRUE(state->workspace_exists(b));
  EXPECT_TRUE(state->delete_workspace(b));
  EXPECT_EQ(on_disk().workspaces.size(), 1u);
}

// Upserts into another workspace's files: a stored id keeps its place and priority, a new id is
// appended, a refused rule or an unparsable file writes nothing.
TEST_F(WorkspacesTest, UpsertsIntoAWorkspaceFile) {
  const std::string a = first();
  const std::string b = state->create_workspace("B")->id;
  ASSERT_TRUE(state->switch_workspace(a));
  const auto file = folder(b) / "block_rules.json";
  const auto stored = [&] {
    return *models::json_form::from_json_text<std::vector<models::BlockRule>>(file_text(file));
  };
  std::lock_guard lock(state->workspace_write_lock());
  auto r1 = block_rule("r1");
  r1.common.priority = 5;
  ASSERT_TRUE(state->upsert_rule_on_disk(b, r1));
  ASSERT_TRUE(state->upsert_rule_on_disk(b, block_rule("r2")));
  auto changed = block_rule("r1");
  changed.common.name = "renamed";
  changed.common.priority = 9;
  ASSERT_TRUE(state->upsert_rule_on_disk(b, changed));
  auto rules = stored();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].common.name, "renamed");
  EXPECT_EQ(rules[0].common.priority, 5);
  EXPECT_EQ(rules[1].common.id, "r2");

  struct Case {
    models::BlockRule rule;
    std::string error;
  };
  auto hang = [](uint64_t ms) {
    auto r = block_rule("h");
    r.action.value = models::BlockAction::Hang{ms};
    return r;
  };
  const Case cases[] = {
      {hang(0),
       "Block hold must be greater than 0 ms; use the closeConnection action to drop the connection "
       "immediately"},
      {hang(300001), "Block hold must be at most 300000 ms, got 300001"},
      {block_rule("g", "[bad"), ""},  // the glob compiler's message, checked by prefix
  };
  const auto before = file_text(file);
  for (const auto& c : cases) {
    auto refused = state->upsert_rule_on_disk(b, c.rule);
    ASSERT_FALSE(refused);
    if (!c.error.empty()) {
      EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_EQ(file_text(file), before);
  }
  EXPECT_TRUE(state->upsert_rule_on_disk(b, hang(300000)));

  models::ThrottleRule slow;
  slow.common.id = slow.common.name = "t";
  slow.common.url_pattern = "*";
  slow.request_delay_ms = 300000;
  EXPECT_TRUE(state->upsert_rule_on_disk(b, slow));
  slow.response_delay_ms = 300001;
  EXPECT_EQ(state->upsert_rule_on_disk(b, slow).error(),
            "Throttle delay must not exceed 300000 ms (5 minutes).");
  models::ScriptRule script;
  script.common.id = script.common.name = "s";
  script.common.url_pattern = "*";
  script.script = "fn (";
  const auto scripts = file_text(folder(b) / "script_rules.json");
  EXPECT_TRUE(state->upsert_rule_on_disk(b, script).error().starts_with("Failed to compile script 's': "));
  EXPECT_EQ(file_text(folder(b) / "script_rules.json"), scripts);

  put_file(folder(b) / "breakpoints.json", "");
  models::BreakpointRule bp;
  bp.common.id = bp.common.name = "bp";
  bp.common.url_pattern = "*";
  EXPECT_TRUE(state->upsert_rule_on_disk(b, bp).error().starts_with(
      "Failed to parse target workspace breakpoints.json at " + (folder(b) / "breakpoints.json").string() +
      ": "));
  EXPECT_EQ(file_text(folder(b) / "breakpoints.json"), "");

  // A Map Local rule replaced by one that no longer uses its managed payload takes it along.
  const auto payload = managed_payload_folder(dir()) / "map-local-m.json";
  put_file(payload, "{}");
  models::MapLocalRule m;
  m.common.id = m.common.name = "m";
  m.common.url_pattern = "*";
  m.local_path = payload.string();
  ASSERT_TRUE(state->upsert_map_local_on_disk(b, m));
  ASSERT_TRUE(state->upsert_map_local_on_disk(b, m));
  EXPECT_TRUE(fs::exists(payload));
  m.source_type = models::MapLocalSourceType::Inline;
  ASSERT_TRUE(state->upsert_map_local_on_disk(b, m));
  EXPECT_FALSE(fs::exists(payload));
}

// Ids a caller gives become folder names only when registered.
TEST_F(WorkspacesTest, UnregisteredIdsHaveNoFiles) {
  put_file(dir() / "escape" / "map_local_rules.json", R"([{"id":"m","name":"m","urlPattern":"*"}])");
  put_file(dir() / "escape" / "block_rules.json", "{ not json");
  const std::string id = "../escape";
  EXPECT_EQ(state->read_workspace_map_local_rule(id, "m").error(), "Map Local rule not found: m");
  EXPECT_FALSE(state->workspace_rule_exists(id, models::RuleKind::BlockList, "m"));
  EXPECT_EQ(state->all_workspace_rule_refs(id), models::ScenarioRuleRefs{});
  // Nothing was read, so nothing was quarantined.
  EXPECT_EQ(names_in(dir() / "escape"),
            (std::vector<std::string>{"block_rules.json", "map_local_rules.json"}));
  EXPECT_EQ(state->get_workspace_rules(id).error(), "Workspace not found");
}

}  // namespace
}  // namespace corvane::state
