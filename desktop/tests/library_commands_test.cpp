// The saved-filter, rule, workspace and scenario command bodies over a real state whose saves land
// before each call returns: the answers, the events, and what the files hold afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "command_fixture.h"
#include "commands/rules.h"
#include "commands/saved_filters.h"
#include "commands/scenarios.h"
#include "commands/workspaces.h"
#include "rules/engine.h"
#include "state/hosts/ssl_hosts.h"
#include "state/workspaces/managed_payloads.h"
#include "storage/persistence/faulty_file_ops.h"
#include "support/files.h"

namespace corvane::commands {
namespace {

namespace fs = std::filesystem;
using corvane::testing::file_text;
using corvane::testing::put_file;
using filter::types::QueryRuleGroup;
using models::RuleKind;
using testing::read_as;

// State, home folder and event sink come from the base fixture, and the helpers below build just
// enough of a rule for a command to accept. Tests call a command, then look at its answer, at the
// events counted since the last forget_events, and at the files on disk. Events pile up until
// forgotten, so a test that counts them clears them first.
class LibraryCommandsTest : public testing::CommandFixture {
 protected:
  // Saves run inside the call. The tests read rule files and break the saved-filter file straight
  // after a command, which would race with a deferred save.
  LibraryCommandsTest() : CommandFixture(/*inline_saves=*/true) {}

