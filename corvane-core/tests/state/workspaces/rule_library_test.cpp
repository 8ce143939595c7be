// The rule library against real files in a temporary HOME: annotations, priorities, rules set and
// removed in the active and in another workspace, assignment, batches that store all or nothing,
// copies between workspaces with their payloads, and the managed payload files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/uuid.h"
#include "models/json_text_read.h"
#include "rules/engine.h"
#include "state/app_state_fields.h"
#include "state/scenarios/scenarios.h"
#include "state/workspaces/annotations.h"
#include "state/workspaces/managed_payloads.h"
#include "state/workspaces/workspace_rules.h"
#include "storage/persistence/faulty_file_ops.h"
#include "storage/persistence/path_writer.h"
#include "support/runtime.h"
#include "workspace_fixture.h"

namespace corvane::state {
namespace {

namespace fs = std::filesystem;
namespace persistence = storage::persistence;
using models::RuleAssignmentTarget;
using models::RuleKind;
using rule_batch::BatchRuleSpec;
using testing::file_text;
using testing::names_in;
using testing::put_file;

// Id and name are the same text, so a message that quotes either one shows the same word. Tests
// that need to tell them apart set the name themselves.
template <class Rule>
Rule rule_of(const std::string& id, const std::string& pattern = "*/x*") {
  Rule rule;
  rule.common.id = rule.common.name = id;
  rule.common.url_pattern = pattern;
  return rule;
}

template <class Rule>
Rule keyed(const std::string& id, const std::string& key) {
  auto rule = rule_of<Rule>(id);
  rule.common.external_key = key;
  return rule;
}

RuleAssignmentTarget scenario_target(std::string id) {
  return {RuleAssignmentTarget::Scenario{std::move(id)}};
}
const RuleAssignmentTarget kShared{RuleAssignmentTarget::Shared{}};
const RuleAssignmentTarget kLibrary{RuleAssignmentTarget::RuleLibrary{}};

struct RuleLibraryTest : testing::WorkspaceFixture {
  std::string a, b;
  // Two workspaces: rules of `a`, the active one, live in the engine and in a file, while rules of
  // `b` live in its files only. `a` is switched to again after `b` is created, and the events of
  // this setup are dropped so that tests see only their own.
  RuleLibraryTest() {
    start();
    a = state->active_workspace_id();
    b = state->create_workspace("B")->id;
    EXPECT_TRUE(state->switch_workspace(a));
    sink->clear();
  }
  models::ScenarioRegistryPayload registry(const std::string& ws) const {
    return *state->scenario_registry(ws);
  }
  // Rules that the active scenario refers to. The result is empty both when it refers to none and
  // when no scenario has the active id.
  models::ScenarioRuleRefs active_refs(const std::string& ws) const {
    auto r = registry(ws);
    for (const auto& s : r.scenarios)
      if (s.id == r.active_scenario_id) return s.rule_refs;
    return {};
  }
  // An absent file counts as an empty list. A test that must tell the two apart looks for the file
  // itself.
  template <class Rule>
  std::vector<Rule> on_disk(const std::string& ws) const {
    const auto path = folder(ws) / std::string(WorkspaceRule<Rule>::FILE);
    if (!fs::exists(path)) return {};
    return *models::json_form::from_json_text<std::vector<Rule>>(file_text(path));
  }
  // Replaces the whole rule file without going through the state: no key check, no normalisation
  // and no scenario reference. A test that needs a reference adds it with set_rule_assignment.
  template <class Rule>
  void put_rules(const std::string& ws, const std::vector<Rule>& rules) {
    put_file(folder(ws) / std::string(WorkspaceRule<Rule>::FILE), models::json_form::write_pretty(rules));
  }
  models::ScenarioRegistryPayload load_registry_file(const std::string& ws) const {
    return *scenarios::read_registry_file(file_text(folder(ws) / "scenarios.json"));
  }
  std::string workspace_updated_at(const std::string& ws) const {
    for (const auto& w : state->workspaces())
      if (w.id == ws) return w.updated_at.to_rfc3339();
    return {};
  }
  // Writes a payload under the managed name for this rule id and returns its path. The id in the
  // file name decides which rule owns it, so a test can give the path to another rule as a
  // borrowed file.
  std::string payload(const std::string& rule_id, const std::string& text = "{}") {
    const auto path = map_local_payload_path(dir(), rule_id, "json");
    put_file(path, text);
    return path.string();
  }
  models::MapLocalRule local_file_rule(const std::string& id, const std::string& path) {
    auto rule = rule_of<models::MapLocalRule>(id);
    rule.local_path = path;
    return rule;
  }
};

// --- annotations ---

TEST(TagsMatch, EveryFilterTagByteForByte) {
  // The "env" tag has an empty value, to keep a present but empty tag apart from a missing one:
  // the filter "env" = "" matches this rule, while "owner" = "" does not.
  const std::map<std::string, std::string> rule = {{"team", "web"}, {"env", ""}};
  EXPECT_TRUE(annotations::tags_match(rule, {}));
  EXPECT_TRUE(annotations::tags_match(rule, {{"team", "web"}}));
  EXPECT_TRUE(annotations::tags_match(rule, {{"env", ""}, {"team", "web"}}));
  EXPECT_FALSE(annotations::tags_match(rule, {{"team", "Web"}}));
  EXPECT_FALSE(annotations::tags_match(rule, {{"owner", ""}}));
  EXPECT_FALSE(annotations::tags_match({}, {{"env", ""}}));
}

TEST_F(RuleLibraryTest, AnnotationEditsInTheActiveAndAnotherWorkspace) {
  ASSERT_TRUE(state->add_rule_assigned(keyed<models::BlockRule>("blk", "taken"), std::nullopt));
  ASSERT_TRUE(state->add_rule_assigned(rule_of<models::BreakpointRule>("bp"), std::nullopt));
  put_rules(
      b, std::vector{keyed<models::ThrottleRule>("thr", "other-key"), rule_of<models::ThrottleRule>("t2")});
  // Sets only the key. `tags` is left unset, which leaves the stored tags alone and does not clear
  // them. To clear a key, a test passes a string of spaces.
  const auto set_key = [](std::optional<std::string> key) {
    RuleAnnotationEdit edit;
    edit.external_key = std::move(key);
    return edit;
  };
  struct Case {
    std::string ws;
    RuleKind kind;
    std::string rule;
    RuleAnnotationEdit edit;
    std::string error;
  };
  // Several rows hold two mistakes to pin the order of the checks. An empty edit is refused before
  // the unknown workspace is noticed, and " taken " is trimmed before it is compared. The last key
  // has 201 characters, one over the limit.
  const Case refusals[] = {
      {"nope", RuleKind::BlockList, "blk", {}, "Provide externalKey, tags, or both"},
      {"nope", RuleKind::BlockList, "blk", set_key("k"), "Workspace not found"},
      {a, RuleKind::Breakpoints, "bp", set_key(" taken "),
       "externalKey 'taken' already belongs to the BlockList rule 'blk'. External keys are unique across the "
       "Workspace."},
      // The key is checked before the rule is looked up.
      {a, RuleKind::Breakpoints, "missing", set_key("taken"),
       "externalKey 'taken' already belongs to the BlockList rule 'blk'. External keys are unique across the "
       "Workspace."},
      {a, RuleKind::Breakpoints, "missing", set_key("free"),
       "Rule not found in Workspace Rule Library: missing"},
      {b, RuleKind::NetworkConditioning, "t2", set_key("other-key"),
       "externalKey 'other-key' already belongs to the NetworkConditioning rule 'thr'. External keys are "
       "unique "
       "across the Workspace."},
      {a, RuleKind::Breakpoints, "bp", set_key(std::string(201, 'k')),
       "externalKey cannot exceed 200 characters"},
  };
  // Refusals must come before a write or an event, so this text and the empty sink are compared
  // after the whole loop.
  const auto files = file_text(folder(b) / "throttle_rules.json");
  sink->clear();
  for (const auto& c : refusals) {
    auto got = state->set_rule_annotations(c.ws, c.kind, c.rule, c.edit);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_TRUE(sink->emitted().empty());
  EXPECT_EQ(file_text(folder(b) / "throttle_rules.json"), files);

  // The same key in another workspace is no conflict; tags are normalised and stored.
  clock.advance(std::chrono::seconds(3));
  RuleAnnotationEdit edit = set_key("taken");
  // Both keys become "env" once trimmed. The map hands out " env" first, as a space sorts before
  // letters, and the later "env" wins: "x" is lost and " prod " is stored as "prod".
  edit.tags = std::map<std::string, std::string>{{" env", "x"}, {"env", " prod "}};
  ASSERT_TRUE(state->set_rule_annotations(b, RuleKind::NetworkConditioning, "t2", edit));
  auto stored = on_disk<models::ThrottleRule>(b);
  EXPECT_EQ(stored[1].common.external_key, "taken");
  EXPECT_EQ(stored[1].common.tags, (std::map<std::string, std::string>{{"env", "prod"}}));
  EXPECT_EQ(stored[1].common.updated_at, base::Timestamp::now(clock));
  EXPECT_EQ(stored[0], keyed<models::ThrottleRule>("thr", "other-key"));

  // Setting the key a rule holds changes nothing, yet announces and touches the other workspace.
  clock.advance(std::chrono::seconds(3));
  sink->clear();
  const auto text = file_text(folder(b) / "throttle_rules.json");
  ASSERT_TRUE(state->set_rule_annotations(b, RuleKind::NetworkConditioning, "t2", set_key("taken")));
  EXPECT_EQ(file_text(folder(b) / "throttle_rules.json"), text);
  EXPECT_EQ(workspace_updated_at(b), base::Timestamp::now(clock).to_rfc3339());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"workspaces:updated", "workspace-rules:updated"}));

