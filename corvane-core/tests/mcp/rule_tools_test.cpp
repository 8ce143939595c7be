// The single-rule tools as an agent calls them: adds in every assignment, refused adds that leave no
// trace, updates that keep what only their own tools change, removals, the listings in matcher order
// with their filters, views and tunnel gaps, and the priority, assignment and annotation tools. A real
// state in a temporary home, its saves landing before each call returns.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/logging.h"
#include "mcp/tools/tool_handler.h"
#include "models/json_text_read.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/app_state_support.h"
#include "state/hosts/ssl_hosts.h"
#include "state/workspaces/workspace_fixture.h"
#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::mcp::tools {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

struct RuleToolsTest : ::testing::Test {
  state::testing::ScratchHome home;
  base::ManualClock clock{base::WallTime(std::chrono::seconds(1'797'400'000))};
  state::testing::InlinePool saves;
  base::ThreadBlockingPool tool_pool{1};
  std::shared_ptr<state::AppState> state = [this] {
    state::AppStateOptions options;
    options.clock = &clock;
    options.pool = &saves;
    options.system_proxy = std::make_shared<state::testing::RecordingSystemProxy>();
    return state::AppState::create(home.data_dir(), options);
  }();
  corvane::testing::Runtime runtime;
  std::shared_ptr<CorvaneToolHandler> handler = *CorvaneToolHandler::create(state, &tool_pool);
  std::string ws = state->active_workspace_id();
  std::string first = *state->workspace_active_scenario_id(ws);
  std::string second =
      state->create_scenario(ws, models::ScenarioMetadata{"Second", std::nullopt, std::nullopt, std::nullopt})
          ->id;

  ToolOutcome raw(const std::string& name, Json arguments) {
    return runtime.run(handler->call_tool(name, arguments.dump(), RequestContext{}));
  }
  Json call(const std::string& name, Json arguments = Json::object()) {
    arguments["responseShape"] = "structured";
    auto outcome = raw(name, std::move(arguments));
    EXPECT_TRUE(outcome) << name << ": " << (outcome ? "" : outcome.error().message);
    if (!outcome || !outcome->structured_content) return nullptr;
    return *outcome->structured_content;
  }
  // Adds a rule that must be stored; its id. The clock moves on a second, so rules list in the order
  // they were added unless a priority says otherwise.
  std::string add(const std::string& tool, Json arguments) {
    const Json out = call(tool, std::move(arguments));
    tick();
    EXPECT_EQ(out.value("success", false), true) << tool << ": " << out.dump();
    return out.value("id", "");
  }
  Json all_rules(Json arguments = Json::object()) {
    return call("corvane_rules_list", std::move(arguments))["rules"];
  }
  fs::path rule_file(const std::string& name) const { return state->workspace_rule_file(ws, name); }
  models::ScenarioRegistryPayload registry() const { return *state->scenario_registry(ws); }
  void tick(int seconds = 1) { clock.advance(std::chrono::seconds(seconds)); }
};

// One minimal rule of each kind, in the canonical tool order.
const struct Kind {
  const char* tool;  // McpRuleKind
  const char* add;
  const char* file;
  Json minimal;
} kKinds[] = {
    {"mapLocal",
     "corvane_mapLocal_addRule",
     "map_local_rules.json",
     {{"name", "m"}, {"urlPattern", "*/m"}, {"sourceType", "inline"}, {"body", "hi"}}},
    {"breakpoints",
     "corvane_breakpoints_addRule",
     "breakpoints.json",
     {{"name", "b"}, {"urlPattern", "*/b"}}},
    {"blockList", "corvane_blockList_addRule", "block_rules.json", {{"name", "k"}, {"urlPattern", "*/k"}}},
    {"networkConditioning",
     "corvane_networkConditioning_addRule",
     "throttle_rules.json",
     {{"name", "t"}, {"urlPattern", "*/t"}, {"requestDelayMs", 5}}},
    {"scripting",
     "corvane_scripting_addRule",
     "script_rules.json",
     {{"name", "s"}, {"urlPattern", "*/s"}, {"script", "fn on_request(req) { req }"}}},
};

TEST_F(RuleToolsTest, EachAddStoresInTheActiveWorkspaceWhereTheAssignmentSays) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const struct {
    Json assignment;
    std::vector<std::string> scenarios;
    bool shared;
  } targets[] = {
      {Json::object(), {first}, false},
      {{{"scenarioId", " " + second + " "}}, {second}, false},
      {{{"assignTo", "shared"}}, {}, true},
      {{{"assignTo", "ruleLibrary"}}, {}, false},
  };
  std::set<std::string> ids;
  for (const auto& kind : kKinds) {
    for (const auto& target : targets) {
      Json args = kind.minimal;
      if (target.assignment.is_object()) args.update(target.assignment);
      const std::string id = add(kind.add, args);
      EXPECT_TRUE(std::regex_match(id, uuid)) << id;
      EXPECT_TRUE(ids.insert(id).second);
      const Json rules = all_rules();
      const auto it = std::find_if(rules.begin(), rules.end(), [&](const Json& r) { return r["id"] == id; });
      ASSERT_NE(it, rules.end()) << kind.tool;
      EXPECT_EQ((*it)["tool"], kind.tool);
      EXPECT_EQ((*it)["scenarioIds"], Json(target.scenarios)) << kind.tool << " " << target.assignment.dump();
      EXPECT_EQ((*it)["shared"], target.shared);
      EXPECT_NE(state::testing::file_text(rule_file(kind.file)).find(id), std::string::npos);
    }
  }
}

// A refused add leaves nothing in the engine, the rule file or any scenario.
TEST_F(RuleToolsTest, RefusedAddsLeaveNoTraceAndAnswerTheMessage) {
  add("corvane_blockList_addRule", {{"name", "taken"}, {"urlPattern", "*"}, {"externalKey", "dup"}});
  std::string overlong;  // 200,000 tokens
  while (overlong.size() < 200'000) overlong += "*a";
  const struct {
    const char* tool;
    Json args;
    std::string error;
  } cases[] = {
      {"corvane_blockList_addRule",
       {{"name", "n"}, {"urlPattern", "*"}, {"scenarioId", "nope"}},
       "Scenario not found"},
      {"corvane_breakpoints_addRule",
       {{"name", "n"}, {"urlPattern", "*"}, {"scenarioId", "x"}, {"assignTo", "shared"}},
       "scenarioId cannot be combined with assignTo 'shared'"},
      {"corvane_scripting_addRule",
       {{"name", "n"}, {"urlPattern", "*"}, {"script", "x"}, {"scenarioId", " "}},
       "scenarioId cannot be empty"},
      {"corvane_networkConditioning_addRule",
       {{"name", "n"}, {"urlPattern", "[a"}},
       "Invalid glob pattern '[a': Pattern syntax error near position 0: invalid range pattern"},
      {"corvane_blockList_addRule",
       {{"name", "n"}, {"urlPattern", overlong}},
       "URL pattern must be at most 8192 bytes, got 200000"},
      {"corvane_mapLocal_addRule",
       {{"name", "n"}, {"urlPattern", "*"}, {"sourceType", "inline"}, {"statusCode", 700}},
       "Map Local status code must be between 100 and 599, got 700"},
      // A pattern that would match no request, refused before the Map Local source is looked at.
      {"corvane_mapLocal_addRule", {{"name", "n"}, {"urlPattern", " "}}, "URL pattern cannot be empty"},
      {"corvane_breakpoints_addRule", {{"name", "n"}, {"urlPattern", ""}}, "URL pattern cannot be empty"},
      {"corvane_blockList_addRule",
       {{"name", "n"}, {"urlPattern", "*"}, {"action", {{"type", "hang"}, {"holdMs", 0}}}},
       "Block hold must be greater than 0 ms; use the closeConnection action to drop the connection "
       "immediately"},
      {"corvane_blockList_addRule",
       {{"name", "n"}, {"urlPattern", "*"}, {"action", {{"type", "hang"}, {"holdMs", 300001}}}},
       "Block hold must be at most 300000 ms, got 300001"},
      {"corvane_networkConditioning_addRule",
       {{"name", "n"}, {"urlPattern", "*"}, {"responseDelayMs", 300001}},
       "Throttle delay must not exceed 300000 ms (5 minutes)."},
      {"corvane_scripting_addRule",
       {{"name", "n"}, {"urlPattern", "*"}, {"script", "fn on_request(req) {"}},
       ""},
      {"corvane_mapLocal_addRule",
       {{"name", "n"}, {"urlPattern", "*"}, {"sourceType", "inline"}, {"externalKey", " dup "}},
       ""},
  };
  const corvane::testing::LogCapture log(base::named_logger("corvane_core::mcp::tools"), spdlog::level::info);
  const std::string files_before = state::testing::file_text(rule_file("block_rules.json"));
  const Json rules_before = all_rules();
  const auto registry_before = registry();
  for (const auto& c : cases) {
    const Json out = call(c.tool, c.args);
    EXPECT_EQ(out["success"], false) << c.tool << " " << c.args.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(out["error"], c.error) << c.args.dump();
    }
    EXPECT_TRUE(out.contains("error")) << out.dump();
    // Only the Map Local add answers the id it generated; it belongs to no stored rule.
    if (std::string(c.tool) == "corvane_mapLocal_addRule")
      EXPECT_EQ(out["id"].get<std::string>().size(), 36u);
    else
      EXPECT_EQ(out["id"], "");
  }
  EXPECT_EQ(all_rules(), rules_before);
  EXPECT_EQ(registry(), registry_before);
  // Only the Map Local add logs its refusals.
  EXPECT_EQ(
      log.at(spdlog::level::err),
      (std::vector<std::string>{
          "Failed to add map local rule: Map Local status code must be between 100 and 599, got 700",
          "Failed to add map local rule: URL pattern cannot be empty",
          "Failed to add map local rule: externalKey 'dup' already belongs to the BlockList rule 'taken'. "
          "External keys are unique across the Workspace."}));
  EXPECT_EQ(state::testing::file_text(rule_file("block_rules.json")), files_before);
  for (const char* file :
       {"map_local_rules.json", "throttle_rules.json", "script_rules.json", "breakpoints.json"}) {
    const auto text = fs::exists(rule_file(file)) ? state::testing::file_text(rule_file(file)) : "[]";
    EXPECT_EQ(Json::parse(text).size(), 0u) << file << ": " << text;
  }
  const Json dup =
      call("corvane_mapLocal_addRule",
           {{"name", "n"}, {"urlPattern", "*"}, {"sourceType", "inline"}, {"externalKey", "dup"}});
  EXPECT_NE(
      dup["error"].get<std::string>().find("externalKey 'dup' already belongs to the BlockList rule 'taken'"),
      std::string::npos)
      << dup.dump();
}

TEST_F(RuleToolsTest, UpdatesReplaceTheRuleAndKeepWhatOnlyTheirOwnToolsChange) {
  const std::string block = add("corvane_blockList_addRule", {{"name", "k"},
                                                              {"urlPattern", "*/k"},
                                                              {"method", "POST"},
                                                              {"priority", 7},
                                                              {"externalKey", "key-k"},
                                                              {"tags", {{"team", "web"}}},
                                                              {"action", {{"type", "closeConnection"}}}});
  const std::string local = add("corvane_mapLocal_addRule", kKinds[0].minimal);
  const Json before = all_rules();
  tick(5);
  EXPECT_EQ(
      call("corvane_blockList_updateRule",
           {{"id", block}, {"name", "k2"}, {"urlPattern", "*/k2"}, {"enabled", false}, {"priority", 1}}),
      Json({{"success", true}}));
  EXPECT_EQ(
      call("corvane_mapLocal_updateRule",
           {{"id", local}, {"name", "m2"}, {"urlPattern", "*/m"}, {"enabled", true}, {"localPath", "/x"}}),
      Json({{"success", true}}));
  const Json after = all_rules();
  const Json& m = after[0];
  EXPECT_EQ(m["sourceType"], "localFile");  // an absent sourceType reads as localFile
  EXPECT_EQ(m["localPath"], "/x");
  EXPECT_FALSE(m.contains("body"));  // the update replaced the whole rule
  const Json& k = after[1];
  EXPECT_EQ(k["name"], "k2");
  EXPECT_FALSE(k.contains("method"));  // an absent method clears the filter
  EXPECT_FALSE(k.contains("action"));  // an absent action is a 403 again
  EXPECT_EQ(k["priority"], 7);
  EXPECT_EQ(k["externalKey"], "key-k");
  EXPECT_EQ(k["tags"], Json({{"team", "web"}}));
  EXPECT_EQ(k["createdAt"], before[1]["createdAt"]);
  EXPECT_NE(k["updatedAt"], before[1]["updatedAt"]);
  EXPECT_EQ(k["scenarioIds"], Json({first}));  // references survive too

  const struct {
    const char* tool;
    Json extra;
    std::string error;
  } unknown[] = {
      {"corvane_mapLocal_updateRule", {}, "Map Local rule not found: nope"},
      {"corvane_breakpoints_updateRule",
       {{"breakRequest", true}, {"breakResponse", false}},
       "Breakpoint rule with id 'nope' not found"},
      {"corvane_blockList_updateRule", {}, "Block rule with id 'nope' not found"},
      {"corvane_networkConditioning_updateRule", {}, "Throttle rule with id 'nope' not found"},
      {"corvane_scripting_updateRule", {{"script", "1"}}, "Script rule with id 'nope' not found"},
  };
  for (const auto& c : unknown) {
    Json args = {{"id", "nope"}, {"name", "n"}, {"urlPattern", "*"}, {"enabled", true}};
    if (c.extra.is_object()) args.update(c.extra);
    EXPECT_EQ(call(c.tool, args), Json({{"success", false}, {"error", c.error}})) << c.tool;
  }
  // Validation refuses a replacement as it refuses an add; the stored rule stays.
  const Json refused = call("corvane_blockList_updateRule",
                            {{"id", block}, {"name", "k"}, {"urlPattern", "[x"}, {"enabled", true}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(all_rules()[1]["urlPattern"], "*/k2");
}

TEST_F(RuleToolsTest, RemovalsDropEveryReferenceAndAnswerFalseTheSecondTime) {
  const std::string block = add("corvane_blockList_addRule", kKinds[2].minimal);
  ASSERT_EQ(call("corvane_rules_assign",
                 {{"tool", "blockList"}, {"ruleId", block}, {"scenarioId", second}})["success"],
            true);
  ASSERT_EQ(call("corvane_rules_assign",
                 {{"tool", "blockList"}, {"ruleId", block}, {"assignTo", "shared"}})["success"],
            true);
  EXPECT_EQ(call("corvane_scripting_removeRule", {{"id", block}}),
            Json({{"success", false}, {"error", "Script rule with id '" + block + "' not found"}}));
  EXPECT_EQ(call("corvane_blockList_removeRule", {{"id", block}}), Json({{"success", true}}));
  for (const auto& s : registry().scenarios) EXPECT_TRUE(s.rule_refs.block_list.empty()) << s.id;
  EXPECT_TRUE(registry().shared_rule_refs.block_list.empty());
  EXPECT_EQ(all_rules(), Json::array());
  EXPECT_EQ(call("corvane_blockList_removeRule", {{"id", block}}),
            Json({{"success", false}, {"error", "Block rule with id '" + block + "' not found"}}));
  const std::string local = add("corvane_mapLocal_addRule", kKinds[0].minimal);
  const std::string pause = add("corvane_breakpoints_addRule", kKinds[1].minimal);
  for (const auto& [tool, id] :
       {std::pair{"corvane_mapLocal_removeRule", local}, std::pair{"corvane_breakpoints_removeRule", pause}})
    EXPECT_EQ(call(tool, {{"id", id}}), Json({{"success", true}})) << tool;
  // Every kind names what it did not find, in the words of its update.
  for (const auto& [tool, error] :
       {std::pair{"corvane_mapLocal_removeRule", "Map Local rule not found: nope"},
        std::pair{"corvane_breakpoints_removeRule", "Breakpoint rule with id 'nope' not found"},
        std::pair{"corvane_networkConditioning_removeRule", "Throttle rule with id 'nope' not found"}})
    EXPECT_EQ(call(tool, {{"id", "nope"}}), Json({{"success", false}, {"error", error}})) << tool;
  EXPECT_EQ(all_rules(), Json::array());
}

// An agent told "not found" would think the rule gone; it hears the write that failed instead.
TEST_F(RuleToolsTest, ARemovalWhoseScenarioFileCannotBeWrittenSaysWhyAndKeepsTheRule) {
  const std::string script = add("corvane_scripting_addRule", kKinds[4].minimal);
  const fs::path file = rule_file("scenarios.json");
  fs::remove(file);
  fs::create_directory(file);  // refuses the write for root too
  const Json refused = call("corvane_scripting_removeRule", {{"id", script}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused.value("error", "").starts_with("Failed to write Scenario registry: "))
      << refused.dump();
  EXPECT_EQ(call("corvane_scripting_listRules")["rules"].size(), 1u);
  fs::remove(file);
  EXPECT_EQ(call("corvane_scripting_removeRule", {{"id", script}}), Json({{"success", true}}));
}

TEST_F(RuleToolsTest, ListingsSortInMatcherOrderAndAgreeWithTheCombinedListing) {
  const std::string old_one = add("corvane_blockList_addRule", {{"name", "old"}, {"urlPattern", "*/a"}});
  const std::string young = add("corvane_blockList_addRule", {{"name", "young"}, {"urlPattern", "*/b"}});
  const std::string low =
      add("corvane_blockList_addRule", {{"name", "low"}, {"urlPattern", "*/c"}, {"priority", -1}});
  const auto names = [&](const Json& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r["name"]);
    return out;
  };
  EXPECT_EQ(names(call("corvane_blockList_listRules")["rules"]),
            (std::vector<std::string>{"old", "young", "low"}));
  ASSERT_EQ(call("corvane_rules_setPriority", {{"tool", "blockList"}, {"ruleId", young}, {"priority", 1}}),
            Json({{"success", true}}));
  EXPECT_EQ(names(call("corvane_blockList_listRules")["rules"]),
            (std::vector<std::string>{"young", "old", "low"}));
  // Cleared, it goes back among the unset rules, oldest first.
  ASSERT_EQ(call("corvane_rules_setPriority", {{"tool", "blockList"}, {"ruleId", young}}),
            Json({{"success", true}}));
  EXPECT_EQ(names(call("corvane_blockList_listRules")["rules"]),
            (std::vector<std::string>{"old", "young", "low"}));
  (void)old_one;
  (void)low;

  for (const auto& kind : kKinds) add(kind.add, kind.minimal);
  const Json combined = call("corvane_rules_list");
  EXPECT_EQ(combined["workspaceId"], ws);
  EXPECT_FALSE(combined.contains("view"));
  std::vector<std::string> tools;
  for (const auto& r : combined["rules"]) tools.push_back(r["tool"]);
  EXPECT_EQ(tools, (std::vector<std::string>{"mapLocal", "breakpoints", "blockList", "blockList", "blockList",
                                             "blockList", "networkConditioning", "scripting"}));
  // Each per-kind listing is the combined one without `tool`, in the same order.
  const struct {
    const char* list;
    const char* tool;
  } lists[] = {{"corvane_mapLocal_listRules", "mapLocal"},
               {"corvane_breakpoints_listRules", "breakpoints"},
               {"corvane_blockList_listRules", "blockList"},
               {"corvane_networkConditioning_listRules", "networkConditioning"},
               {"corvane_scripting_listRules", "scripting"}};
  for (const auto& l : lists) {
    for (const char* view : {"full", "compact"}) {
      Json expected = Json::array();
      const Json combined_view = call("corvane_rules_list", {{"view", view}});
      for (auto r : combined_view["rules"])
        if (r["tool"] == l.tool) {
          r.erase("tool");
          expected.push_back(r);
        }
      const Json own = call(l.list, {{"view", view}});
      EXPECT_EQ(own["rules"], expected) << l.list << " " << view;
      EXPECT_EQ(own.contains("view"), std::string(view) == "compact");
    }
  }
}

// Equal priority and creation time: the ids' bytes decide, whatever the stored order.
TEST_F(RuleToolsTest, TiesInPriorityAndAgeListInIdByteOrder) {
  std::vector<models::ThrottleRule> rules(3);
  const char* ids[] = {"b", "B", "a"};
  for (int i = 0; i < 3; ++i) {
    rules[i].common.id = ids[i];
    rules[i].common.priority = 2;
  }
  const auto infos = handler->throttle_rule_infos(ws, rules, {}, McpListView::Compact);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].id, "B");
  EXPECT_EQ(infos[1].id, "a");
  EXPECT_EQ(infos[2].id, "b");
}

TEST_F(RuleToolsTest, CompactEntriesCarryExactlyTheIdentifyingKeys) {
  for (const auto& kind : kKinds) {
    Json args = kind.minimal;
    args["method"] = "GET";
    args["tags"] = {{"a", "b"}};
    add(kind.add, args);
  }
  add("corvane_blockList_addRule", {{"name", "keyed"}, {"urlPattern", "*"}, {"externalKey", "k1"}});
  const Json compact = call("corvane_rules_list", {{"view", "compact"}});
  EXPECT_EQ(compact["view"], "compact");
  for (const auto& r : compact["rules"]) {
    std::set<std::string> keys;
    for (const auto& [key, value] : r.items()) keys.insert(key);
    std::set<std::string> expected = {"tool", "id", "name", "urlPattern", "enabled"};
    if (r["name"] == "keyed") expected.insert("externalKey");
    EXPECT_EQ(keys, expected) << r.dump();
  }
  // The full Map Local view reports an inline body whole.
  const std::string body(100'000, 'x');
  add("corvane_mapLocal_addRule",
      {{"name", "big"}, {"urlPattern", "*/big"}, {"sourceType", "inline"}, {"body", body}});
  const Json full = call("corvane_mapLocal_listRules", {{"externalKey", nullptr}});
  EXPECT_TRUE(full["rules"][1]["body"] == body);
  const Json& first_full = full["rules"][0];
  for (const char* key : {"sourceType", "localPath", "responseHeaders", "method", "scenarioIds", "shared",
                          "tags", "createdAt", "updatedAt", "hitCount"})
    EXPECT_TRUE(first_full.contains(key)) << key;
  EXPECT_EQ(first_full["createdAt"], "2026-12-16T05:46:40+00:00");
}

TEST_F(RuleToolsTest, FiltersNarrowEveryListingAlike) {
  const std::string web =
      add("corvane_breakpoints_addRule",
          {{"name", "web"}, {"urlPattern", "*"}, {"tags", {{"team", "web"}, {"env", "dev"}}}});
  add("corvane_breakpoints_addRule", {{"name", "Web"}, {"urlPattern", "*"}, {"tags", {{"team", "Web"}}}});
  add("corvane_breakpoints_addRule", {{"name", "shared"}, {"urlPattern", "*"}, {"assignTo", "shared"}});
  add("corvane_breakpoints_addRule",
      {{"name", "keyed"}, {"urlPattern", "*"}, {"externalKey", "k-1"}, {"scenarioId", second}});
  const struct {
    Json filter;
    std::vector<std::string> names;
  } cases[] = {
      {Json::object(), {"web", "Web", "shared", "keyed"}},
      {{{"tags", Json::object()}}, {"web", "Web", "shared", "keyed"}},
      {{{"tags", {{"team", "web"}}}}, {"web"}},
      {{{"scenarioId", first}}, {"web", "Web"}},  // a Shared Rule is no direct reference
      {{{"scenarioId", " " + second}}, {"keyed"}},
      {{{"externalKey", "k-1 "}}, {"keyed"}},
      {{{"externalKey", " "}}, {}},
      {{{"externalKey", "k-1"}, {"scenarioId", first}}, {}},
      {{{"tags", {{"team", "nobody"}}}}, {}},
      {{{"tagz", {{"team", "web"}}}}, {"web", "Web", "shared", "keyed"}},  // unknown keys are ignored
  };
  for (const auto& c : cases) {
    for (const char* view : {"full", "compact"}) {
      Json args = c.filter;
      args["view"] = view;
      std::vector<std::string> names;
      const Json listed = call("corvane_breakpoints_listRules", args);
      for (const auto& r : listed["rules"]) {
        names.push_back(r["name"]);
        EXPECT_EQ(r.contains("scenarioIds"), std::string(view) == "full");
      }
      EXPECT_EQ(names, c.names) << c.filter.dump() << " " << view;
    }
  }
  const Json unfiltered = call("corvane_breakpoints_listRules")["rules"];
  EXPECT_EQ(unfiltered[2]["shared"], true);
  EXPECT_EQ(unfiltered[2]["scenarioIds"], Json::array());
  (void)web;
}

TEST_F(RuleToolsTest, TunnelGapsAreReportedInTheFullViewUntilTheHostIsIntercepted) {
  const struct {
    Json rule;
    Json gap;  // null: none
  } cases[] = {
      {{{"urlPattern", "https://api.example.com/v1/*"}},
       {{"host", "api.example.com"},
        {"port", 443},
        {"methodFiltered", false},
        {"patternExcludesTunnel", true},
        {"remedy",
         "Add 'api.example.com' to the SSL list so its traffic is decrypted, or widen urlPattern to cover "
         "'https://api.example.com:443'."}}},
      {{{"urlPattern", "https://api.example.com/v1/*"}, {"method", "GET"}},
       {{"host", "api.example.com"},
        {"port", 443},
        {"methodFiltered", true},
        {"patternExcludesTunnel", true},
        {"remedy",
         "Add 'api.example.com' to the SSL list so its traffic is decrypted, or widen urlPattern to cover "
         "'https://api.example.com:443', and clear the method filter, or set it to CONNECT to target only "
         "the "
         "tunnel."}}},
      {{{"urlPattern", "https://pinned.example.com:8443/x"}},
       {{"host", "pinned.example.com"},
        {"port", 8443},
        {"methodFiltered", false},
        {"patternExcludesTunnel", true},
        {"remedy",
         "Add 'pinned.example.com' to the SSL list so its traffic is decrypted, or widen urlPattern to cover "
         "'https://pinned.example.com:8443'."}}},
      {{{"urlPattern", "https://api.example.com*"}}, nullptr},
      {{{"urlPattern", "https://api.example.com*"}, {"method", "connect"}}, nullptr},
      {{{"urlPattern", "https://*.example.com/x"}}, nullptr},
  };
  for (const auto& c : cases) {
    Json args = c.rule;
    args["name"] = c.rule.dump();
    add("corvane_blockList_addRule", args);
  }
  Json listed = call("corvane_blockList_listRules")["rules"];
  ASSERT_EQ(listed.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].gap.is_null())
      EXPECT_FALSE(listed[i].contains("tunnelGap")) << listed[i].dump();
    else
      EXPECT_EQ(listed[i]["tunnelGap"], cases[i].gap) << listed[i].dump();
  }
  const Json compact = call("corvane_blockList_listRules", {{"view", "compact"}});
  for (const auto& r : compact["rules"]) EXPECT_FALSE(r.contains("tunnelGap"));
  ASSERT_EQ(call("corvane_ssl_addHost", {{"host", "api.example.com"}})["success"], true);
  listed = call("corvane_blockList_listRules")["rules"];
  EXPECT_FALSE(listed[0].contains("tunnelGap"));
  EXPECT_FALSE(listed[1].contains("tunnelGap"));
  EXPECT_TRUE(listed[2].contains("tunnelGap"));
}

TEST_F(RuleToolsTest, AnotherWorkspaceListsFromItsFilesWithoutHitCounts) {
  const std::string id = add("corvane_networkConditioning_addRule", kKinds[3].minimal);
  const std::string other = state->create_workspace("Other")->id;
  ASSERT_TRUE(state->switch_workspace(other));
  const Json listed = call("corvane_networkConditioning_listRules", {{"workspaceId", ws}});
  EXPECT_EQ(listed["workspaceId"], ws);
  ASSERT_EQ(listed["rules"].size(), 1u);
  EXPECT_EQ(listed["rules"][0]["id"], id);
  EXPECT_EQ(listed["rules"][0]["hitCount"], 0);
  EXPECT_FALSE(listed["rules"][0].contains("lastMatchedAt"));
  EXPECT_EQ(call("corvane_rules_list")["workspaceId"], other);
  EXPECT_EQ(call("corvane_rules_list")["rules"], Json::array());
}

// The listings are the registry's "sync or error" tools: a failure to read the workspace is an MCP
// error, never a partial list.
TEST_F(RuleToolsTest, ListingFailuresAreErrorsByCode) {
  add("corvane_scripting_addRule", kKinds[4].minimal);
  const std::string other = state->create_workspace("Other")->id;
  ASSERT_TRUE(state->switch_workspace(other));
  state::testing::put_file(state->workspace_rule_file(ws, "script_rules.json"), "[{not json");
  for (const char* tool :
       {"corvane_mapLocal_listRules", "corvane_breakpoints_listRules", "corvane_blockList_listRules",
        "corvane_networkConditioning_listRules", "corvane_scripting_listRules", "corvane_rules_list"}) {
    const auto unknown = raw(tool, {{"workspaceId", "no-such-workspace"}});
    ASSERT_FALSE(unknown) << tool;
    EXPECT_EQ(unknown.error(), (JsonRpcError{kInvalidParams, "Workspace not found"})) << tool;
    // A filter naming a Scenario the Workspace lacks is the caller's mistake, not an empty list.
    const auto no_scenario = raw(tool, {{"scenarioId", " nope "}});
    ASSERT_FALSE(no_scenario) << tool;
    EXPECT_EQ(no_scenario.error(), (JsonRpcError{kInvalidParams, "Scenario not found in Workspace Other"}))
        << tool;
    const auto blank = raw(tool, {{"scenarioId", "  "}});
    ASSERT_FALSE(blank) << tool;
    EXPECT_EQ(blank.error(), (JsonRpcError{kInvalidParams, "scenarioId cannot be empty"})) << tool;
    const auto ok = raw(tool, Json::object());
    EXPECT_TRUE(ok) << tool;
  }
  const auto broken = raw("corvane_scripting_listRules", {{"workspaceId", ws}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, kInternalError);
  EXPECT_TRUE(broken.error().message.starts_with("Failed to parse target workspace "))
      << broken.error().message;
  EXPECT_NE(broken.error().message.find(ws), std::string::npos);
  const auto combined = raw("corvane_rules_list", {{"workspaceId", ws}});
  ASSERT_FALSE(combined);
  EXPECT_EQ(combined.error().code, kInternalError);
}

TEST_F(RuleToolsTest, PriorityAssignmentAndAnnotationEdgeCases) {
  const std::string id = add("corvane_scripting_addRule", kKinds[4].minimal);
  const auto script = [&] { return call("corvane_scripting_listRules")["rules"][0]; };
  const struct {
    const char* tool;
    Json args;
    Json out;
  } cases[] = {
      {"corvane_rules_setPriority",
       {{"tool", "scripting"}, {"ruleId", id}, {"priority", 3}},
       {{"success", true}}},
      {"corvane_rules_setPriority",
       {{"tool", "scripting"}, {"ruleId", "nope"}},
       {{"success", false}, {"error", "Rule not found in Workspace Rule Library: nope"}}},
      {"corvane_rules_setPriority",
       {{"tool", "scripting"}, {"ruleId", id}, {"workspaceId", "w?"}},
       {{"success", false}, {"error", "Workspace not found"}}},
      {"corvane_rules_assign",
       {{"tool", "scripting"}, {"ruleId", id}, {"assignTo", "ruleLibrary"}},
       {{"success", false}, {"error", "Rule Library rules are intentionally unassigned"}}},
      {"corvane_rules_assign",
       {{"tool", "scripting"}, {"ruleId", id}, {"assignTo", "shared"}, {"scenarioId", ""}},
       {{"success", false}, {"error", "scenarioId cannot be combined with assignTo 'shared'"}}},
      {"corvane_rules_assign",
       {{"tool", "scripting"}, {"ruleId", id}, {"scenarioId", "nope"}},
       {{"success", false}, {"error", "Scenario not found"}}},
      {"corvane_rules_assign",
       {{"tool", "blockList"}, {"ruleId", id}, {"scenarioId", second}},
       {{"success", false}, {"error", "Rule not found in Workspace Rule Library"}}},
      {"corvane_rules_assign",
       {{"tool", "scripting"}, {"ruleId", id}, {"workspaceId", "w?"}},
       {{"success", false}, {"error", "Workspace not found"}}},
      {"corvane_rules_assign",
       {{"tool", "scripting"}, {"ruleId", id}, {"workspaceId", "w?"}, {"assignTo", "shared"}},
       {{"success", false}, {"error", "Rule not found in Workspace Rule Library"}}},
      {"corvane_rules_assign",
       {{"tool", "scripting"}, {"ruleId", id}, {"scenarioId", second}, {"note", "ignored"}},
       {{"success", true}, {"membership", {{"scenarioIds", {"FIRST", "SECOND"}}, {"shared", false}}}}},
      {"corvane_rules_assign",
       {{"tool", "scripting"}, {"ruleId", id}, {"assignTo", "shared"}},
       {{"success", true}, {"membership", {{"scenarioIds", {"FIRST", "SECOND"}}, {"shared", true}}}}},
      {"corvane_rules_assign",
       {{"tool", "scripting"}, {"ruleId", id}, {"assigned", false}},
       {{"success", true}, {"membership", {{"scenarioIds", {"SECOND"}}, {"shared", true}}}}},
      {"corvane_rules_assign",
       {{"tool", "scripting"}, {"ruleId", id}, {"assignTo", "ruleLibrary"}, {"assigned", false}},
       {{"success", true}, {"membership", {{"scenarioIds", Json::array()}, {"shared", false}}}}},
      {"corvane_rules_annotate",
       {{"tool", "scripting"}, {"ruleId", id}},
       {{"success", false}, {"error", "Provide externalKey, tags, or both"}}},
      {"corvane_rules_annotate",
       {{"tool", "scripting"}, {"ruleId", id}, {"externalKey", "k"}, {"tags", {{"a", "1"}}}},
       {{"success", true}}},
      {"corvane_rules_annotate",
       {{"tool", "scripting"}, {"ruleId", id}, {"tags", Json::object()}},
       {{"success", true}}},
      {"corvane_rules_annotate",
       {{"tool", "scripting"}, {"ruleId", id}, {"workspaceId", "w?"}, {"tags", Json::object()}},
       {{"success", false}, {"error", "Workspace not found"}}},
  };
  for (const auto& c : cases) {
    Json expected = c.out;
    if (expected.contains("membership"))
      for (auto& s : expected["membership"]["scenarioIds"]) s = s == "FIRST" ? first : second;
    EXPECT_EQ(call(c.tool, c.args), expected) << c.tool << " " << c.args.dump();
  }
  Json now = script();
  EXPECT_EQ(now["priority"], 3);
  EXPECT_EQ(now["externalKey"], "k");
  EXPECT_FALSE(now.contains("tags"));  // {} cleared them and left the key
  ASSERT_EQ(call("corvane_rules_annotate", {{"tool", "scripting"},
                                            {"ruleId", id},
                                            {"externalKey", nullptr},
                                            {"tags", {{"b", "2"}}}})["success"],
            true);
  EXPECT_EQ(script()["externalKey"], "k");  // null leaves the key alone
  ASSERT_EQ(call("corvane_rules_annotate",
                 {{"tool", "scripting"}, {"ruleId", id}, {"externalKey", "  "}})["success"],
            true);
  now = script();
  EXPECT_FALSE(now.contains("externalKey"));
  EXPECT_EQ(now["tags"], Json({{"b", "2"}}));

  // Unreadable arguments never reach the body.
  const struct {
    const char* tool;
    Json args;
    std::string reason;
  } refused[] = {
      {"corvane_rules_setPriority",
       {{"tool", "scripting"}, {"ruleId", id}, {"priority", 2147483648}},
       "invalid value: integer `2147483648`, expected i32"},
      {"corvane_rules_setPriority", {{"tool", "scripting"}, {"ruleId", id}, {"priority", 1.5}}, ""},
      {"corvane_rules_assign",
       {{"tool", "scripting"}, {"ruleId", id}, {"assigned", nullptr}},
       "invalid type: unit value, expected a boolean"},
      {"corvane_rules_assign",
       {{"tool", "block-list"}, {"ruleId", id}},
       "unknown variant `block-list`, expected one of `mapLocal`, `breakpoints`, `blockList`, "
       "`networkConditioning`, `scripting`"},
      {"corvane_rules_annotate",
       {{"tool", "scripting"}, {"ruleId", id}, {"tags", {{"a", 1}}}},
       "invalid type: integer `1`, expected a string"},
      {"corvane_rules_annotate", {{"ruleId", id}}, "missing field `tool`"},
  };
  for (const auto& c : refused) {
    const auto out = raw(c.tool, c.args);
    ASSERT_FALSE(out) << c.args.dump();
    EXPECT_EQ(out.error().code, kInvalidParams);
    if (!c.reason.empty()) {
      EXPECT_EQ(out.error().message, "failed to deserialize parameters: " + c.reason);
    }
  }
  EXPECT_EQ(script()["priority"], 3);
}

}  // namespace
}  // namespace corvane::mcp::tools