  std::string active() const { return state_->active_workspace_id(); }
  fs::path rule_file(const std::string& workspace, std::string_view name) const {
    return state_->workspace_rule_file(workspace, name);
  }
  // Dereferences the answer without looking at it, so the workspace has to exist. It need not be
  // the active one.
  std::string active_scenario(const std::string& workspace) const {
    return scenarios::get_scenarios(state_, workspace)->active_scenario_id;
  }
  // The id doubles as the name, and everything not set here keeps its default. Tests add only the
  // field they are about.
  template <class Rule>
  static Rule rule(const std::string& id, const std::string& pattern = "*://api.test/*") {
    Rule r;
    r.common.id = id;
    r.common.name = id;
    r.common.url_pattern = pattern;
    return r;
  }
  // An inline rule carries its body itself, so it needs no file on disk to be accepted.
  static models::MapLocalRule inline_rule(const std::string& id) {
    auto r = rule<models::MapLocalRule>(id);
    r.source_type = models::MapLocalSourceType::Inline;
    r.body = "{}";
    return r;
  }
};

models::RuleAssignmentTarget scenario_target(std::string id) {
  return models::RuleAssignmentTarget{models::RuleAssignmentTarget::Scenario{std::move(id)}};
}

// The rule sits one group down: outer group g holds group n, which holds rule r. The refused
// filter in the first test has the same shape with an empty inner group, so the two differ only in
// whether a rule exists at the bottom.
QueryRuleGroup one_rule() {
  return read_as<QueryRuleGroup>(
      R"({"id":"g","combinator":"and","rules":[{"id":"n","combinator":"or","rules":[)"
      R"({"id":"r","field":"host","operator":"equals","value":"api.test"}]}]})");
}

// Works through one growing list: each accepted name stays behind and can clash with later ones,
// so the order of the cases matters.
TEST_F(LibraryCommandsTest, SavedFilterNamesAreTrimmedBoundedAndUnique) {
  using saved_filters::create_saved_filter;
  const auto query = one_rule();
  auto errors = create_saved_filter(state_, "  Errors  ", query);
  ASSERT_TRUE(errors) << errors.error();
  EXPECT_EQ(errors->name, "Errors");
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // One hundred two-byte UTF-8 characters, 200 bytes in all. It is accepted, which shows that the
  // limit of 100 counts characters and not bytes.
  const std::string accented = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
    return s;
  }();
  // The last case relies on "Errors" having been created above. It differs only in case and still
  // clashes, so names are compared without regard to case.
  const std::vector<Case> cases = {
      {"   ", "Saved filter name cannot be empty"},
      {std::string(101, 'n'), "Saved filter name cannot exceed 100 characters"},
      {std::string(100, 'n'), ""},
      {accented, ""},
      {"errors", "A saved filter with this name already exists"},
  };
  for (const auto& c : cases) {
    auto made = create_saved_filter(state_, c.name, query);
    // Success maps to an empty string, which lets one comparison cover both accepted and refused
    // names.
    EXPECT_EQ(made ? "" : made.error(), c.error) << c.name;
  }
  EXPECT_EQ(create_saved_filter(state_, "No rule",
                                read_as<QueryRuleGroup>(R"({"id":"g","combinator":"and","rules":[)"
                                                        R"({"id":"e","combinator":"or","rules":[]}]})"))
                .error(),
            "A saved filter must contain at least one rule");
  // Its own name in another case is no clash; a duplicate may not take the source's name.
  EXPECT_EQ(saved_filters::update_saved_filter(state_, errors->id, "ERRORS", query)->name, "ERRORS");
  // Both the id and the name are bad here, and the answer is about the name: an update checks the
  // name before it looks for the filter.
  EXPECT_EQ(saved_filters::update_saved_filter(state_, "no-such-id", " ", query).error(),
            "Saved filter name cannot be empty");
  EXPECT_EQ(saved_filters::clone_saved_filter(state_, "no-such-id", "").error(), "Saved filter not found");
  EXPECT_EQ(saved_filters::clone_saved_filter(state_, errors->id, "errors").error(),
            "A saved filter with this name already exists");
  // Three creations went through: "Errors" (now "ERRORS"), the 100 n's and the accented name.
  // Refused creations and clones added nothing.
  EXPECT_EQ(saved_filters::get_saved_filters(state_).size(), 3u);
}

TEST_F(LibraryCommandsTest, SavedFiltersKeepTheirListWhenTheFileCannotBeWritten) {
  auto kept = saved_filters::create_saved_filter(state_, "Kept", one_rule());
  ASSERT_TRUE(kept);
  forget_events();
  // Removing is a success either way. The value tells whether something was there, and only the
  // removal that changed the list sends an event, hence one event for two calls.
  EXPECT_EQ(saved_filters::remove_saved_filter(state_, kept->id), true);
  EXPECT_EQ(saved_filters::remove_saved_filter(state_, kept->id), false);
  EXPECT_EQ(count_of("saved-filters:updated"), 1u);

  ASSERT_TRUE(saved_filters::create_saved_filter(state_, "Kept", one_rule()));
  // A copy of the whole list, taken while the file is still good, to compare with after the
  // refused saves.
  const auto before = saved_filters::get_saved_filters(state_);
  // A folder in the file's place refuses the rename over it.
  const auto file = home_.data_dir() / "saved_filters.json";
  fs::remove(file);
  put_file(file / "occupied", "x");
  forget_events();
  auto refused = saved_filters::create_saved_filter(state_, "Lost", one_rule());
  EXPECT_FALSE(refused);
  EXPECT_FALSE(saved_filters::remove_saved_filter(state_, before.at(0).id));
  // Comparing the whole list catches both ways of going wrong: "Lost" staying in memory after its
  // save failed, or "Kept" vanishing although its removal was refused.
  EXPECT_EQ(saved_filters::get_saved_filters(state_), before);
  EXPECT_EQ(count_of("saved-filters:updated"), 0u);
}

// An add has two parts, storing the rule and assigning it. If the second fails, the first must be
// undone everywhere: in the listing, in the rule engine and in the file.
TEST_F(LibraryCommandsTest, AnAddWhoseAssignmentFailsLeavesNoTrace) {
  const auto nowhere = scenario_target("no-such-scenario");
  EXPECT_EQ(rules::add_rule(state_, rule<models::BlockRule>("b1"), nowhere).error(), "Scenario not found");
  EXPECT_TRUE(rules::get_rules<models::BlockRule>(state_).empty());
  EXPECT_FALSE(state_->rule_engine()->get<models::BlockRule>("b1"));
  EXPECT_EQ(file_text(rule_file(active(), "block_rules.json")).find("b1"), std::string::npos);

  // Absent and null targets alike join the active scenario; the rule library keeps a rule unlisted.
  ASSERT_TRUE(rules::add_rule(state_, inline_rule("m1"), std::nullopt));
  ASSERT_EQ(rules::get_rules<models::MapLocalRule>(state_).size(), 1u);
  const models::RuleAssignmentTarget library{models::RuleAssignmentTarget::RuleLibrary{}};
  // The listing shows what the active scenario reaches, not all that is stored. A library rule is
  // therefore absent from get_rules while its id is in the workspace's file.
  ASSERT_TRUE(rules::add_rule(state_, rule<models::BlockRule>("b2"), library));
  EXPECT_TRUE(rules::get_rules<models::BlockRule>(state_).empty());
  EXPECT_NE(file_text(rule_file(active(), "block_rules.json")).find("b2"), std::string::npos);

  forget_events();
  // An unknown id is answered with false rather than an error, and nothing at all is announced.
  EXPECT_FALSE(rules::remove_rule<models::BlockRule>(state_, "no-such-rule").value());
  EXPECT_TRUE(sink_->emitted().empty());
  EXPECT_TRUE(rules::remove_rule<models::MapLocalRule>(state_, "m1").value());
  EXPECT_TRUE(rules::get_rules<models::MapLocalRule>(state_).empty());
}

// An update replaces what the rule does but not the data managed through other commands. Priority,
// external key and tags survive whatever the incoming record says about them.
TEST_F(LibraryCommandsTest, AnUpdateKeepsPriorityExternalKeyAndTags) {
  auto stored = rule<models::ThrottleRule>("t1");
  stored.common.priority = 5;
  stored.common.external_key = "slow-api";
  stored.common.tags = {{"team", "web"}};
  ASSERT_TRUE(rules::add_rule(state_, stored, std::nullopt));
  auto incoming = rule<models::ThrottleRule>("t1", "*://other.test/*");
  // A priority that differs from the stored 5 shows that the incoming value is ignored, not merely
  // that an empty one is skipped. Key and tags are left unset to cover that other case.
  incoming.common.priority = 9;
  incoming.response_delay_ms = 250;
  EXPECT_EQ(rules::update_rule(state_, incoming), true);
  const auto now = rules::get_rules<models::ThrottleRule>(state_).at(0);
  EXPECT_EQ(now.common.url_pattern, "*://other.test/*");
  EXPECT_EQ(now.response_delay_ms, 250u);
  EXPECT_EQ(now.common.priority, 5);
  EXPECT_EQ(now.common.external_key, "slow-api");
  EXPECT_EQ(now.common.tags, (std::map<std::string, std::string>{{"team", "web"}}));
  // Updating an id that is not stored gives false, not an error, and does not add the rule.
  EXPECT_EQ(rules::update_rule(state_, rule<models::BreakpointRule>("unknown")), false);
  // One millisecond over the limit of 300000. The rest of the record was accepted just before, so
  // the delay alone causes the refusal.
  incoming.response_delay_ms = 300'001;
  EXPECT_EQ(rules::update_rule(state_, incoming).error(),
            "Throttle delay must not exceed 300000 ms (5 minutes).");
}

// The list, add, update, remove and switch commands of each of the five tools.
template <class Rule>
class RuleCommandsTest : public LibraryCommandsTest {
 protected:
  // Adds what a bare rule of some kinds lacks: a body for Map Local, and a script with a phase to
  // run in for scripting. The branches are chosen at compile time, so each field has to exist only
  // in its own rule type.
  static Rule valid(const std::string& id, const std::string& pattern = "*://api.test/*") {
    auto r = rule<Rule>(id, pattern);
    if constexpr (std::is_same_v<Rule, models::MapLocalRule>) {
      r.source_type = models::MapLocalSourceType::Inline;
      r.body = "{}";
    } else if constexpr (std::is_same_v<Rule, models::ScriptRule>) {
      r.script = "fn on_request(r) { r }";
      r.run_on_request = true;
    }
    return r;
  }
  // Reads the file from disk on each call, in whichever workspace is active at that moment. The
  // kind's traits supply the file name.
  std::string file() const { return file_text(rule_file(active(), models::RuleKindTraits<Rule>::kFile)); }
  // Joins id and pattern into one string per rule, so a single comparison checks which rules are
  // listed, in what order, and whether an update took effect.
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& r : rules::get_rules<Rule>(state_))
      out.push_back(r.common.id + " " + r.common.url_pattern);
    return out;
  }
};

