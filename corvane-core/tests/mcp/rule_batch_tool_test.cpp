// The rule batch tool as an agent calls it, against a real AppState whose files are compared byte
// for byte around the batches that must write nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "mcp/engine_tool_fixture.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/recording_event_sink.h"

namespace corvane::mcp::tools {
namespace {

using namespace std::chrono_literals;
using testing::Json;
namespace fs = std::filesystem;

Json block(const std::string& name, std::optional<std::string> key = std::nullopt) {
  Json entry = {{"tool", "blockList"}, {"name", name}, {"urlPattern", "*/" + name + "*"}};
  if (key) entry["externalKey"] = *key;
  return entry;
}

struct RuleBatchToolTest : testing::EngineToolFixture {
  Json batch(Json arguments) { return structured("corvane_rules_createBatch", std::move(arguments)); }
  Json entries(int count, const std::string& prefix) {
    Json out = Json::array();
    for (int i = 0; i < count; ++i) out.push_back(block(prefix + std::to_string(i)));
    return out;
  }
  Json keys(int count, const std::string& prefix) {
    Json out = Json::array();
    for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }
  // Every file of the data directory's workspaces and their registry, by path: its bytes and when it
  // was last written, so a file written again with the same bytes shows too.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files() {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    const auto add = [&](const fs::path& path) {
      out[path.string()] = {state::testing::file_text(path), fs::last_write_time(path)};
    };
    for (const auto& entry : fs::recursive_directory_iterator(home.data_dir() / "workspaces"))
      if (entry.is_regular_file()) add(entry.path());
    add(home.data_dir() / "workspaces.json");
    return out;
  }
  std::optional<models::BlockRule> stored(const Json& outcome) {
    return state().rule_engine()->get<models::BlockRule>(outcome.at("ruleId").get<std::string>());
  }
};

Json failure(const std::string& message) {
  return {{"success", false}, {"rules", Json::array()}, {"pruned", Json::array()},
          {"created", 0},     {"updated", 0},           {"unchanged", 0},
          {"deleted", 0},     {"error", message}};
}

TEST_F(RuleBatchToolTest, OperationCountsAndPruneOnlyBatches) {
  struct Case {
    std::string name;
    int rules;
    int prunes;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"none", 0, 0, "A rule batch must contain at least one rule or prune key"},
      {"201", 150, 51,
       "A rule batch accepts at most 200 create, refresh, or prune operations (received 201)"},
      {"prune only", 0, 3, std::nullopt},
      {"200", 150, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = files();
    const std::size_t rules_before = state().rule_engine()->list<models::BlockRule>().size();
    const Json answer =
        batch({{"rules", entries(c.rules, c.name)}, {"pruneExternalKeys", keys(c.prunes, "gone")}});
    if (c.error) {
      EXPECT_EQ(answer, failure(*c.error));
      EXPECT_EQ(files(), before);
      continue;
    }
    ASSERT_EQ(answer.at("success"), true) << answer.dump().substr(0, 400);
    EXPECT_EQ(answer.at("created"), c.rules);
    EXPECT_EQ(answer.at("deleted"), 0);
    ASSERT_EQ(answer.at("pruned").size(), static_cast<std::size_t>(c.prunes));
    EXPECT_EQ(answer.at("pruned")[0], (Json{{"externalKey", "gone0"}, {"deleted", false}}));
    EXPECT_EQ(state().rule_engine()->list<models::BlockRule>().size(),
              rules_before + static_cast<std::size_t>(c.rules));
    if (c.rules == 0) {
      EXPECT_EQ(files(), before);  // nothing deleted, nothing created: nothing written
    }
  }
}