namespace corvane::mcp::tools {
namespace {

// What an agent reads in the catalog: the combined entry is one of the five views with a constant
// `tool`, and the shared parts are named definitions.
TEST_F(RuleToolsTest, SchemasNameTheSharedPartsAndTagEachListedRule) {
  const Json listing = *handler->get_tool("corvane_rules_list")->output_schema;
  const Json& entry = listing["$defs"]["RuleInfo"];
  ASSERT_EQ(entry["oneOf"].size(), 5u) << entry.dump();
  std::vector<std::string> tools;
  for (const auto& view : entry["oneOf"]) {
    tools.push_back(view["properties"]["tool"]["const"]);
    EXPECT_FALSE(view["properties"].contains("type")) << view.dump();
    EXPECT_NE(std::find(view["required"].begin(), view["required"].end(), "tool"), view["required"].end());
    for (const char* key : {"id", "name", "urlPattern", "enabled"})
      EXPECT_NE(std::find(view["required"].begin(), view["required"].end(), key), view["required"].end())
          << key;
  }
  EXPECT_EQ(tools, (std::vector<std::string>{"mapLocal", "breakpoints", "blockList", "networkConditioning",
                                             "scripting"}));

  const Json add_map_local = *handler->get_tool("corvane_mapLocal_addRule")->input_schema;
  EXPECT_EQ(add_map_local["properties"].size(), 16u) << add_map_local["properties"].dump();
  EXPECT_EQ(add_map_local["$defs"]["McpMapLocalSourceType"]["oneOf"].size(), 2u);
  EXPECT_EQ(add_map_local["required"], Json({"name", "urlPattern"}));
  const Json add_block = *handler->get_tool("corvane_blockList_addRule")->input_schema;
  for (const char* def : {"BlockAction", "BlockClientTarget", "McpAssignTarget"})
    EXPECT_TRUE(add_block["$defs"].contains(def)) << def << ": " << add_block["$defs"].dump().substr(0, 300);
  const Json assign = *handler->get_tool("corvane_rules_assign")->input_schema;
  EXPECT_TRUE(assign["$defs"].contains("McpRuleKind"));
  EXPECT_EQ(assign["required"], Json({"tool", "ruleId"}));
}

}  // namespace
}  // namespace corvane::mcp::tools