  // In the active workspace the engine changes and the tool's event follows; spaces clear the key.
  sink->clear();
  ASSERT_TRUE(state->set_rule_annotations(a, RuleKind::BlockList, "blk", set_key("   ")));
  EXPECT_FALSE(engine().get<models::BlockRule>("blk")->common.external_key);
  EXPECT_FALSE(on_disk<models::BlockRule>(a)[0].common.external_key);
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"tools:block-rules-updated", "workspace-rules:updated"}));
}

TEST_F(RuleLibraryTest, PrioritiesInTheActiveAndAnotherWorkspace) {
  ASSERT_TRUE(state->add_rule_assigned(rule_of<models::ScriptRule>("s"), std::nullopt));
  put_rules(b, std::vector{rule_of<models::MapLocalRule>("m")});
  struct Case {
    std::string ws;
    RuleKind kind;
    std::string rule;
    // `priority` is what is asked for, `stored` what is expected afterwards; no value means that
    // the rule has no priority.
    std::optional<int32_t> priority;
    std::optional<int32_t> stored;
  };
  // Order matters: each clearing row removes the value set by the row before it. Negative numbers
  // and the largest int32_t are accepted as they are.
  const Case cases[] = {
      {a, RuleKind::Scripting, "s", -5, -5},
      {a, RuleKind::Scripting, "s", std::nullopt, std::nullopt},
      {b, RuleKind::MapLocal, "m", 2147483647, 2147483647},
      {b, RuleKind::MapLocal, "m", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    sink->clear();
    ASSERT_TRUE(state->set_rule_priority(c.ws, c.kind, c.rule, c.priority));
    if (c.ws == a) {
      EXPECT_EQ(engine().get<models::ScriptRule>("s")->common.priority, c.stored);
      EXPECT_EQ(on_disk<models::ScriptRule>(a)[0].common.priority, c.stored);
    } else {
      EXPECT_EQ(on_disk<models::MapLocalRule>(b)[0].common.priority, c.stored);
    }
    EXPECT_EQ(sink->emitted().back().event, "workspace-rules:updated");
  }
  // Clearing an absent priority stores nothing and still announces.
  sink->clear();
  const auto text = file_text(folder(b) / "map_local_rules.json");
  ASSERT_TRUE(state->set_rule_priority(b, RuleKind::MapLocal, "m", std::nullopt));
  EXPECT_EQ(file_text(folder(b) / "map_local_rules.json"), text);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"workspaces:updated", "workspace-rules:updated"}));
  // "s" exists, but as a script rule: ids are looked up within the given kind.
  EXPECT_EQ(state->set_rule_priority(a, RuleKind::BlockList, "s", 1).error(),
            "Rule not found in Workspace Rule Library: s");
  EXPECT_EQ(state->set_rule_priority("nope", RuleKind::BlockList, "s", 1).error(), "Workspace not found");
}

// --- set and remove in any workspace ---

TEST_F(RuleLibraryTest, SetWorkspaceRuleRefusesBadPayloadsAndAssignsNewRulesOnly) {
  struct Case {
    nlohmann::json value;
    std::string error;  // a prefix
  };
  // An array, a numeric id and an absent id get the same answer, so the id is read before the rest
  // of the payload is parsed. The fourth row has an id and gets as far as the missing field; the
  // fifth parses and fails on its pattern.
  const Case refusals[] = {
      {nlohmann::json::array(), "Rule payload is missing an id"},
      {{{"id", 7}, {"name", "n"}, {"urlPattern", "*"}, {"enabled", true}}, "Rule payload is missing an id"},
      {{{"name", "n"}}, "Rule payload is missing an id"},
      {{{"id", "r"}, {"name", "n"}, {"enabled", true}}, "Invalid rule payload: missing field `urlPattern`"},
      {{{"id", "r"}, {"name", "n"}, {"urlPattern", "[bad"}, {"enabled", true}},
       "Invalid glob pattern '[bad'"},
  };
  // Each payload goes to both workspaces, because one stores through the engine and the other
  // straight to a file, and both ways must refuse with the same words.
  for (const auto& c : refusals)
    for (const auto& ws : {a, b}) {
      auto got = state->set_workspace_rule_assigned(ws, RuleKind::BlockList, c.value, std::nullopt);
      ASSERT_FALSE(got) << c.value.dump();
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    }
  EXPECT_TRUE(engine().list<models::BlockRule>().empty());
  EXPECT_TRUE(on_disk<models::BlockRule>(b).empty());
  EXPECT_TRUE(sink->emitted().empty());

  // A new rule goes to the active scenario, or to the given target; an existing one keeps its place.
  const nlohmann::json rule = {
      {"id", "r"}, {"name", "n"}, {"urlPattern", "*/x"}, {"enabled", true}, {"tags", {{" t ", "v"}}}};
  ASSERT_TRUE(state->set_workspace_rule_assigned(a, RuleKind::BlockList, rule, std::nullopt));
  EXPECT_EQ(active_refs(a).block_list, std::vector<std::string>{"r"});
  EXPECT_EQ(engine().get<models::BlockRule>("r")->common.tags,
            (std::map<std::string, std::string>{{"t", "v"}}));
  // The rule exists now, so the shared target is ignored and the rule stays in the scenario it was
  // given first.
  ASSERT_TRUE(state->set_workspace_rule_assigned(a, RuleKind::BlockList, rule, kShared));
  EXPECT_TRUE(registry(a).shared_rule_refs.block_list.empty());

  ASSERT_TRUE(state->set_workspace_rule_assigned(b, RuleKind::BlockList, rule, kShared));
  EXPECT_EQ(registry(b).shared_rule_refs.block_list, std::vector<std::string>{"r"});
  // Another workspace's file gets the same normalisation and key check as the active one.
  EXPECT_EQ(on_disk<models::BlockRule>(b)[0].common.tags, (std::map<std::string, std::string>{{"t", "v"}}));
  auto second = rule;
  second["id"] = "r2";
  second["externalKey"] = "k";
  ASSERT_TRUE(state->set_workspace_rule_assigned(b, RuleKind::BlockList, second, kLibrary));
  // A rule of another kind with the same key. The message quotes the name "n" and not the id "r2",
  // because name and id differ in these payloads.
  auto clash = second;
  clash["id"] = "r3";
  clash["breakRequest"] = true;
  clash["breakResponse"] = false;
  EXPECT_EQ(state->set_workspace_rule_assigned(b, RuleKind::Breakpoints, clash, std::nullopt).error(),
            "externalKey 'k' already belongs to the BlockList rule 'n'. External keys are unique across the "
            "Workspace.");
  EXPECT_EQ(on_disk<models::BlockRule>(b).size(), 2u);
  EXPECT_TRUE(on_disk<models::BreakpointRule>(b).empty());

  // An unknown scenario: the assignment is refused and the rule goes with it.
  auto third = rule;
  third["id"] = "r4";
  EXPECT_EQ(
      state->set_workspace_rule_assigned(b, RuleKind::BlockList, third, scenario_target("nope")).error(),
      "Scenario not found");
  // Two rules, "r" and "r2": "r4" is not left in the file without an assignment.
  EXPECT_EQ(on_disk<models::BlockRule>(b).size(), 2u);
}

