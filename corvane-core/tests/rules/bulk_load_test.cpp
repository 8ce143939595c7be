// Store operations across tools, scratch engines and bulk loading.
#include <gtest/gtest.h>

#include <stdexcept>

#include "rule_fixtures.h"
#include "rules/engine.h"
#include "rules/map_local.h"

namespace corvane::rules {
namespace {

using namespace corvane::rules::testing;
using models::RuleKind;

// Accepts the snapshot of any tool, because only the id in the common part is read. The order is
// kept, so comparing the result checks the ranking as well as the membership.
std::vector<std::string> ids(const auto& snapshot) {
  std::vector<std::string> out;
  for (const auto& e : *snapshot) out.push_back(e->rule.common.id);
  return out;
}

TEST(BulkLoad, DefersEverySnapshotUntilTheStepEnds) {
  auto engine = RuleEngine::create();
  ASSERT_TRUE(engine->add(block("old", "*")));
  ASSERT_TRUE(engine->add(throttle("t", "*", 1, 2)));
  // Holding this pointer keeps the old list alive for comparison inside the load.
  const auto before = engine->snapshot<models::BlockRule>();
  // The step's own return value has to come back through bulk_load, hence the 7.
  const int result = engine->bulk_load([&] {
    EXPECT_TRUE(engine->is_bulk_loading());
    // These changes report success although no snapshot shows them yet: the store is updated at
    // once and only publishing waits. The rules go in as b2 with priority 1, then b1 with priority
    // 2, so the final order b1, b2 proves a sorted rebuild and not mere appending.
    EXPECT_TRUE(engine->add(block("b2", "*", 1)));
    EXPECT_TRUE(engine->add(block("b1", "*", 2)));
    EXPECT_TRUE(engine->remove<models::BlockRule>("old"));
    EXPECT_TRUE(engine->remove<models::ThrottleRule>("t"));
    EXPECT_EQ(engine->snapshot<models::BlockRule>(), before);  // the very same list
    // "t" has already been removed from the store, but readers go on seeing it until the step
    // returns.
    EXPECT_EQ(ids(engine->snapshot<models::ThrottleRule>()), std::vector<std::string>{"t"});
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_FALSE(engine->is_bulk_loading());
  EXPECT_EQ(ids(engine->snapshot<models::BlockRule>()), (std::vector<std::string>{"b1", "b2"}));
  // The rebuild at the end covers each tool that changed, not just the block list.
  EXPECT_TRUE(engine->snapshot<models::ThrottleRule>()->empty());
}

// Map-local rules live in their own manager, which clear_all empties immediately. The other tools
// keep their published lists until the load ends, so in the middle of a reload the two kinds
// differ.
TEST(BulkLoad, WorkspaceReloadEmptiesMapLocalAtOnceButKeepsSnapshotsUntilTheEnd) {
  auto engine = RuleEngine::create();
  (void)engine->add(map_local("m", "*"));
  ASSERT_TRUE(engine->add(breakpoint("bp", "*", true, false)));
  engine->bulk_load([&] {
    engine->clear_all();
    EXPECT_EQ(engine->map_local_manager()->rule_count(), 0U);
    EXPECT_EQ(ids(engine->snapshot<models::BreakpointRule>()), std::vector<std::string>{"bp"});
    // A refused rule is skipped and the load goes on.
    EXPECT_FALSE(engine->add(block("bad", "***")));
    EXPECT_TRUE(engine->add(block("good", "*")));
    (void)engine->add(map_local("dup", "http://a/*"));
    // The same id arrives twice in one load. The second rule must replace the first in the store,
    // in the manager's ids and in matching, which is why the checks below try both hosts.
    auto later = map_local("dup", "http://b/*");
    (void)engine->add(later);
  });
  // "bp" was cleared and not added again, so the final rebuild has to publish an empty list for a
  // tool the load itself gave no rules.
  EXPECT_TRUE(engine->snapshot<models::BreakpointRule>()->empty());
  EXPECT_EQ(ids(engine->snapshot<models::BlockRule>()), std::vector<std::string>{"good"});
  EXPECT_FALSE(engine->get<models::BlockRule>("bad"));
  EXPECT_EQ(engine->get<models::MapLocalRule>("dup")->common.url_pattern, "http://b/*");
  EXPECT_EQ(engine->map_local_manager()->rule_ids(), std::vector<std::string>{"dup"});
  EXPECT_TRUE(engine->has_map_local_match("http://b/x", "GET"));
  EXPECT_FALSE(engine->has_map_local_match("http://a/x", "GET"));
}

TEST(BulkLoad, RebuildsAfterAnErrorResultAndResetsTheFlagOnAnException) {
  auto engine = RuleEngine::create();
  // The return type is spelled out because the body returns only std::unexpected, which would
  // otherwise be deduced as the result type.
  const auto failed = engine->bulk_load([&]() -> std::expected<void, std::string> {
    EXPECT_TRUE(engine->add(block("kept", "*")));
    return std::unexpected(std::string("batch failed"));
  });
  EXPECT_EQ(failed.error(), "batch failed");
  // To bulk_load an error value is an ordinary return: the rebuild runs, and rules added before
  // the error are kept, not rolled back.
  EXPECT_EQ(ids(engine->snapshot<models::BlockRule>()), std::vector<std::string>{"kept"});

  // An exception takes the other path. It passes through to the caller and the loading flag is
  // reset, but no rebuild runs, so "late" is stored while the snapshot still lists only "kept".
  EXPECT_THROW(engine->bulk_load([&] {
    EXPECT_TRUE(engine->add(block("late", "*", 9)));
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_FALSE(engine->is_bulk_loading());
  EXPECT_EQ(ids(engine->snapshot<models::BlockRule>()), std::vector<std::string>{"kept"});
  // The next change publishes everything stored.
  EXPECT_TRUE(engine->remove<models::BlockRule>("kept"));
  // Removing "kept" rebuilds the list from the whole store, which brings in "late" from the load
  // that threw.
  EXPECT_EQ(ids(engine->snapshot<models::BlockRule>()), std::vector<std::string>{"late"});
}

// A detached engine is a staging area: rules are checked, stored and indexed by external key, but
// nothing reaches a snapshot or the map-local manager.
TEST(ScratchEngine, StoresAndIndexesButNeverActivates) {
  auto live = RuleEngine::create();
  // The scratch engine shares the live engine's script runner instead of creating its own, as the
  // next check shows.
  auto scratch = RuleEngine::detached(live->script_runner());
  EXPECT_EQ(scratch->script_runner(), live->script_runner());
  EXPECT_FALSE(scratch->map_local_manager()->live());
  scratch->bulk_load([&] {
    auto rule = block("b", "*");
    rule.common.external_key = "ext-b";
    EXPECT_TRUE(scratch->add(rule));
    EXPECT_TRUE(scratch->add(map_local("m", "*")));
    EXPECT_TRUE(scratch->add(script_rule("s", "*", "fn on_request(r) { r }")));
  });
  EXPECT_TRUE(scratch->get<models::BlockRule>("b"));
  EXPECT_EQ(scratch->find_by_external_key("ext-b")->kind, RuleKind::BlockList);
  // The load has already ended here, so the empty lists come from the engine being detached and
  // not from a deferred rebuild.
  EXPECT_TRUE(scratch->snapshot<models::BlockRule>()->empty());
  EXPECT_TRUE(scratch->snapshot<models::ScriptRule>()->empty());
  EXPECT_EQ(scratch->map_local_manager()->rule_count(), 0U);
  // Staging leaves the live engine alone.
  EXPECT_FALSE(live->get<models::BlockRule>("b"));
}

// One bad rule must not stop the rest of a workspace from being staged. Each tool gets a refused
// rule ahead of a good one, so the good one is stored only if the loop goes on.
TEST(StageRules, SkipsRefusedRulesAndGoesOn) {
  auto live = RuleEngine::create();
  auto scratch = RuleEngine::detached(live->script_runner());
  std::vector<std::string> warnings;
  StagedRules rules;
  rules.block_list = {block("bad", "***"), block("ok", "*")};
  rules.scripting = {script_rule("broken", "*", "fn on_request("),
                     script_rule("fine", "*", "fn on_request(r) { r }")};
  rules.map_local = {map_local("m", "*")};
  // The rules are moved in and cannot be used afterwards. Refusals are reported only through the
  // callback, one line per rule.
  stage_rules(*scratch, "ws-2", std::move(rules), [&](const std::string& line) { warnings.push_back(line); });
  ASSERT_EQ(warnings.size(), 2U);
  // Searching backwards from position 0 can match only at position 0, so a result of 0 means the
  // line starts with this text. The detail after it is left open.
  EXPECT_EQ(warnings[0].rfind(
                "Skipping unloadable rule 'bad' while staging Workspace ws-2: Invalid glob pattern", 0),
            0U);
  EXPECT_EQ(warnings[1].rfind(
                "Skipping unloadable rule 'broken' while staging Workspace ws-2: Failed to compile", 0),
            0U);
  EXPECT_TRUE(scratch->get<models::BlockRule>("ok"));
  EXPECT_TRUE(scratch->get<models::ScriptRule>("fine"));
  EXPECT_TRUE(scratch->get<models::MapLocalRule>("m"));
}

// Nothing stops rules of different tools from sharing an external key, and the two lookups then
// disagree: the index holds one entry per key and ends with the script, while the search returns
// the map-local rule. The block rule appears in neither answer.
TEST(ExternalKeys, IndexTakesTheLaterToolAndSearchTheEarlier) {
  auto engine = RuleEngine::create();
  auto m = map_local("m", "*");
  m.common.external_key = "shared";
  auto b = block("b", "*");
  b.common.external_key = "shared";
  auto s = script_rule("s", "*", "fn on_request(r) { r }");
  s.common.external_key = "shared";
  (void)engine->add(m);
  ASSERT_TRUE(engine->add(b));
  ASSERT_TRUE(engine->add(s));
  const auto index = engine->external_key_index();
  EXPECT_EQ(index.at("shared"), std::pair(RuleKind::Scripting, std::string("s")));
  const auto found = engine->find_by_external_key("shared");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, RuleKind::MapLocal);
  EXPECT_EQ(found->rule_id, "m");
  EXPECT_EQ(found->name, "rule m");
  // External keys are compared with their letter case.
  EXPECT_FALSE(engine->find_by_external_key("SHARED"));
}

// A rule is active only if its tool is switched on and its id is listed. "m" is listed but its
// tool is off; "t" meets both conditions.
TEST(ActiveRules, SwitchOffEmptiesTheToolAndClearAllKeepsTheRestriction) {
  auto engine = RuleEngine::create();
  (void)engine->add(map_local("m", "*"));
  ASSERT_TRUE(engine->add(throttle("t", "*", 1, 1)));
  models::ScenarioRuleRefs refs{{.map_local = {"m"}, .network_conditioning = {"t"}}};
  engine->set_active_rule_refs(refs, {{.map_local = false, .network_conditioning = true}});
  EXPECT_EQ(engine->map_local_manager()->rule_count(), 0U);
  EXPECT_EQ(ids(engine->snapshot<models::ThrottleRule>()), std::vector<std::string>{"t"});

  engine->clear_all();
  EXPECT_TRUE(engine->snapshot<models::ThrottleRule>()->empty());
  // Clearing removes the rules but not the list of active ids, so rules added afterwards are still
  // filtered by it.
  EXPECT_TRUE(engine->active_rule_ids()->restricted);
  ASSERT_TRUE(engine->add(throttle("t", "*", 1, 1)));
  // "new" is stored successfully yet stays out of the snapshot, because only "t" is among the ids
  // that outlived the clearing.
  ASSERT_TRUE(engine->add(throttle("new", "*", 1, 1)));
  EXPECT_EQ(ids(engine->snapshot<models::ThrottleRule>()), std::vector<std::string>{"t"});
}

}  // namespace
}  // namespace corvane::rules
