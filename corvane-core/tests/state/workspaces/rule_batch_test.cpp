// Rule batches are all or nothing: a failing item undoes the earlier ones, pruned rules come back
// with a zero count, and a batch with nothing to change leaves the engine untouched.
#include "state/workspaces/rule_batch.h"

#include <gtest/gtest.h>

#include "rules/engine.h"
#include "rules/rule_fixtures.h"

namespace corvane::state::rule_batch {
namespace {

using rules::testing::block;
using rules::testing::throttle;

class RuleBatchTest : public ::testing::Test {
 protected:
  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
  // The fixture helper gives the block rule the name "rule kept", which a later test looks for.
  RuleBatchTest() {
    EXPECT_TRUE(engine->add(block("kept", "http://kept/*")));
    EXPECT_TRUE(engine->add(throttle("slow", "http://slow/*", 10, 20)));
  }
  // What the proxy path is served: the block and throttle snapshots' ids, in match order.
  std::vector<std::string> served() const {
    std::vector<std::string> out;
    for (const auto& e : *engine->snapshot<models::BlockRule>()) out.push_back("block:" + e->rule.common.id);
    for (const auto& e : *engine->snapshot<models::ThrottleRule>())
      out.push_back("throttle:" + e->rule.common.id);
    return out;
  }
  static ResolvedRule item(BatchRuleSpec rule, Disposition disposition) {
    return ResolvedRule{std::move(rule), disposition, std::nullopt};
  }

  std::shared_ptr<rules::RuleEngine> engine = rules::RuleEngine::create();
  rules::ClientContext anyone;
};

TEST_F(RuleBatchTest, AThirdCreateWithABadPatternUndoesTheFirstTwo) {
  const auto before = served();
  ASSERT_EQ(before, (std::vector<std::string>{"block:kept", "throttle:slow"}));
  // The two valid rules have to be taken out again when the third pattern is refused. They are of
  // different kinds, so the undo has to reach both the block and the throttle snapshot.
  const auto result = commit_batch(*engine,
                                   {item(block("one", "http://one/*"), Disposition::Create),
                                    item(throttle("two", "http://two/*", 1, 1), Disposition::Create),
                                    item(block("three", "http://three/***"), Disposition::Create)},
                                   {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string(rules::RuleEngine::validate_url_pattern("http://three/***").error()));
  EXPECT_TRUE(result.error().starts_with("Invalid glob pattern 'http://three/***': ")) << result.error();
  EXPECT_EQ(served(), before);
  EXPECT_EQ(engine->list<models::BlockRule>().size(), 1U);
  EXPECT_EQ(engine->list<models::ThrottleRule>().size(), 1U);
}

TEST_F(RuleBatchTest, AnUpdateWhoseRuleVanishedEndsTheBatchAndUndoesTheEarlierItems) {
  auto renamed = block("kept", "http://kept/*");
  renamed.common.name = "renamed";
  // The update of "kept" is sound and renames it; "gone" is not in the engine, so its update fails
  // and the rename must be undone.
  const auto result = commit_batch(
      *engine,
      {item(renamed, Disposition::Update), item(block("gone", "http://gone/*"), Disposition::Update)}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Rule 'gone' disappeared while the batch was committing");
  EXPECT_EQ(engine->get<models::BlockRule>("kept")->common.name, "rule kept");
}

TEST_F(RuleBatchTest, NothingToChangeLeavesTheEngineUntouched) {
  // Holding the old snapshot keeps its address in use, so the comparison below can only succeed if
  // the engine still serves the very same object.
  const auto snapshot = engine->snapshot<models::BlockRule>();
  // The prune has no rule, only a key nobody holds. That is not an error: its outcome carries the
  // key, no rule and false for pruned.
  const auto result = commit_batch(*engine, {item(block("kept", "http://kept/*"), Disposition::Unchanged)},
                                   {ResolvedPrune{std::nullopt, "no-such-key", std::nullopt}});
  ASSERT_TRUE(result);
  EXPECT_EQ(engine->snapshot<models::BlockRule>(), snapshot);  // not even rebuilt
  EXPECT_TRUE(result->undo.empty());
  ASSERT_EQ(result->outcomes.size(), 1U);
  EXPECT_TRUE(result->outcomes[0].unchanged);
  EXPECT_EQ(result->prune_outcomes,
            (std::vector<RuleBatchPruneOutcome>{{"no-such-key", std::nullopt, std::nullopt, false}}));
}

TEST_F(RuleBatchTest, ARollBackRestoresAPrunedRuleWithItsCountAtZero) {
  // The check counts as a hit, so the rule has a count of 1 to lose before it is pruned.
  ASSERT_TRUE(engine->should_block("http://kept/x", "GET", anyone));
  ASSERT_EQ(engine->hit_stats(models::RuleKind::BlockList).at("kept").hits, 1U);
  const auto stored = *engine->get<models::BlockRule>("kept");
  auto created = block("new", "http://new/*");
  created.common.external_key = "k-new";
  // Creates and prunes are separate lists of one call; one of each leaves "block:new" as the only
  // block rule.
  auto committed = commit_batch(*engine, {item(created, Disposition::Create)},
                                {ResolvedPrune{BatchRuleSpec(stored), "k-kept", std::nullopt}});
  ASSERT_TRUE(committed);
  EXPECT_EQ(served(), (std::vector<std::string>{"block:new", "throttle:slow"}));
  EXPECT_EQ(committed->outcomes,
            (std::vector<RuleBatchOutcome>{{"new", "k-new", models::RuleKind::BlockList, true, false}}));
  const auto totals = RuleBatchResult::from(*committed);
  EXPECT_EQ(std::tie(totals.created, totals.updated, totals.unchanged, totals.pruned),
            std::make_tuple(std::size_t{1}, std::size_t{0}, std::size_t{0}, std::size_t{1}));

  // The undo list reverses both halves: the created rule goes and the pruned one returns, equal to
  // the copy taken before. The count is not restored with it and starts at 0, not at the 1
  // recorded earlier.
  roll_back_batch(*engine, committed->undo);
  EXPECT_EQ(served(), (std::vector<std::string>{"block:kept", "throttle:slow"}));
  EXPECT_EQ(*engine->get<models::BlockRule>("kept"), stored);
  EXPECT_EQ(engine->hit_stats(models::RuleKind::BlockList).at("kept").hits, 0U);
}

}  // namespace
}  // namespace corvane::state::rule_batch