TEST_F(RuleLibraryTest, RemoveWorkspaceRuleTakesItsReferencesAndOnlyItsOwnPayload) {
  // Two rules point at one file: removing the rule the file is not named for leaves it.
  const auto owned = payload("own");
  ASSERT_TRUE(state->add_rule_assigned(local_file_rule("own", owned), kShared));
  ASSERT_TRUE(state->add_rule_assigned(local_file_rule("borrower", owned), std::nullopt));
  ASSERT_TRUE(state->remove_workspace_rule(a, RuleKind::MapLocal, "borrower"));
  EXPECT_TRUE(fs::exists(owned));
  EXPECT_TRUE(active_refs(a).map_local.empty());
  // Now the id matches the file name, so the payload goes with the rule, and the shared reference
  // goes too.
  ASSERT_TRUE(state->remove_workspace_rule(a, RuleKind::MapLocal, "own"));
  EXPECT_FALSE(fs::exists(owned));
  EXPECT_TRUE(registry(a).shared_rule_refs.map_local.empty());
  EXPECT_TRUE(engine().list<models::MapLocalRule>().empty());

  // Another workspace: the file loses the rule, a payload outside the folder stays.
  const auto outside = home.home() / "mine.json";
  put_file(outside, "{}");
  const auto inside = payload("m2");
  // "m1" points outside the managed folder, "m2" at its own managed payload, and "m3" at nothing;
  // "m3" is the one rule left at the end.
  put_rules(b, std::vector{local_file_rule("m1", outside.string()), local_file_rule("m2", inside),
                           rule_of<models::MapLocalRule>("m3")});
  ASSERT_TRUE(state->set_rule_assignment(b, RuleKind::MapLocal, "m1", kShared, true));
  ASSERT_TRUE(state->remove_workspace_rule(b, RuleKind::MapLocal, "m1"));
  ASSERT_TRUE(state->remove_workspace_rule(b, RuleKind::MapLocal, "m2"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(inside));
  ASSERT_EQ(on_disk<models::MapLocalRule>(b).size(), 1u);
  EXPECT_TRUE(registry(b).shared_rule_refs.map_local.empty());
  sink->clear();
  // Removing a rule that is not there succeeds and is still announced.
  ASSERT_TRUE(state->remove_workspace_rule(b, RuleKind::MapLocal, "gone"));
  EXPECT_EQ(sink->emitted().back().event, "workspace-rules:updated");
}

// A removal whose references cannot be written to "scenarios.json" fails with the write's message
// and leaves the rule, its payload and its references as they were, in memory and on disk.
TEST_F(RuleLibraryTest, ARemovalWhoseReferencesCannotBeWrittenChangesNothing) {
  const auto in_a = payload("in-a");
  ASSERT_TRUE(state->add_rule_assigned(local_file_rule("in-a", in_a), kShared));
  const auto in_b = payload("in-b");
  put_rules(b, std::vector{local_file_rule("in-b", in_b)});
  ASSERT_TRUE(state->set_rule_assignment(b, RuleKind::MapLocal, "in-b", kShared, true));
  const auto rules_of_b = file_text(folder(b) / "map_local_rules.json");

  // Runs `remove` while a directory stands where scenarios.json belongs, so the registry cannot be
  // written. The references in memory are compared while the block is still in place; then the
  // file is put back with its old text so that later steps can write again.
  const auto blocked = [&](const std::string& ws, auto remove) {
    const auto file = folder(ws) / "scenarios.json";
    const auto text = file_text(file);
    const auto refs = registry(ws);
    fs::remove(file);
    fs::create_directory(file);
    remove();
    EXPECT_EQ(registry(ws), refs);
    fs::remove(file);
    put_file(file, text);
  };
  blocked(a, [&] {
    const auto failed = state->remove_workspace_rule(a, RuleKind::MapLocal, "in-a");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to write Scenario registry: ")) << failed.error();
    const auto refused = state->remove_rule_and_references(RuleKind::MapLocal, "in-a");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to write Scenario registry: ")) << refused.error();
  });
  EXPECT_TRUE(engine().get<models::MapLocalRule>("in-a"));
  // The payload has to outlive a failed removal: deleted before the registry was written, it could
  // not be brought back for the rule that stays.
  EXPECT_TRUE(fs::exists(in_a));
  blocked(b, [&] {
    const auto failed = state->remove_workspace_rule(b, RuleKind::MapLocal, "in-b");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to write Scenario registry: ")) << failed.error();
  });
  EXPECT_EQ(file_text(folder(b) / "map_local_rules.json"), rules_of_b);
  EXPECT_TRUE(fs::exists(in_b));

  // A rule that cannot be taken out of its file keeps its references too.
  put_file(folder(b) / "map_local_rules.json", "[");
  // The lone "[" is no complete JSON, so the rule cannot be taken out of the file. The registry
  // could be written this time, yet it has to keep the reference, in memory and on disk.
  EXPECT_TRUE(
      state->remove_workspace_rule(b, RuleKind::MapLocal, "in-b").error().starts_with("Failed to parse"));
  EXPECT_EQ(registry(b).shared_rule_refs.map_local, std::vector<std::string>{"in-b"});
  EXPECT_EQ(load_registry_file(b).shared_rule_refs.map_local, std::vector<std::string>{"in-b"});
  put_file(folder(b) / "map_local_rules.json", rules_of_b);

  // Once the file can be written, both go.
  EXPECT_TRUE(state->remove_rule_and_references(RuleKind::MapLocal, "in-a").value());
  EXPECT_TRUE(registry(a).shared_rule_refs.map_local.empty());
  EXPECT_FALSE(fs::exists(in_a));
  ASSERT_TRUE(state->remove_workspace_rule(b, RuleKind::MapLocal, "in-b"));
  EXPECT_TRUE(load_registry_file(b).shared_rule_refs.map_local.empty());
  EXPECT_FALSE(fs::exists(in_b));
}

// Every tool's removal: a registry that cannot be written is the answer, not "no such rule", and
// the rule stays listed with its reference. A directory in the file's place fails for root too.
TEST_F(RuleLibraryTest, EveryKindsRemovalFailsWithTheRegistryWriteAndKeepsTheRule) {
  // One rule for each of the five tools, each in the active scenario, so that each removal has a
  // reference to take out.
  ASSERT_TRUE(state->add_rule_assigned(local_file_rule("m", payload("m")), std::nullopt));
  ASSERT_TRUE(state->add_rule_assigned(rule_of<models::BreakpointRule>("bp"), std::nullopt));
  ASSERT_TRUE(state->add_rule_assigned(rule_of<models::BlockRule>("blk"), std::nullopt));
  ASSERT_TRUE(state->add_rule_assigned(rule_of<models::ThrottleRule>("thr"), std::nullopt));
  ASSERT_TRUE(state->add_rule_assigned(rule_of<models::ScriptRule>("scr"), std::nullopt));
  const auto file = folder(a) / "scenarios.json";
  const auto text = file_text(file);
  fs::remove(file);
  fs::create_directory(file);
  for (const auto& [kind, id] :
       {std::pair{RuleKind::MapLocal, "m"}, std::pair{RuleKind::Breakpoints, "bp"},
        std::pair{RuleKind::BlockList, "blk"}, std::pair{RuleKind::NetworkConditioning, "thr"},
        std::pair{RuleKind::Scripting, "scr"}}) {
    const auto removed = state->remove_rule_and_references(kind, id);
    ASSERT_FALSE(removed) << id;
    EXPECT_TRUE(removed.error().starts_with("Failed to write Scenario registry: ")) << removed.error();
    EXPECT_TRUE(state->workspace_rule_exists(a, kind, id)) << id;
    EXPECT_EQ(active_refs(a).at(kind), std::vector<std::string>{id}) << id;
  }
  fs::remove(file);
  put_file(file, text);
  // True means that a rule was there and was removed; an unknown id would give false, not an
  // error.
  EXPECT_TRUE(state->remove_rule_and_references(RuleKind::Scripting, "scr").value());
  EXPECT_FALSE(state->workspace_rule_exists(a, RuleKind::Scripting, "scr"));
  for (const auto& scenario : load_registry_file(a).scenarios)
    EXPECT_TRUE(scenario.rule_refs.scripting.empty());
}

TEST(MapLocalRuleImport, ReadsTheAuthoredFields) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // An `id` is read past, but a known key must have a proper value: null for `tags` or
  // `sourceType` is refused, although leaving either out is fine. A repeated key and a status code
  // of 70000 are refused as well.
  const Case cases[] = {
      {R"({"name":"n","urlPattern":"*","enabled":true,"id":"ignored"})", ""},
      {R"({"name":"n","urlPattern":"*"})", "missing field `enabled`"},
      {R"({"name":"n","urlPattern":"*","enabled":true,"tags":null})", "expected"},
      {R"({"name":"n","urlPattern":"*","enabled":true,"sourceType":null})", "expected"},
      {R"({"name":"n","name":"m","urlPattern":"*","enabled":true})", "duplicate field `name`"},
      {R"({"name":"n","urlPattern":"*","enabled":true,"statusCode":70000})", "invalid value"},
  };
  for (const auto& c : cases) {
    auto read = models::json_form::from_json_text<MapLocalRuleImport>(c.json);
    ASSERT_EQ(read.has_value(), c.error.empty()) << c.json << (read ? "" : read.error());
    if (!read) {
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.json << ": " << read.error();
    }
  }
  // `sourceType` is left out, so the local file default applies, while the negative priority and
  // `enabled` = false are taken as written.
  auto read = *models::json_form::from_json_text<MapLocalRuleImport>(
      R"({"name":"n","urlPattern":"*","enabled":false,"priority":-2,"tags":{"a":"b"}})");
  EXPECT_EQ(read.source_type, models::MapLocalSourceType::LocalFile);
  EXPECT_EQ(read.priority, -2);
  EXPECT_FALSE(read.enabled);
}