using RuleRecords = ::testing::Types<models::MapLocalRule, models::BreakpointRule, models::BlockRule,
                                     models::ThrottleRule, models::ScriptRule>;
// Instantiates the suite once for each of the five rule records. A new rule kind gets these checks
// by joining the list, plus a branch in valid if a bare rule is not enough for it.
TYPED_TEST_SUITE(RuleCommandsTest, RuleRecords);

// The event count is never reset after the start, so it rises 1, 2, 3 with the add, the update and
// the removal. The update of "ghost" and the second removal change nothing and must not raise it.
// Members are reached through this-> because the base class depends on the type parameter.
TYPED_TEST(RuleCommandsTest, EachToolsCommandsReachTheActiveScenarioItsFileAndItsEvent) {
  const std::string event(models::RuleKindTraits<TypeParam>::kEvent);
  const auto& state = this->state_;
  this->forget_events();
  ASSERT_TRUE(rules::add_rule(state, this->valid("r1"), std::nullopt));
  EXPECT_EQ(this->listed(), std::vector<std::string>{"r1 *://api.test/*"});
  EXPECT_NE(this->file().find("\"r1\""), std::string::npos);
  EXPECT_EQ(this->count_of(event), 1u);

  EXPECT_EQ(rules::update_rule(state, this->valid("r1", "*://other.test/*")), true);
  EXPECT_EQ(rules::update_rule(state, this->valid("ghost")), false);
  EXPECT_EQ(this->listed(), std::vector<std::string>{"r1 *://other.test/*"});
  EXPECT_NE(this->file().find("other.test"), std::string::npos);
  EXPECT_EQ(this->count_of(event), 2u);

  EXPECT_EQ(rules::remove_rule<TypeParam>(state, "r1"), true);
  EXPECT_EQ(rules::remove_rule<TypeParam>(state, "r1"), false);
  EXPECT_TRUE(this->listed().empty());
  EXPECT_EQ(this->file().find("\"r1\""), std::string::npos);
  EXPECT_EQ(this->count_of(event), 3u);

  // Three steps cover both directions whatever the switch was at first: the second always turns it
  // on from off, the third off from on.
  for (const bool on : {false, true, false}) {
    rules::set_tool_enabled<TypeParam>(state, on);
    EXPECT_EQ(rules::get_tools_enabled(state).template get<TypeParam>(), on);
  }
}