TEST_F(RuleBatchToolTest, AKeyedEntryIsCreatedOnceAndRefreshedInPlace) {
  const Json first = batch({{"rules", {block("fixture", " fx ")}}});
  ASSERT_EQ(first.at("success"), true) << first.dump();
  const Json created = first.at("rules")[0];
  EXPECT_EQ(created.at("externalKey"), "fx");
  EXPECT_EQ(created.at("created"), true);
  const auto original = stored(created);
  ASSERT_TRUE(original);

  // Unchanged content, and a different priority only: both leave the rule and its file alone.
  const auto before = files();
  clock.advance(5s);
  Json again = block("fixture", "fx");
  Json prioritised = block("fixture", "fx");
  prioritised["priority"] = 5;
  for (const Json& entry : {again, prioritised}) {
    const Json answer = batch({{"rules", {entry}}});
    EXPECT_EQ(answer.at("rules")[0], (Json{{"tool", "blockList"},
                                           {"ruleId", created.at("ruleId")},
                                           {"externalKey", "fx"},
                                           {"created", false},
                                           {"unchanged", true}}));
    EXPECT_EQ(answer.at("unchanged"), 1);
  }
  EXPECT_EQ(files(), before);
  EXPECT_EQ(*stored(created), *original);

  // A changed name on a clock that has not moved still moves updatedAt past the stored one.
  clock.set_wall(base::WallTime(std::chrono::seconds(1'797'400'000)));
  Json renamed = block("fixture", "fx");
  renamed["name"] = "renamed";
  const Json refreshed = batch({{"rules", {renamed}}});
  EXPECT_EQ(refreshed.at("updated"), 1);
  EXPECT_EQ(refreshed.at("rules")[0].at("unchanged"), false);
  const auto now = stored(created);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->common.name, "renamed");
  EXPECT_EQ(now->common.created_at, original->common.created_at);
  EXPECT_GT(now->common.updated_at, original->common.updated_at);

  // A blank key is no key: every submission creates.
  for (int i = 0; i < 2; ++i) {
    const Json blank = batch({{"rules", {block("loose", "   ")}}});
    EXPECT_EQ(blank.at("rules")[0].at("created"), true);
    EXPECT_FALSE(blank.at("rules")[0].contains("externalKey"));
  }

  // A prune deletes the rule and its references.
  const Json pruned = batch({{"pruneExternalKeys", {"fx"}}});
  EXPECT_EQ(pruned.at("pruned")[0], (Json{{"externalKey", "fx"},
                                          {"tool", "blockList"},
                                          {"ruleId", created.at("ruleId")},
                                          {"deleted", true}}));
  EXPECT_FALSE(stored(created));
}

TEST_F(RuleBatchToolTest, RefusedBatchesNameTheirFault) {
  ASSERT_EQ(batch({{"rules", {block("owned", "taken")}}}).at("success"), true);
  Json breakpoint = {{"tool", "breakpoints"}, {"name", "b"}, {"urlPattern", "*"}, {"externalKey", "taken"}};
  Json throttle = {
      {"tool", "networkConditioning"}, {"name", "t"}, {"urlPattern", "*"}, {"externalKey", "dup"}};
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"rules", {block("a", "dup"), throttle}}},
       "Two rules in this batch claim externalKey 'dup'. An external key identifies exactly one rule, so "
       "this "
       "batch cannot be reconciled."},
      {{{"rules", {breakpoint}}},
       "externalKey 'taken' already belongs to a Block List rule. External keys are unique across the "
       "Workspace, so pick a different key or update that rule instead."},
      {{{"rules", {block("a", "k")}}, {"pruneExternalKeys", {"k"}}},
       "Prune key at index 0: externalKey 'k' is also authored by this batch and cannot be pruned"},
      {{{"pruneExternalKeys", {"x", " x"}}}, "Prune key at index 1: externalKey 'x' appears more than once"},
      {{{"pruneExternalKeys", {" "}}}, "Prune key at index 0: externalKey cannot be blank"},
      {{{"rules", {block("a", std::string(201, 'k'))}}},
       "Rule at index 0: externalKey cannot exceed 200 characters"},
      {{{"rules", {block("a"), {{"tool", "mapLocal"}, {"name", "m"}, {"urlPattern", ""}}}}},
       "Rule at index 1: URL pattern cannot be empty"},
      {{{"rules", {block("a")}}, {"workspaceId", "nope"}}, "Workspace not found"},
      {{{"rules", {block("a")}}, {"assignTo", "shared"}, {"scenarioId", ""}},
       "scenarioId cannot be combined with assignTo 'shared'"},
      {{{"rules", {block("a")}}, {"scenarioId", "nope"}},
       "Scenario not found in Workspace " + state().workspaces()[0].name},
  };
  const auto before = files();
  for (const auto& [arguments, message] : cases)
    EXPECT_EQ(batch(arguments), failure(message)) << arguments.dump();
  EXPECT_EQ(files(), before);

  // Unreadable entries never reach the body.
  const std::vector<std::pair<Json, std::string>> unreadable = {
      {{{"tool", "blocklist"}, {"name", "a"}, {"urlPattern", "*"}},
       "unknown variant `blocklist`, expected one of `mapLocal`, `breakpoints`, `blockList`, "
       "`networkConditioning`, `scripting`"},
      {{{"name", "a"}, {"urlPattern", "*"}}, "missing field `tool`"},
      {{{"tool", "scripting"}, {"urlPattern", "*"}, {"script", "x"}}, "missing field `name`"},
  };
  for (const auto& [entry, reason] : unreadable) {
    const auto outcome = call("corvane_rules_createBatch", Json{{"rules", {entry}}}.dump());
    ASSERT_FALSE(outcome) << entry.dump();
    EXPECT_EQ(outcome.error().code, -32602);
    EXPECT_NE(outcome.error().message.find(reason), std::string::npos) << outcome.error().message;
  }
}

TEST_F(RuleBatchToolTest, SubmissionOrderDecidesPrecedenceAmongNewRules) {
  ASSERT_EQ(structured("corvane_tools_setEnabled", {{"tool", "blockList"}, {"enabled", true}}).at("success"),
            true);
  Json rules = Json::array();
  for (const char* name : {"narrow", "middle", "wide"})
    rules.push_back({{"tool", "blockList"}, {"name", name}, {"urlPattern", "*/shop/*"}});
  const Json answer = batch({{"rules", rules}});
  ASSERT_EQ(answer.at("created"), 3);
  const auto a = stored(answer.at("rules")[0]), b = stored(answer.at("rules")[1]),
             c = stored(answer.at("rules")[2]);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(b->common.created_at.nanoseconds() - a->common.created_at.nanoseconds(), 1000u);
  EXPECT_EQ(c->common.created_at.nanoseconds() - b->common.created_at.nanoseconds(), 1000u);
  // The first listed answers a request all three match.
  const auto decision = state().rule_engine()->should_block("http://127.0.0.1/shop/cart", "GET", {});
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->rule_id, a->common.id);
}