// --- assignment ---

TEST_F(RuleLibraryTest, AssignmentEdgeCases) {
  ASSERT_TRUE(state->add_rule_assigned(rule_of<models::BlockRule>("r"), kLibrary));
  EXPECT_TRUE(active_refs(a).block_list.empty());
  const std::string current = registry(a).active_scenario_id;
  // Four refusals follow: an id that no rule has, an id that exists under another kind, the
  // library as a place to assign to, and an unknown scenario.
  EXPECT_EQ(state->set_rule_assignment(a, RuleKind::BlockList, "nope", kShared, true).error(),
            "Rule not found in Workspace Rule Library");
  EXPECT_EQ(state->set_rule_assignment(a, RuleKind::Breakpoints, "r", kShared, true).error(),
            "Rule not found in Workspace Rule Library");
  EXPECT_EQ(state->set_rule_assignment(a, RuleKind::BlockList, "r", kLibrary, true).error(),
            "Rule Library rules are intentionally unassigned");
  EXPECT_EQ(state->set_rule_assignment(a, RuleKind::BlockList, "r", scenario_target("x"), true).error(),
            "Scenario not found");
  ASSERT_TRUE(state->set_rule_assignment(a, RuleKind::BlockList, "r", kShared, true));
  // One rule can be shared and in a scenario at once. Assigning it to the same scenario a second
  // time keeps a single reference but still sends the events.
  ASSERT_TRUE(state->set_rule_assignment(a, RuleKind::BlockList, "r", scenario_target(current), true));
  sink->clear();
  ASSERT_TRUE(state->set_rule_assignment(a, RuleKind::BlockList, "r", scenario_target(current), true));
  EXPECT_EQ(active_refs(a).block_list, std::vector<std::string>{"r"});
  EXPECT_EQ(event_names(), (std::vector<std::string>{"tools:enabled-updated", "tools:block-rules-updated",
                                                     "scenarios:updated"}));
  // Takes the rule out of the scenario alone; the shared reference survives.
  ASSERT_TRUE(state->set_rule_assignment(a, RuleKind::BlockList, "r", scenario_target(current), false));
  EXPECT_EQ(registry(a).shared_rule_refs.block_list, std::vector<std::string>{"r"});
  // With false, the library is a valid target: it takes away the shared reference that was left,
  // and the rule is unassigned again.
  ASSERT_TRUE(state->set_rule_assignment(a, RuleKind::BlockList, "r", kLibrary, false));
  EXPECT_TRUE(registry(a).shared_rule_refs.block_list.empty());

  // The function called next expects this lock to be held and takes it as an argument. It is held
  // until the test ends, so calls that lock for themselves must come before it.
  std::lock_guard lock(state->workspace_write_lock());
  EXPECT_EQ(state->validate_assignment_target_locked(lock, b, scenario_target("x")).error(),
            "Scenario not found in Workspace B");
  EXPECT_EQ(state->validate_assignment_target_locked(lock, "nope", std::nullopt).error(),
            "Workspace not found");
}

// --- batches ---

std::vector<BatchRuleSpec> keyed_blocks(std::size_t n, const std::string& prefix = "k") {
  // Ids are new at each call, while keys and names depend on the prefix and number alone: "k0",
  // "k1" and so on. Two calls therefore describe the same rules under different ids, and a batch
  // has to find them by key.
  std::vector<BatchRuleSpec> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto rule = keyed<models::BlockRule>(base::new_uuid_v4(), prefix + std::to_string(i));
    rule.common.name = prefix + std::to_string(i);
    out.emplace_back(std::move(rule));
  }
  return out;
}

TEST_F(RuleLibraryTest, BatchLimitsAndRefusals) {
  EXPECT_EQ(state->reconcile_rule_batch_in(std::nullopt, {}, std::nullopt, {}).error(),
            "A rule batch must contain at least one rule or prune key");
  // 150 rules and 51 prune keys make 201, one over the limit: prunes count like rules.
  EXPECT_EQ(state
                ->reconcile_rule_batch_in(std::nullopt, keyed_blocks(150), std::nullopt,
                                          std::vector<std::string>(51, "p"))
                .error(),
            "A rule batch accepts at most 200 create, refresh, or prune operations (received 201)");
  // 50 keys bring the total to exactly 200, which is accepted. No rule holds "p0" to "p49"; such
  // prunes are passed over and add nothing to `pruned`.
  std::vector<std::string> prunes;
  for (int i = 0; i < 50; ++i) prunes.push_back("p" + std::to_string(i));
  auto full = state->reconcile_rule_batch_in(std::nullopt, keyed_blocks(150), std::nullopt, prunes);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->created, 150u);
  EXPECT_EQ(full->pruned, 0u);
  // Without a workspace and a target the batch works on the active workspace and its active
  // scenario.
  EXPECT_EQ(active_refs(a).block_list.size(), 150u);

  ASSERT_TRUE(state->add_rule_assigned(keyed<models::BreakpointRule>("bp", "bp-key"), std::nullopt));
  struct Case {
    std::vector<BatchRuleSpec> rules;
    std::vector<std::string> prunes;
    std::string error;
  };
  auto bad = keyed<models::BlockRule>("bad", "fresh");
  bad.common.url_pattern = "[x";
  auto overlong = keyed<models::BlockRule>("long", "long");
  overlong.common.url_pattern = std::string(8193, 'x');
  // The first row mixes kinds and spaces: keys are trimmed, then must be unique over the whole
  // batch. "bp-key" is held by a breakpoint rule, which a block rule cannot take over. A key may
  // not be both authored and pruned, and prune keys must be distinct and not blank. Indexes in the
  // messages start at 0.
  const Case cases[] = {
      {{keyed<models::BlockRule>("1", "dup"), keyed<models::ThrottleRule>("2", " dup ")},
       {},
       "Two rules in this batch claim externalKey 'dup'. An external key identifies exactly one rule, so "
       "this "
       "batch cannot be reconciled."},
      {{keyed<models::BlockRule>("1", "bp-key")},
       {},
       "externalKey 'bp-key' already belongs to a Breakpoint rule. External keys are unique across the "
       "Workspace, so pick a different key or update that rule instead."},
      {{keyed<models::BlockRule>("1", "x")},
       {"x"},
       "Prune key at index 0: externalKey 'x' is also authored by this batch and cannot be pruned"},
      {{}, {"a", " a"}, "Prune key at index 1: externalKey 'a' appears more than once"},
      {{}, {"  "}, "Prune key at index 0: externalKey cannot be blank"},
      // A failing last rule stores nothing.
      {{keyed<models::BlockRule>("ok", "ok"), bad}, {"k1"}, "Rule at index 1: Invalid glob pattern '[x'"},
      {{keyed<models::BlockRule>("ok", "ok"), overlong},
       {},
       "Rule at index 1: URL pattern must be at most 8192 bytes, got 8193"},
  };
  // Taken after the large batch, so the files hold its 150 rules. One refused row prunes "k1" as
  // well; a count of 150 at the end shows that this rule was not removed.
  const auto blocks = file_text(folder(a) / "block_rules.json");
  const auto scenarios_file = file_text(folder(a) / "scenarios.json");
  sink->clear();
  for (const auto& c : cases) {
    auto got = state->reconcile_rule_batch_in(a, c.rules, std::nullopt, c.prunes);
    ASSERT_FALSE(got) << c.error;
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
  }
  EXPECT_EQ(file_text(folder(a) / "block_rules.json"), blocks);
  EXPECT_EQ(file_text(folder(a) / "scenarios.json"), scenarios_file);
  EXPECT_FALSE(engine().get<models::BlockRule>("ok"));
  EXPECT_EQ(engine().list<models::BlockRule>().size(), 150u);
  EXPECT_TRUE(sink->emitted().empty());
  EXPECT_EQ(state->reconcile_rule_batch_in("nope", keyed_blocks(1), std::nullopt, {}).error(),
            "Workspace not found");
  EXPECT_EQ(state->reconcile_rule_batch_in(a, keyed_blocks(1), scenario_target("x"), {}).error(),
            "Scenario not found in Workspace Default");
}