TEST_F(LibraryCommandsTest, SwitchesChangeTheActiveScenarioAndAreAnnounced) {
  const auto before = rules::get_tools_enabled(state_);
  forget_events();
  rules::set_tool_enabled<models::ScriptRule>(state_, false);
  auto after = rules::get_tools_enabled(state_);
  EXPECT_FALSE(after.scripting);
  // Putting the old value back into the copy makes the comparison prove that the other switches
  // did not move.
  after.scripting = before.scripting;
  EXPECT_EQ(after, before);
  const auto announced = sink_->payloads_of("tools:enabled-updated");
  ASSERT_FALSE(announced.empty());
  // Looks at the last payload, since more than one announcement is allowed. What counts is that
  // listeners end up with the new state.
  EXPECT_EQ(nlohmann::json::parse(announced.back()).at("scriptingEnabled"), false);
  EXPECT_EQ(testing::json_of(rules::get_tools_enabled(state_)).size(), 5u);
}

// Covers two checks on a URL pattern: whether it is well formed, and whether a block rule with it
// would miss HTTPS traffic that is only seen as a tunnel.
TEST_F(LibraryCommandsTest, PatternChecks) {
  struct Case {
    std::string pattern;
    bool valid;
  };
  // White space is refused wherever it stands, not trimmed as it is in filter names. The other
  // refusals are an unclosed bracket and an overlong pattern: 13 characters of prefix plus 8192
  // make 8205.
  const std::vector<Case> cases = {
      {"", false},
      {"*://api.test/*", true},
      {" *://api.test/*", false},
      {"*://api.test/*\t", false},
      {"*://api.test/\xC2\xA0*", false},  // a no-break space
      {"*://api.test/[", false},
      {"*://api.test/" + std::string(8192, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::validate_rule_url_pattern(c.pattern), c.valid) << c.pattern;

  // Two separate reasons are reported together. The GET filter does not match the CONNECT that
  // opens a tunnel, and a pattern with a path does not match a tunnel that has none.
  auto gap = rules::check_block_rule_tunnel_gap(state_, "https://api.test:8443/*", std::string("GET"));
  ASSERT_TRUE(gap);
  EXPECT_EQ(testing::json_of(*gap),
            nlohmann::json::parse(R"({"host":"api.test","port":8443,)"
                                  R"("methodFiltered":true,"patternExcludesTunnel":true})"));
  EXPECT_FALSE(rules::check_block_rule_tunnel_gap(state_, "https://api.test*", std::string("connect")));
  EXPECT_TRUE(rules::check_block_rule_tunnel_gap(state_, "https://api.test/*", std::string("connect")));
  // 99999 is above the highest port, 65535, and the gap is reported for the HTTPS default of 443.
  EXPECT_EQ(rules::check_block_rule_tunnel_gap(state_, "https://api.test:99999/*", std::nullopt)
                .value_or(models::BlockTunnelGap{})
                .port,
            443);
  models::SslHost intercepted;
  intercepted.host = "api.test";
  intercepted.enabled = true;
  // Once the host is intercepted its requests are visible, so the very call that reported a gap
  // above now reports none. This changes the state and therefore has to follow the checks that
  // expect a gap.
  ASSERT_TRUE(state_->ssl_hosts().add(intercepted));
  EXPECT_FALSE(rules::check_block_rule_tunnel_gap(state_, "https://api.test:8443/*", std::string("GET")));
  EXPECT_EQ(rules::e2e_get_blocked_request_rule().error(),
            "e2e_get_blocked_request_rule is only available in debug builds");
}

// The same commands are used first on the active workspace, then on an inactive one, where the
// changes must be kept without announcing anything about the active tools.
TEST_F(LibraryCommandsTest, AssignmentsPrioritiesAndAnnotationsInAnyWorkspace) {
  const auto home = active();
  ASSERT_TRUE(rules::add_rule(state_, rule<models::BlockRule>("b1"), std::nullopt));
  const models::RuleAssignmentTarget library{models::RuleAssignmentTarget::RuleLibrary{}};
  // The last argument says whether to assign or unassign. The library means having no assignment,
  // so assigning to it is refused.
  EXPECT_EQ(rules::set_rule_assignment(state_, home, RuleKind::BlockList, "b1", library, true).error(),
            "Rule Library rules are intentionally unassigned");
  // Unassigning takes b1 out of the scenario but leaves it stored, which is why the priority and
  // annotation calls below still find it.
  ASSERT_TRUE(rules::set_rule_assignment(state_, home, RuleKind::BlockList, "b1", library, false));
  EXPECT_TRUE(rules::get_rules<models::BlockRule>(state_).empty());
  EXPECT_EQ(rules::set_rule_assignment(state_, home, RuleKind::BlockList, "nope", library, false).error(),
            "Rule not found in Workspace Rule Library");

  ASSERT_TRUE(rules::set_rule_priority(state_, home, RuleKind::BlockList, "b1", 7));
  forget_events();
  // Setting the value already held succeeds but is no change, so no event follows.
  ASSERT_TRUE(rules::set_rule_priority(state_, home, RuleKind::BlockList, "b1", 7));
  EXPECT_EQ(count_of("tools:block-rules-updated"), 0u);
  // An absent priority clears the stored one rather than leaving it alone.
  ASSERT_TRUE(rules::set_rule_priority(state_, home, RuleKind::BlockList, "b1", std::nullopt));
  EXPECT_FALSE(state_->rule_engine()->get<models::BlockRule>("b1")->common.priority);

  using workspaces::set_rule_annotations;
  // Asks the engine afresh on each use, so every check sees the latest state. The listing would
  // not do, because b1 is unassigned by now and does not appear there.
  const auto annotations = [&] { return state_->rule_engine()->get<models::BlockRule>("b1")->common; };
  ASSERT_TRUE(
      set_rule_annotations(state_, home, RuleKind::BlockList, "b1", "key-1", workspaces::Tags{{"a", "1"}}));
  // Absent and empty mean different things: an absent key leaves "key-1" in place, while an empty
  // tag map wipes the tags.
  ASSERT_TRUE(
      set_rule_annotations(state_, home, RuleKind::BlockList, "b1", std::nullopt, workspaces::Tags{}));
  EXPECT_EQ(annotations().external_key, "key-1");
  EXPECT_TRUE(annotations().tags.empty());
  // A key of nothing but spaces removes the stored key. The absent tags stay as they are.
  ASSERT_TRUE(set_rule_annotations(state_, home, RuleKind::BlockList, "b1", "   ", std::nullopt));
  EXPECT_FALSE(annotations().external_key);
  EXPECT_EQ(set_rule_annotations(state_, home, RuleKind::BlockList, "b1", std::nullopt, std::nullopt).error(),
            "Provide externalKey, tags, or both");

  // Another workspace's registry is saved, and no tool of the active one is announced.
  auto other = workspaces::create_workspace(state_, "Other");
  ASSERT_TRUE(other);
  // Creating a workspace also makes it active, so the test has to switch back for "Other" to be
  // the inactive one.
  ASSERT_TRUE(workspaces::set_active_workspace(state_, home));
  nlohmann::json stored = {{"id", "ob"}, {"name", "ob"}, {"urlPattern", "*://o.test/*"}, {"enabled", true}};
  ASSERT_TRUE(workspaces::set_workspace_rule(state_, other->id, RuleKind::BlockList, stored, std::nullopt));
  forget_events();
  const models::RuleAssignmentTarget shared{models::RuleAssignmentTarget::Shared{}};
  // The scenario data did change and is announced once. The two tool events describe the active
  // workspace, which this call does not touch.
  ASSERT_TRUE(rules::set_rule_assignment(state_, other->id, RuleKind::BlockList, "ob", shared, true));
  EXPECT_EQ(count_of("scenarios:updated"), 1u);
  EXPECT_EQ(count_of("tools:block-rules-updated"), 0u);
  EXPECT_EQ(count_of("tools:enabled-updated"), 0u);
}

TEST_F(LibraryCommandsTest, WorkspacesAreCreatedSwitchedAndDeleted) {
  const auto first = workspaces::get_workspaces(state_);
  ASSERT_EQ(first.workspaces.size(), 1u);
  EXPECT_EQ(first.active_id, first.workspaces.at(0).id);
  EXPECT_EQ(workspaces::delete_workspace(state_, first.active_id).error(),
            "Cannot delete the last workspace");

  EXPECT_EQ(workspaces::create_workspace(state_, std::string(101, 'w')).error(),
            "Workspace name cannot exceed 100 characters");
  EXPECT_EQ(workspaces::create_workspace(state_, "  ").error(), "Workspace name cannot be empty");
  forget_events();
  auto team = workspaces::create_workspace(state_, "  Team  ");
  ASSERT_TRUE(team);
  EXPECT_EQ(team->name, "Team");
  // Creating switches to the new workspace, with no separate activation call.
  EXPECT_EQ(workspaces::get_workspaces(state_).active_id, team->id);
  EXPECT_GE(count_of("workspaces:updated"), 1u);
  EXPECT_TRUE(workspaces::create_workspace(state_, std::string(100, 'w')));

  forget_events();
  // The 100-character workspace made last is the active one here. Activating it again is a no-op
  // without events, whereas going to Team is a real switch with exactly one.
  ASSERT_TRUE(workspaces::set_active_workspace(state_, active()));
  EXPECT_TRUE(sink_->emitted().empty());
  ASSERT_TRUE(workspaces::set_active_workspace(state_, team->id));
  EXPECT_EQ(count_of("workspaces:updated"), 1u);
  EXPECT_EQ(workspaces::set_active_workspace(state_, "no-such-workspace").error(), "Workspace not found");

  EXPECT_EQ(
      workspaces::set_workspace_rule(state_, team->id, RuleKind::BlockList, {{"name", "x"}}, std::nullopt)
          .error(),
      "Rule payload is missing an id");
  // Removing a rule that is not there is no error, unlike naming a workspace that is not there.
  EXPECT_TRUE(workspaces::remove_workspace_rule(state_, team->id, RuleKind::BlockList, "no-such-rule"));
  EXPECT_EQ(workspaces::get_workspace_rules(state_, "no-such-workspace").error(), "Workspace not found");
  ASSERT_TRUE(workspaces::set_workspace_tool_enabled(state_, team->id, RuleKind::MapLocal, false));
  EXPECT_FALSE(workspaces::get_workspace_rules(state_, team->id)->tools_enabled.switches.map_local);

  // Deleting the active workspace hands the first remaining one the switch.
  ASSERT_TRUE(workspaces::delete_workspace(state_, team->id));
  // Two workspaces remain after Team is gone, the initial one and the 100-character one. The
  // switch goes to the earlier of them.
  EXPECT_EQ(workspaces::get_workspaces(state_).active_id, first.active_id);
}

TEST_F(LibraryCommandsTest, ScenarioChangesAreAnnouncedInOrder) {
  const auto home = active();
  const auto current = active_scenario(home);
  auto qa = scenarios::create_scenario(state_, home, {"QA", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(qa) << qa.error();
  // Unlike a new workspace, a new scenario does not become active. The later activation check
  // depends on that.
  EXPECT_EQ(active_scenario(home), current);
  EXPECT_EQ(
      scenarios::create_scenario(state_, home, {"qa", std::nullopt, std::nullopt, std::nullopt}).error(),
      "Scenario names must be unique within a Workspace");

  forget_events();
  // Editing the active scenario counts as a switch as well as an update. The same edit on QA,
  // which is not active, gives only the update.
  ASSERT_TRUE(scenarios::update_scenario(state_, home, current,
                                         {"Current", std::nullopt, std::nullopt, std::nullopt}));
  auto names = event_names();
  const auto switched = std::find(names.begin(), names.end(), "scenario:switched");
  ASSERT_NE(switched, names.end());
  // The search starts at the switch event, so it succeeds only if an update comes after it.
  EXPECT_NE(std::find(switched, names.end(), "scenarios:updated"), names.end());
  forget_events();
  ASSERT_TRUE(
      scenarios::update_scenario(state_, home, qa->id, {"QA 2", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(count_of("scenario:switched"), 0u);
  EXPECT_EQ(count_of("scenarios:updated"), 1u);

  // A preview gives its report and leaves the active scenario alone.
  EXPECT_TRUE(scenarios::preview_scenario_activation(state_, home, qa->id));
  EXPECT_EQ(active_scenario(home), current);
  forget_events();
  auto report = scenarios::activate_scenario(state_, home, qa->id);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->scenario_id, qa->id);
  EXPECT_EQ(active_scenario(home), qa->id);
  EXPECT_EQ(count_of("scenario:switched"), 1u);

  auto other = workspaces::create_workspace(state_, "Other");
  // Creating "Other" made it active. With home active again, a scenario of "Other" cannot be
  // activated until its workspace is.
  ASSERT_TRUE(workspaces::set_active_workspace(state_, home));
  const auto other_scenario = active_scenario(other->id);
  EXPECT_EQ(scenarios::activate_scenario(state_, other->id, other_scenario).error(),
            "Activate the Workspace before activating one of its Scenarios");
  EXPECT_EQ(scenarios::delete_scenario(state_, other->id, other_scenario).error(),
            "Cannot delete the last Scenario in a Workspace");
  EXPECT_EQ(scenarios::get_scenarios(state_, "no-such-workspace").error(), "Workspace not found");
}

TEST_F(LibraryCommandsTest, ScenarioSettingsAreNormalisedOrRefusedWhole) {
  const auto home = active();
  const auto id = active_scenario(home);
  models::ScenarioPassthrough allow;
  allow.allow_hosts = {"api.test"};
  ASSERT_TRUE(scenarios::set_scenario_passthrough(state_, home, id, allow)->passthrough);
  auto cleared = scenarios::set_scenario_passthrough(state_, home, id, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->passthrough);

  std::vector<std::string> hosts;
  // Builds h0.test to h64.test, 65 hosts and one too many. The list is refused whole, not cut to
  // 64, so the stored list stays empty. Dropping the last host makes exactly 64, which is
  // accepted.
  for (int i = 0; i < 65; ++i) hosts.push_back("h" + std::to_string(i) + ".test");
  EXPECT_FALSE(scenarios::set_scenario_ssl_prerequisites(state_, home, id, hosts));
  // Index 0 is the scenario under test, because the workspace still has only the one it started
  // with.
  EXPECT_TRUE(scenarios::get_scenarios(state_, home)->scenarios.at(0).ssl_prerequisites.empty());
  hosts.pop_back();
  EXPECT_EQ(scenarios::set_scenario_ssl_prerequisites(state_, home, id, hosts)->ssl_prerequisites.size(),
            64u);

  auto tagged = scenarios::set_scenario_tags(state_, home, id, {{"ticket", "T-1"}});
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->tags.at("ticket"), "T-1");
  EXPECT_TRUE(scenarios::set_scenario_tool_enabled(state_, home, id, RuleKind::MapLocal, false));
  // The scenario edited is the active one, so its switch shows in the active tools straight away.
  EXPECT_FALSE(rules::get_tools_enabled(state_).map_local);
  auto copy = scenarios::duplicate_scenario(state_, home, id, "Copy");
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->id, id);
}

TEST_F(LibraryCommandsTest, DuplicatingAMapLocalRuleCopiesItsPayload) {
  const auto home = active();
  // The source is an ordinary file of the user's, while the copy must land in the managed payload
  // folder under its own id. The two rules then share no file.
  const auto source = home_.home() / "mock.json";
  put_file(source, R"({"ok":true})");
  auto local = rule<models::MapLocalRule>("m1");
  local.local_path = source.string();
  local.common.external_key = "mock";
  ASSERT_TRUE(rules::add_rule(state_, local, std::nullopt));
  forget_events();
  // The command is asynchronous, and run drives it to its result before the checks go on.
  auto copy = run(workspaces::duplicate_workspace_map_local_rule(state_, home, "m1", std::nullopt));
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->common.name, "m1 (copy)");
  EXPECT_NE(copy->common.id, "m1");
  EXPECT_EQ(copy->common.created_at, copy->common.updated_at);
  // The path follows from the new rule's id and the source's extension, here json.
  EXPECT_EQ(fs::path(copy->local_path),
            state::map_local_payload_path(home_.data_dir(), copy->common.id, "json"));
  EXPECT_EQ(file_text(copy->local_path), R"({"ok":true})");
  EXPECT_EQ(count_of("workspace-rules:updated"), 1u);
  EXPECT_EQ(rules::get_rules<models::MapLocalRule>(state_).size(), 2u);

  EXPECT_EQ(
      run(workspaces::duplicate_workspace_map_local_rule(state_, "no-such-workspace", "m1", std::nullopt))
          .error(),
      "Workspace not found");
  // With the source gone, the next copy fails at the file step. The count stays at 2, so no rule
  // is left pointing at a payload that was never written.
  fs::remove(source);
  auto missing = run(workspaces::duplicate_workspace_map_local_rule(state_, home, "m1", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to copy Map Local file: ")) << missing.error();
  EXPECT_EQ(rules::get_rules<models::MapLocalRule>(state_).size(), 2u);
}

TEST_F(LibraryCommandsTest, ImportingAMapLocalRuleWritesItsPayloadOnlyWhenItIsKept) {
  const auto home = active();
  const auto mocks = state::managed_payload_folder(home_.data_dir());
  // Defaults to a valid file-backed rule and to no assignment target, so most calls vary only the
  // payload. The one case that needs a target calls the command directly.
  auto import =
      [&](std::string content, std::optional<std::string> base64, std::optional<std::string> extension,
          std::string_view rule_json = R"({"name":"Mock","urlPattern":"*://api.test/*","enabled":true})") {
        return run(workspaces::import_workspace_map_local_rule(
            state_, home, read_as<state::MapLocalRuleImport>(rule_json), std::move(content),
            std::move(base64), std::move(extension), std::nullopt));
      };
  auto payloads = [&] {
    // The folder may not exist before the first payload is written, and that counts as no
    // payloads.
    return fs::exists(mocks) ? state::testing::names_in(mocks) : std::vector<std::string>{};
  };

  auto made = import(R"({"a":1})", std::nullopt, std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(file_text(made->local_path), R"({"a":1})");
  EXPECT_EQ(fs::path(made->local_path).filename(), "map-local-" + made->common.id + ".json");
  // When base64 is given it is the payload and the text argument is unused. The extension's own
  // dot is dropped before one is added, so the name ends in ".PNG" and not "..PNG".
  auto binary = import("ignored", base::base64_encode(models::to_bytes("\x89PNG")), ".PNG");
  ASSERT_TRUE(binary) << binary.error();
  EXPECT_EQ(fs::path(binary->local_path).extension(), ".PNG");
  EXPECT_EQ(file_text(binary->local_path), "\x89PNG");
  EXPECT_EQ(payloads().size(), 2u);

  EXPECT_TRUE(import("x", "%%%", std::nullopt).error().starts_with("Invalid base64 Map Local payload: "));
  // "YWI" would decode to "ab" but lacks its closing "=", and unpadded input is refused just like
  // characters outside the alphabet.
  EXPECT_TRUE(import("x", "YWI", std::nullopt).error().starts_with("Invalid base64 Map Local payload: "));
  // 32 x 1024 x 1024 is 33554432 bytes, which is still allowed. One byte more is refused, and the
  // count of 3 below shows it wrote nothing.
  EXPECT_TRUE(import(std::string(33'554'432, 'p'), std::nullopt, "txt"));
  EXPECT_EQ(import(std::string(33'554'433, 'p'), std::nullopt, "txt").error(),
            "Map Local import payload exceeds the 32 MB limit");
  EXPECT_EQ(payloads().size(), 3u);

  // An inline rule has its body in the record, so the content handed in is not written and the
  // rule has no path. The payload count must still be 3 afterwards.
  auto inline_made = import(
      "not written", std::nullopt, std::nullopt,
      R"({"name":"Inline","urlPattern":"*://api.test/*","enabled":true,"sourceType":"inline","body":"{}"})");
  ASSERT_TRUE(inline_made) << inline_made.error();
  EXPECT_TRUE(inline_made->local_path.empty());
  // One rule is refused for its overlong key and the next for its unknown scenario. In both cases
  // the payload count must not grow, or files that no rule refers to would pile up.
  const std::string long_key(201, 'k');
  auto refused = import(
      "x", std::nullopt, std::nullopt,
      R"({"name":"Keyed","urlPattern":"*://api.test/*","enabled":true,"externalKey":")" + long_key + R"("})");
  EXPECT_FALSE(refused);
  EXPECT_EQ(payloads().size(), 3u) << "a refused import left its payload behind";
  auto wrong_place = run(workspaces::import_workspace_map_local_rule(
      state_, home,
      read_as<state::MapLocalRuleImport>(R"({"name":"M","urlPattern":"*://api.test/*","enabled":true})"), "x",
      std::nullopt, std::nullopt, scenario_target("no-such-scenario")));
  EXPECT_TRUE(wrong_place.error().starts_with("Scenario not found")) << wrong_place.error();
  EXPECT_EQ(payloads().size(), 3u);
  EXPECT_EQ(run(workspaces::import_workspace_map_local_rule(
                    state_, "no-such-workspace",
                    read_as<state::MapLocalRuleImport>(R"({"name":"M","urlPattern":"*","enabled":true})"),
                    "x", std::nullopt, std::nullopt, std::nullopt))
                .error(),
            "Workspace not found");
}

TEST_F(LibraryCommandsTest, AFailedPayloadWriteSaysWhyAndLeavesNothing) {
  const auto home = active();
  const auto mocks = state::managed_payload_folder(home_.data_dir());
  const auto rules_before = rules::get_rules<models::MapLocalRule>(state_).size();
  auto import = [&] {
    return run(workspaces::import_workspace_map_local_rule(
        state_, home,
        read_as<state::MapLocalRuleImport>(R"({"name":"Mock","urlPattern":"*://api.test/*","enabled":true})"),
        "payload", std::nullopt, std::nullopt, std::nullopt));
  };
  // Running out of space can show up on the write or only when the file is closed. Both must be
  // reported with the same message and cleaned up alike.
  for (const auto op : {storage::persistence::FileOp::Write, storage::persistence::FileOp::Close}) {
    // A new set of faults for each round starts the count again, so the first operation of that
    // kind fails each time. It is declared before the scope that installs it and so outlives it.
    storage::persistence::FaultyFileOps faulty;
    faulty.fail_nth(op, 1, ENOSPC);
    storage::persistence::ScopedFileOps scoped(faulty);
    auto failed = import();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to write Map Local file: No space left on device");
  }
  EXPECT_EQ(rules::get_rules<models::MapLocalRule>(state_).size(), rules_before);
  // The attempt may or may not have created the folder. Either is fine so long as no file is left
  // in it.
  EXPECT_TRUE(!fs::exists(mocks) || state::testing::names_in(mocks).empty());
}

// Characters other than letters and digits are dropped, not treated as separators, so "tar.gz"
// becomes "targz". Case is kept and the result is cut to 12 characters, as the 20 letters show. An
// absent extension gives "json", while one with nothing usable in it gives "bin".
TEST(PayloadExtension, KeepsLettersAndDigitsOnly) {
  EXPECT_EQ(workspaces::payload_extension(std::nullopt), "json");
  EXPECT_EQ(workspaces::payload_extension(".PNG"), "PNG");
  EXPECT_EQ(workspaces::payload_extension("tar.gz"), "targz");
  EXPECT_EQ(workspaces::payload_extension("..."), "bin");
  EXPECT_EQ(workspaces::payload_extension("-_-"), "bin");
  EXPECT_EQ(workspaces::payload_extension("abcdefghijklmnopqrst"), "abcdefghijkl");
  EXPECT_EQ(workspaces::e2e_switch_scenario_from_native_menu().error(),
            "E2E native Scenario switching is only available in debug builds");
}

}  // namespace
}  // namespace corvane::commands