TEST_F(RuleBatchToolTest, AFailingLastEntryLeavesEveryFileAsItWas) {
  ASSERT_EQ(batch({{"rules", entries(3, "kept")}}).at("success"), true);
  const auto before = files();
  Json rules = entries(199, "new");
  rules.push_back(
      {{"tool", "networkConditioning"}, {"name", "slow"}, {"urlPattern", "*"}, {"requestDelayMs", 300001}});
  const Json answer = batch({{"rules", rules}});
  EXPECT_EQ(answer.at("success"), false);
  EXPECT_TRUE(answer.at("error").get<std::string>().starts_with("Rule at index 199: ")) << answer.at("error");
  EXPECT_EQ(answer.at("rules"), Json::array());
  EXPECT_EQ(files(), before);
  EXPECT_EQ(state().rule_engine()->list<models::BlockRule>().size(), 3u);
}

TEST_F(RuleBatchToolTest, AnInactiveWorkspaceIsReconciledInItsFilesAlone) {
  const std::string live = state().active_workspace_id();
  ASSERT_EQ(batch({{"rules", {block("live")}}}).at("success"), true);
  const auto created = state().create_workspace("Other");
  ASSERT_TRUE(created);
  ASSERT_TRUE(state().switch_workspace(live));
  const auto live_rules = state().rule_engine()->list<models::BlockRule>();
  sink->clear();

  const Json answer = batch({{"rules", {block("elsewhere", "e")}}, {"workspaceId", created->id}});
  ASSERT_EQ(answer.at("success"), true) << answer.dump();
  EXPECT_EQ(state().rule_engine()->list<models::BlockRule>(), live_rules);
  const auto names = event_names();
  for (const char* tool_event :
       {"tools:map-local-updated", "tools:breakpoints-updated", "tools:block-rules-updated",
        "tools:throttle-rules-updated", "tools:script-rules-updated"})
    EXPECT_EQ(std::count(names.begin(), names.end(), tool_event), 0) << tool_event;
  EXPECT_EQ(std::count(names.begin(), names.end(), "workspace-rules:updated"), 1);
  const auto stored_there = state().get_workspace_rules(created->id);
  ASSERT_TRUE(stored_there);
  ASSERT_EQ(stored_there->block_list.size(), 1u)
      << stored_there->block_list[0].common.name << " " << stored_there->block_list[1].common.name;
  EXPECT_EQ(stored_there->block_list[0].common.external_key, "e");
  // The new rule joined that workspace's active scenario.
  const auto registry = state().scenario_registry(created->id);
  EXPECT_EQ(registry->scenarios[0].rule_refs.block_list,
            (std::vector<std::string>{answer.at("rules")[0].at("ruleId")}));
}

// A directory where a file must go makes the write fail whatever the process's rights: the rule file
// of the tool, or the scenario registry that takes the new rule's reference.
TEST_F(RuleBatchToolTest, AFileThatCannotBeWrittenFailsTheBatchAndAStartShowsTheSame) {
  const std::string live = state().active_workspace_id();
  const auto other = state().create_workspace("Other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(state().switch_workspace(live));
  for (const char* name : {"block_rules.json", "scenarios.json"}) {
    for (const std::string& target : {live, other->id}) {
      SCOPED_TRACE(std::string(name) +
                   (target == live ? " of the active workspace" : " of another workspace"));
      const auto file = home.data_dir() / "workspaces" / target / name;
      const bool existed = fs::exists(file);
      const auto saved = existed ? state::testing::file_text(file) : std::string();
      fs::remove(file);
      fs::create_directories(file / "keep");
      const auto registry_before = state().scenario_registry(target);
      const Json answer = batch({{"rules", {block("lost", "lost")}}, {"workspaceId", target}});
      EXPECT_EQ(answer.at("success"), false) << answer.dump();
      EXPECT_EQ(state().scenario_registry(target), registry_before);
      EXPECT_TRUE(state().rule_engine()->list<models::BlockRule>().empty());
      fs::remove_all(file);
      if (existed) std::ofstream(file) << saved;
    }
    // The next start finds no trace of the rule in either workspace.
    const auto again = start();
    EXPECT_TRUE(again->rule_engine()->list<models::BlockRule>().empty());
    const auto there = again->get_workspace_rules(other->id);
    ASSERT_TRUE(there);
    EXPECT_TRUE(there->block_list.empty());
    EXPECT_TRUE(again->scenario_registry(live)->scenarios[0].rule_refs.block_list.empty());
  }
}

}  // namespace
}  // namespace corvane::mcp::tools