TEST_F(RuleLibraryTest, ARepeatedKeyedBatchIsUnchangedAndWritesNothing) {
  const auto batch = keyed_blocks(3);
  // The target is given only here; the repeat below passes none and still counts as unchanged, so
  // rules that exist keep their shared assignment.
  auto first = state->reconcile_rule_batch_in(std::nullopt, batch, kShared, {});
  ASSERT_TRUE(first) << first.error();
  const auto stored = engine().get<models::BlockRule>(first->outcomes[1].rule_id);
  // Created rules keep batch order by createdAt.
  EXPECT_LT(engine().get<models::BlockRule>(first->outcomes[0].rule_id)->common.created_at,
            stored->common.created_at);

  // No failure is set up: the object only counts file operations.
  persistence::FaultyFileOps counting;
  sink->clear();
  std::expected<rule_batch::RuleBatchResult, std::string> again;
  {
    // Installed for this one call, so that opens made by the setup or later checks are not
    // counted.
    persistence::ScopedFileOps installed(counting);
    again = state->reconcile_rule_batch_in(std::nullopt, keyed_blocks(3), std::nullopt, {});
  }
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->unchanged, 3u);
  // The answer gives the id of the stored rule and not the new id in the batch.
  EXPECT_EQ(again->outcomes[1].rule_id, stored->common.id);
  EXPECT_EQ(counting.calls(persistence::FileOp::Open), 0u);
  EXPECT_TRUE(sink->emitted().empty());
  EXPECT_EQ(engine().get<models::BlockRule>(stored->common.id), stored);

  // A refresh keeps id, priority and createdAt, and moves updatedAt on though the clock stands.
  auto changed = keyed_blocks(2);
  // Only "k1" is altered; "k0" stays as it is and "k2" is pruned. The priority of 9 is there to be
  // ignored: a refresh takes the pattern from the batch but keeps the stored priority.
  std::get<models::BlockRule>(changed[1]).common.url_pattern = "*/changed*";
  std::get<models::BlockRule>(changed[1]).common.priority = 9;
  auto refreshed = state->reconcile_rule_batch_in(std::nullopt, changed, std::nullopt, {"k2"});
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->updated, 1u);
  EXPECT_EQ(refreshed->pruned, 1u);
  const auto now = engine().get<models::BlockRule>(stored->common.id);
  EXPECT_EQ(now->common.url_pattern, "*/changed*");
  EXPECT_EQ(now->common.priority, stored->common.priority);
  EXPECT_EQ(now->common.created_at, stored->common.created_at);
  // The clock was not advanced, so the stamp has to be pushed beyond the old one; otherwise a
  // refresh could not be seen by comparing times.
  EXPECT_GT(now->common.updated_at, stored->common.updated_at);
  EXPECT_EQ(registry(a).shared_rule_refs.block_list.size(), 2u);
  EXPECT_EQ(on_disk<models::BlockRule>(a).size(), 2u);
}

// A stored rule of another workspace that cannot be loaded still owns its external key: a batch
// keyed with it is refused rather than making a second rule for the key, and a prune of the key
// removes it from its file.
TEST_F(RuleLibraryTest, AnUnloadableStoredRuleOfAnotherWorkspaceKeepsItsKey) {
  const auto file = folder(b) / "block_rules.json";
  // The JSON is valid, but "[" is no valid glob pattern, so the first entry can be read from the
  // file and not loaded as a rule. The second entry is sound and has to remain after the prune.
  put_file(file, R"([{"id":"ghost-rule","name":"g","urlPattern":"[","enabled":true,"externalKey":"ghost"},)"
                 R"({"id":"kept","name":"k","urlPattern":"*/k*","enabled":true}])");
  const std::string before = file_text(file);

  auto refused =
      state->reconcile_rule_batch_in(b, {keyed<models::BlockRule>("new", "ghost")}, std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().starts_with("Rule at index 0: externalKey 'ghost' names the stored Block List rule "
                                  "'ghost-rule', which cannot be loaded"))
      << refused.error();
  EXPECT_EQ(file_text(file), before);

  auto pruned = state->reconcile_rule_batch_in(b, {}, std::nullopt, {"ghost"});
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(pruned->pruned, 1u);
  ASSERT_EQ(pruned->prune_outcomes.size(), 1u);
  EXPECT_EQ(pruned->prune_outcomes[0].rule_id, "ghost-rule");
  const auto left = on_disk<models::BlockRule>(b);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].common.id, "kept");
}

TEST_F(RuleLibraryTest, AFailedFileWriteOfAnotherWorkspaceLeavesEveryFileAsItWas) {
  // "[x" cannot be loaded; the entry stands behind "blk" in the file, and the end of the test
  // looks for it at index 1 again.
  put_rules(
      b, std::vector{keyed<models::BlockRule>("blk", "blk"), rule_of<models::BlockRule>("unloadable", "[x")});
  put_rules(b, std::vector{keyed<models::ThrottleRule>("thr", "thr")});
  // One new rule of each kind together with a prune of "thr", so that both rule files and the
  // registry are due to change.
  std::vector<BatchRuleSpec> batch = {keyed<models::BlockRule>("new-block", "nb"),
                                      keyed<models::ThrottleRule>("new-thr", "nt")};
  const std::string files[] = {"block_rules.json", "throttle_rules.json", "scenarios.json"};
  std::map<std::string, std::string> before;
  for (const auto& f : files) before[f] = file_text(folder(b) / f);
  for (auto op : {persistence::FileOp::Write, persistence::FileOp::Rename}) {
    persistence::FaultyFileOps faulty;
    // The block rules are written first and the throttle rules second, as the message below
    // confirms. Failing the second Rename means that the new block file may already be in place
    // and has to be put back.
    faulty.fail_nth(op, 2, EIO);
    std::expected<rule_batch::RuleBatchResult, std::string> got;
    {
      persistence::ScopedFileOps installed(faulty);
      got = state->reconcile_rule_batch_in(b, batch, std::nullopt, {"thr"});
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Failed to write throttle rules: ")) << got.error();
    for (const auto& f : files) EXPECT_EQ(file_text(folder(b) / f), before[f]) << f;
    for (const auto& name : names_in(folder(b))) EXPECT_FALSE(persistence::is_temporary_name(name)) << name;
  }
  // The same batch lands, and the entry staging could not load keeps its place.
  auto done = state->reconcile_rule_batch_in(b, batch, std::nullopt, {"thr"});
  ASSERT_TRUE(done) << done.error();
  const auto blocks = on_disk<models::BlockRule>(b);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].common.id, "unloadable");
  EXPECT_EQ(on_disk<models::ThrottleRule>(b).size(), 1u);
  EXPECT_EQ(active_refs(b).block_list, std::vector<std::string>{"new-block"});
  // `b` is not the active workspace, so the engine must know nothing of its rules.
  EXPECT_TRUE(engine().list<models::BlockRule>().empty());
}

TEST_F(RuleLibraryTest, AFailedReferenceStepRollsTheEngineBack) {
  ASSERT_TRUE(state->add_rule_assigned(keyed<models::BlockRule>("old", "old"), kShared));
  const auto stored = engine().get<models::BlockRule>("old");
  {
    // A registry whose active scenario is gone: the target check passes, the references step fails.
    std::unique_lock lock(state->fields().scenario_registries_mu);
    // Changed in memory directly, under the registries' own lock. The inner block releases that
    // lock before the batch starts, as the batch needs the registries too.
    state->fields().scenario_registries.at(a).active_scenario_id = "vanished";
  }
  // The id "x" does not matter: the key "old" makes this an update of the stored rule. The second
  // item is a creation, so both kinds of undo are tested.
  auto refreshed = keyed<models::BlockRule>("x", "old");
  refreshed.common.url_pattern = "*/new*";
  auto got =
      state->reconcile_rule_batch_in(a, {refreshed, keyed<models::BlockRule>("n", "n")}, std::nullopt, {});
  EXPECT_EQ(got.error(), "Scenario not found");
  // Equality with the earlier copy covers the stamps as well; restoring the pattern alone would
  // not be enough.
  EXPECT_EQ(engine().get<models::BlockRule>("old"), stored);
  EXPECT_FALSE(engine().get<models::BlockRule>("n"));
  EXPECT_EQ(on_disk<models::BlockRule>(a), std::vector{*stored});
}

// --- copies ---

struct RuleCopyTest : RuleLibraryTest {
  corvane::testing::Runtime runtime{1};
  // Copies are coroutines; this runs one to its end on `runtime` and returns the new rule's id or
  // the error.
  std::expected<std::string, std::string> copy(RuleKind kind, const std::string& id, const std::string& from,
                                               const std::string& to,
                                               std::optional<RuleAssignmentTarget> target) {
    return runtime.run(state->copy_rule_to_workspace_assigned(kind, id, from, to, std::move(target)));
  }
};

TEST_F(RuleCopyTest, CopiesBetweenAndWithinWorkspaces) {
  clock.advance(std::chrono::seconds(9));
  ASSERT_TRUE(state->add_rule_assigned(keyed<models::ThrottleRule>("t", "key"), std::nullopt));
  EXPECT_EQ(copy(RuleKind::NetworkConditioning, "t", a, "nope", std::nullopt).error(), "Workspace not found");
  EXPECT_EQ(copy(RuleKind::NetworkConditioning, "zz", a, b, std::nullopt).error(),
            "Throttle rule not found: zz");
  EXPECT_EQ(copy(RuleKind::NetworkConditioning, "t", "../x", b, std::nullopt).error(),
            "Throttle rule not found: t");
  // Into its own active workspace the key conflicts with the source.
  EXPECT_TRUE(
      copy(RuleKind::NetworkConditioning, "t", a, a, std::nullopt).error().starts_with("externalKey 'key'"));

  // Moves the clock so that stamps set by the copy can be recognised: both must be the time of the
  // copy.
  clock.advance(std::chrono::seconds(1));
  auto to_b = copy(RuleKind::NetworkConditioning, "t", a, b, kShared);
  ASSERT_TRUE(to_b) << to_b.error();
  auto in_b = on_disk<models::ThrottleRule>(b);
  ASSERT_EQ(in_b.size(), 1u);
  EXPECT_EQ(in_b[0].common.id, *to_b);
  EXPECT_EQ(in_b[0].common.created_at, base::Timestamp::now(clock));
  EXPECT_EQ(in_b[0].common.updated_at, in_b[0].common.created_at);
  // The key travels with the copy, as it has to be unique within one workspace only and `b` had no
  // such key.
  EXPECT_EQ(in_b[0].common.external_key, "key");
  EXPECT_EQ(registry(b).shared_rule_refs.network_conditioning, std::vector<std::string>{*to_b});

  ASSERT_TRUE(state->add_rule_assigned(rule_of<models::ScriptRule>("s"), std::nullopt));
  auto script_to_b = copy(RuleKind::Scripting, "s", a, b, kLibrary);
  ASSERT_TRUE(script_to_b);
  auto within_b = copy(RuleKind::Scripting, *script_to_b, b, b, kLibrary);
  ASSERT_TRUE(within_b) << within_b.error();
  EXPECT_EQ(on_disk<models::ScriptRule>(b).size(), 2u);
  put_rules(b, std::vector{rule_of<models::BlockRule>("bb")});
  // The other direction: the rule comes from the file of `b` and has to reach the engine and the
  // active scenario of `a`.
  auto to_a = copy(RuleKind::BlockList, "bb", b, a, std::nullopt);
  ASSERT_TRUE(to_a) << to_a.error();
  EXPECT_TRUE(engine().get<models::BlockRule>(*to_a));
  EXPECT_EQ(active_refs(a).block_list, std::vector<std::string>{*to_a});

  // A blank target file stops the copy and stays as it is.
  put_file(folder(b) / "breakpoints.json", " ");
  ASSERT_TRUE(state->add_rule_assigned(rule_of<models::BreakpointRule>("bp"), std::nullopt));
  EXPECT_TRUE(copy(RuleKind::Breakpoints, "bp", a, b, std::nullopt)
                  .error()
                  .starts_with("Failed to parse target workspace breakpoints.json at "));
  EXPECT_EQ(file_text(folder(b) / "breakpoints.json"), " ");
}

TEST_F(RuleCopyTest, AMapLocalCopyGetsItsOwnPayloadAndLeavesNoneWhenItFails) {
  // Lies outside the managed folder. The capital letters of the extension are kept in the name of
  // the copied payload.
  const auto source = home.home() / "orders.XML";
  put_file(source, "<orders/>");
  ASSERT_TRUE(state->add_rule_assigned(local_file_rule("m", source.string()), std::nullopt));
  auto copied = copy(RuleKind::MapLocal, "m", a, b, std::nullopt);
  ASSERT_TRUE(copied) << copied.error();
  const auto made = map_local_payload_path(dir(), *copied, "XML");
  EXPECT_EQ(file_text(made), "<orders/>");
  // The copied rule must point to its own payload; otherwise editing or removing one rule's file
  // would change what the other one answers.
  EXPECT_EQ(on_disk<models::MapLocalRule>(b)[0].local_path, made.string());
  // The copy of a copy, within the other workspace, duplicates the payload again.
  auto again = copy(RuleKind::MapLocal, *copied, b, b, kLibrary);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(file_text(map_local_payload_path(dir(), *again, "XML")), "<orders/>");
  EXPECT_TRUE(fs::exists(made));

  // An empty rule file cannot be parsed, so the copy fails. The list of payload names taken next
  // has to be the same afterwards: no payload made for the failed copy may remain.
  put_file(folder(b) / "map_local_rules.json", "");
  const auto mocks = names_in(managed_payload_folder(dir()));
  EXPECT_TRUE(copy(RuleKind::MapLocal, "m", a, b, std::nullopt).error().starts_with("Failed to parse"));
  EXPECT_EQ(names_in(managed_payload_folder(dir())), mocks);
  EXPECT_TRUE(fs::exists(source));
}

// A new rule whose assignment cannot be written to the target's "scenarios.json" fails, and is
// gone from the engine and its rule file (which keeps its very bytes, or stays absent), with its
// own payload: an answer of "failed" never leaves a rule that is live after the next start.
TEST_F(RuleCopyTest, ANewRuleWhoseAssignmentCannotBeWrittenIsUndone) {
  ASSERT_TRUE(state->add_rule_assigned(rule_of<models::BlockRule>("src"), std::nullopt));
  ASSERT_TRUE(state->add_rule_assigned(rule_of<models::ScriptRule>("script"), std::nullopt));
  const auto script_file = folder(b) / std::string(WorkspaceRule<models::ScriptRule>::FILE);
  // A single compact line without the optional fields, so a file that was parsed and written back
  // in the state's own layout would not match these bytes.
  const std::string hand_written = R"([{"id":"kept","name":"kept","urlPattern":"*/k*","enabled":true}])";
  put_file(folder(b) / "block_rules.json", hand_written);
  const nlohmann::json fresh = {{"id", "fresh"}, {"name", "n"}, {"urlPattern", "*/f"}, {"enabled", true}};
  // Named after the id of the rule below, so it is that rule's own payload and must vanish when
  // the rule is undone.
  const auto mock = payload("mock");
  nlohmann::json mock_rule = {{"id", "mock"},
                              {"name", "m"},
                              {"urlPattern", "*/m"},
                              {"enabled", true},
                              {"sourceType", "localFile"},
                              {"localPath", mock}};
  // `run` returns the error text, or nothing if the operation succeeded; `workspace` is the one
  // whose registry is blocked; `check` looks at what is left while it is still blocked.
  struct Case {
    const char* name;
    std::string workspace;
    std::function<std::optional<std::string>()> run;
    std::function<void()> check;
  };
  const auto source = home.home() / "orders.xml";
  put_file(source, "<orders/>");
  ASSERT_TRUE(state->add_rule_assigned(local_file_rule("file", source.string()), std::nullopt));
  // Filled by the last case when it runs, not here: the case before it removes the "mock" payload,
  // so an earlier list would not match.
  std::vector<std::string> payloads_before;
  const auto block_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& r : engine().list<models::BlockRule>()) ids.push_back(r.common.id);
    return ids;
  };
  // The cases run in this order on the same state, so a rule left behind by one would show up in
  // the next. They cover copies and new rules, in the active workspace and in `b`, with a rule
  // file present or absent, and with payloads.
  const Case cases[] = {
      {"copy within the active workspace", a,
       [&] {
         auto got = copy(RuleKind::BlockList, "src", a, a, std::nullopt);
         return got ? std::nullopt : std::optional(got.error());
       },
       [&] {
         EXPECT_EQ(block_ids(), std::vector<std::string>{"src"});
         EXPECT_EQ(on_disk<models::BlockRule>(a).size(), 1u);
       }},
      {"copy into another workspace", b,
       [&] {
         auto got = copy(RuleKind::BlockList, "src", a, b, std::nullopt);
         return got ? std::nullopt : std::optional(got.error());
       },
       [&] { EXPECT_EQ(file_text(folder(b) / "block_rules.json"), hand_written); }},
      {"copy into another workspace whose rule file is absent", b,
       [&] {
         // Makes the rule file absent before the copy. Undoing must then leave no file at all,
         // rather than one that holds an empty list.
         fs::remove(script_file);
         auto got = copy(RuleKind::Scripting, "script", a, b, std::nullopt);
         return got ? std::nullopt : std::optional(got.error());
       },
       [&] { EXPECT_FALSE(fs::exists(script_file)); }},
      {"new rule of the active workspace", a,
       [&] {
         auto got = state->set_workspace_rule_assigned(a, RuleKind::BlockList, fresh, std::nullopt);
         return got ? std::nullopt : std::optional(got.error());
       },
       [&] {
         EXPECT_EQ(block_ids(), std::vector<std::string>{"src"});
         EXPECT_EQ(on_disk<models::BlockRule>(a).size(), 1u);
       }},
      {"new rule of another workspace", b,
       [&] {
         auto got = state->set_workspace_rule_assigned(b, RuleKind::BlockList, fresh, std::nullopt);
         return got ? std::nullopt : std::optional(got.error());
       },
       [&] { EXPECT_EQ(file_text(folder(b) / "block_rules.json"), hand_written); }},
      {"new Map Local rule of another workspace", b,
       [&] {
         auto got = state->set_workspace_rule_assigned(b, RuleKind::MapLocal, mock_rule, std::nullopt);
         return got ? std::nullopt : std::optional(got.error());
       },
       [&] {
         EXPECT_TRUE(on_disk<models::MapLocalRule>(b).empty());
         EXPECT_FALSE(fs::exists(mock));
       }},
      {"Map Local copy into another workspace", b,
       [&] {
         payloads_before = names_in(managed_payload_folder(dir()));
         auto got = copy(RuleKind::MapLocal, "file", a, b, std::nullopt);
         return got ? std::nullopt : std::optional(got.error());
       },
       [&] {
         EXPECT_TRUE(on_disk<models::MapLocalRule>(b).empty());
         EXPECT_EQ(names_in(managed_payload_folder(dir())), payloads_before);
       }},
  };
  // Each round blocks the registry with a directory, runs the case and puts the file back. The
  // expected message shows that the registry write is what failed, and not an earlier check of the
  // rule.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refs = registry(c.workspace);
    const auto registry_file = folder(c.workspace) / "scenarios.json";
    const auto registry_text = file_text(registry_file);
    fs::remove(registry_file);
    fs::create_directory(registry_file);
    const auto failed = c.run();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->starts_with("Failed to write Scenario registry: ")) << *failed;
    c.check();
    EXPECT_EQ(registry(c.workspace), refs);
    fs::remove(registry_file);
    put_file(registry_file, registry_text);
  }
  EXPECT_TRUE(engine().get<models::BlockRule>("src"));
}

TEST_F(RuleCopyTest, MakingARuleIndependentKeepsItsPosition) {
  const std::string current = registry(a).active_scenario_id;
  // Assigned in this order, since the copy has to take the middle place of "two" and not go to the
  // end.
  for (const char* id : {"one", "two", "three"})
    ASSERT_TRUE(state->add_rule_assigned(rule_of<models::BlockRule>(id), std::nullopt));
  // A second reference to "two", outside the scenario. It must still point to the original
  // afterwards, as only this scenario gets its own copy.
  ASSERT_TRUE(state->set_rule_assignment(a, RuleKind::BlockList, "two", kShared, true));
  auto copy_id = runtime.run(state->make_scenario_rule_independent(a, current, RuleKind::BlockList, "two"));
  ASSERT_TRUE(copy_id) << copy_id.error();
  EXPECT_EQ(active_refs(a).block_list, (std::vector<std::string>{"one", *copy_id, "three"}));
  EXPECT_EQ(registry(a).shared_rule_refs.block_list, std::vector<std::string>{"two"});
  EXPECT_TRUE(engine().get<models::BlockRule>("two"));
  // After the first call the scenario holds the copy instead of "two", so there is nothing left to
  // make independent.
  EXPECT_EQ(
      runtime.run(state->make_scenario_rule_independent(a, current, RuleKind::BlockList, "two")).error(),
      "Rule is not assigned to this Scenario");
}

TEST_F(RuleCopyTest, DuplicatingAMapLocalRule) {
  // Without an extension in the source name the managed copy is given "json".
  const auto source = home.home() / "noext";
  put_file(source, "body");
  auto rule = local_file_rule("m", source.string());
  rule.common.name = "Orders";
  rule.common.external_key = "mine";
  rule.common.priority = 4;
  ASSERT_TRUE(state->add_rule_assigned(rule, std::nullopt));
  auto dup = runtime.run(state->duplicate_map_local_rule("m"));
  ASSERT_TRUE(dup) << dup.error();
  EXPECT_EQ(dup->common.name, "Orders (copy)");
  // The key is dropped, because it can belong to one rule of a workspace only and the original
  // keeps it; the priority is copied.
  EXPECT_FALSE(dup->common.external_key);
  EXPECT_EQ(dup->common.priority, 4);
  EXPECT_EQ(dup->local_path, map_local_payload_path(dir(), dup->common.id, "json").string());
  EXPECT_EQ(file_text(dup->local_path), "body");
  EXPECT_EQ(active_refs(a).map_local, (std::vector<std::string>{"m", dup->common.id}));
  EXPECT_EQ(runtime.run(state->duplicate_map_local_rule("zz")).error(), "Map Local rule not found: zz");
  fs::remove(source);
  EXPECT_TRUE(runtime.run(state->duplicate_map_local_rule("m"))
                  .error()
                  .starts_with("Failed to copy Map Local file: "));
}

// --- managed payloads ---

TEST_F(RuleLibraryTest, TheDeletionGuardLeavesEverythingButTheRulesOwnPayload) {
  const fs::path mocks = managed_payload_folder(dir());
  // No folder yet: nothing happens.
  remove_managed_map_local_file(dir(), "r", (mocks / "map-local-r.json").string());
  const auto outside = dir() / "other.json";
  put_file(outside, "x");
  put_file(mocks / "map-local-r.json", "x");
  put_file(mocks / "map-local-s.json", "x");
  // The link has the right name for the rule "link" and lies in the managed folder, but leads out
  // of it. Neither the link nor its target may be deleted.
  fs::create_symlink(outside, mocks / "map-local-link.json");
  // A neighbour whose name begins with "mocks": comparing paths as text by prefix would take it
  // for the managed folder.
  fs::create_directories(dir() / "tools" / "mocks2");
  put_file(dir() / "tools" / "mocks2" / "map-local-r.json", "x");
  struct Case {
    std::string rule_id;
    fs::path path;
  };
  // The rows cover a path that climbs out with "..", a link, a file named for another rule, the
  // folder itself, a folder beside it, and a file that does not exist, which must not cause an
  // error.
  const Case left_alone[] = {
      {"r", mocks / ".." / "other.json"},
      {"link", mocks / "map-local-link.json"},
      {"r", mocks / "map-local-s.json"},  // another rule's payload
      {"r", mocks},
      {"r", dir() / "tools" / "mocks2" / "map-local-r.json"},
      {"r", mocks / "missing.json"},
  };
  for (const auto& c : left_alone) remove_managed_map_local_file(dir(), c.rule_id, c.path.string());
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(mocks / "map-local-link.json"));
  EXPECT_TRUE(fs::exists(mocks / "map-local-s.json"));
  EXPECT_TRUE(fs::exists(dir() / "tools" / "mocks2" / "map-local-r.json"));
  // The counterpart: same rule id, right name, regular file in the folder. Without it the test
  // would pass for a function that deletes nothing.
  remove_managed_map_local_file(dir(), "r", (mocks / "map-local-r.json").string());
  EXPECT_FALSE(fs::exists(mocks / "map-local-r.json"));
}

TEST(PayloadCopy, RefusesWhatIsNotARegularFileAndLeavesNoPartialFile) {
  testing::ScratchHome home;
  const auto target = home.data_dir() / "map-local-x.json";
  const auto fifo = home.data_dir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO to read normally waits for a writer, and /dev/zero has no end, so the type must
  // be checked before any reading. A directory is the third thing that is not a regular file.
  for (const fs::path& source : {fifo, fs::path("/dev/zero"), home.data_dir()}) {
    auto copied = copy_map_local_payload_file(source, target);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Failed to copy Map Local file: " + source.string() + " is not a regular file");
  }
  EXPECT_TRUE(copy_map_local_payload_file(home.data_dir() / "absent", target)
                  .error()
                  .starts_with("Failed to copy Map Local file: "));
  EXPECT_EQ(names_in(home.data_dir()), std::vector<std::string>{"fifo"});
  // The extension is kept with its case. A leading dot starts a hidden name and no extension, and
  // a final dot has nothing after it; both get "json".
  EXPECT_EQ(duplicated_map_local_path("/d", "/x/orders.XML", "n"),
            fs::path("/d/tools/mocks/map-local-n.XML"));
  EXPECT_EQ(duplicated_map_local_path("/d", "/x/.hidden", "n"), fs::path("/d/tools/mocks/map-local-n.json"));
  EXPECT_EQ(duplicated_map_local_path("/d", "/x/name.", "n"), fs::path("/d/tools/mocks/map-local-n.json"));
}

// --- rule operations on the active workspace ---

TEST_F(RuleLibraryTest, ActiveWorkspaceAddsUpdatesAndRemovals) {
  // An assigned add to an unknown scenario leaves nothing behind.
  EXPECT_EQ(state->add_rule_assigned(rule_of<models::BlockRule>("r"), scenario_target("nope")).error(),
            "Scenario not found");
  EXPECT_FALSE(engine().get<models::BlockRule>("r"));
  EXPECT_TRUE(on_disk<models::BlockRule>(a).empty());

  auto slow = rule_of<models::ThrottleRule>("t");
  // One millisecond over the limit; 300000 itself is accepted just below.
  slow.response_delay_ms = 300001;
  EXPECT_EQ(state->add_rule_assigned(slow, std::nullopt).error(),
            "Throttle delay must not exceed 300000 ms (5 minutes).");
  slow.response_delay_ms = 300000;
  slow.common.priority = 3;
  ASSERT_TRUE(state->add_rule_assigned(slow, std::nullopt));
  // Carries a priority and a tag that differ from the stored rule. The update must leave both as
  // stored and take over the delay, so an ordinary edit cannot overwrite what the priority and
  // annotation calls set.
  auto update = rule_of<models::ThrottleRule>("t");
  update.common.priority = 10;
  update.common.tags = {{"a", "b"}};
  update.request_delay_ms = 5;
  ASSERT_EQ(state->update_rule(update), true);
  const auto stored = engine().get<models::ThrottleRule>("t");
  EXPECT_EQ(stored->common.priority, 3);
  EXPECT_TRUE(stored->common.tags.empty());
  EXPECT_EQ(stored->request_delay_ms, 5u);
  sink->clear();
  EXPECT_EQ(state->update_rule(rule_of<models::ThrottleRule>("nope")), false);
  EXPECT_TRUE(sink->emitted().empty());

  // Map Local: a managed payload goes when the rule stops using it.
  const auto file = payload("m");
  ASSERT_TRUE(state->upsert_active_map_local(local_file_rule("m", file)));
  // The same path a second time: the payload is still in use by the new version of the rule and
  // must not be deleted.
  ASSERT_TRUE(state->upsert_active_map_local(local_file_rule("m", file)));
  EXPECT_TRUE(fs::exists(file));
  auto inline_rule = local_file_rule("m", file);
  // `local_path` still names the file, but an inline rule does not use it, so the payload counts
  // as given up and is deleted.
  inline_rule.source_type = models::MapLocalSourceType::Inline;
  ASSERT_TRUE(state->upsert_active_map_local(inline_rule));
  EXPECT_FALSE(fs::exists(file));

  EXPECT_FALSE(state->remove_rule_and_references(RuleKind::NetworkConditioning, "nope").value());
  EXPECT_TRUE(state->remove_rule_and_references(RuleKind::NetworkConditioning, "t").value());
  EXPECT_TRUE(active_refs(a).network_conditioning.empty());
}

TEST_F(RuleLibraryTest, TheToolSwitchesFollowTheActiveScenario) {
  // The switch and the active scenario's own record of it must move together, in both directions.
  // `scenarios[0]` is the active one here.
  state->set_tool_enabled(models::RuleKind::BlockList, true);
  EXPECT_TRUE(state->block_list_enabled());
  EXPECT_TRUE(registry(a).scenarios[0].tool_states.block_list);
  state->set_tool_enabled(models::RuleKind::BlockList, false);
  EXPECT_FALSE(state->block_list_enabled());
  EXPECT_FALSE(registry(a).scenarios[0].tool_states.block_list);
}

TEST_F(RuleLibraryTest, PreviewShadowedRulesAndTunnelGaps) {
  auto wide = rule_of<models::BlockRule>("wide", "*");
  wide.common.priority = 1;
  ASSERT_TRUE(state->add_rule_assigned(wide, std::nullopt));
  ASSERT_TRUE(state->add_rule_assigned(rule_of<models::BlockRule>("narrow", "*/x*"), std::nullopt));
  const std::string current = registry(a).active_scenario_id;
  auto preview = state->preview_scenario_activation(a, current);
  ASSERT_TRUE(preview) << preview.error();
  ASSERT_EQ(preview->shadowed_rules.size(), 1u);
  EXPECT_EQ(preview->shadowed_rules[0]["ruleId"], "narrow");
  EXPECT_EQ(preview->shadowed_rules[0]["shadowedByRuleId"], "wide");

  // A pattern with a host gives a gap that names this host; "*" names none and gives no result.
  auto gap = state->block_rule_tunnel_gap("https://api.example.com/v1/*", std::nullopt);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->host, "api.example.com");
  EXPECT_FALSE(state->block_rule_tunnel_gap("*", std::nullopt));
}

}  // namespace
}  // namespace corvane::state
