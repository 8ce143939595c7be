// The store operations the five tools share, run once per tool: add and replace, update of stored
// ids only, removal, refused patterns, and what the matcher of each tool holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>

#include "rule_fixtures.h"
#include "rules/engine.h"
#include "rules/map_local.h"

namespace corvane::rules {
namespace {

using namespace corvane::rules::testing;

// The ids the proxy path matches for the tool: the snapshot, or the map-local manager's rules.
template <class Rule>
std::vector<std::string> matched_ids(const RuleEngine& engine) {
  std::vector<std::string> out;
  if constexpr (std::is_same_v<Rule, models::MapLocalRule>) {
    out = engine.map_local_manager()->rule_ids();
  } else {
    for (const auto& e : *engine.snapshot<Rule>()) out.push_back(e->rule.common.id);
  }
  std::ranges::sort(out);
  return out;
}

template <class Rule>
std::vector<std::string> stored_ids(const RuleEngine& engine) {
  std::vector<std::string> out;
  for (const auto& r : engine.list<Rule>()) out.push_back(r.common.id);
  std::ranges::sort(out);
  return out;
}

template <class Rule>
class RuleStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<RuleEngine> engine = RuleEngine::create();
};

using RuleRecords = ::testing::Types<models::MapLocalRule, models::BreakpointRule, models::BlockRule,
                                     models::ThrottleRule, models::ScriptRule>;
TYPED_TEST_SUITE(RuleStoreTest, RuleRecords);

TYPED_TEST(RuleStoreTest, AddStoresAndASecondAddUnderTheIdReplaces) {
  RuleEngine& engine = *this->engine;
  ASSERT_TRUE(engine.add(any_rule<TypeParam>("a", "http://one/*")));
  ASSERT_TRUE(engine.add(any_rule<TypeParam>("b", "http://two/*")));
  EXPECT_EQ(engine.get<TypeParam>("a"), any_rule<TypeParam>("a", "http://one/*"));
  ASSERT_TRUE(engine.add(any_rule<TypeParam>("a", "http://three/*")));
  EXPECT_EQ(engine.get<TypeParam>("a")->common.url_pattern, "http://three/*");
  EXPECT_EQ(stored_ids<TypeParam>(engine), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(matched_ids<TypeParam>(engine), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(engine.rule_count(), 2U);
  EXPECT_FALSE(engine.get<TypeParam>("A"));
}

TYPED_TEST(RuleStoreTest, AnInvalidPatternIsRefusedByAddAndUpdateAndChangesNothing) {
  RuleEngine& engine = *this->engine;
  const std::string why =
      "Invalid glob pattern '[': Pattern syntax error near position 0: invalid range pattern";
  EXPECT_EQ(engine.add(any_rule<TypeParam>("bad", "[")).error(), why);
  EXPECT_FALSE(engine.get<TypeParam>("bad"));
  ASSERT_TRUE(engine.add(any_rule<TypeParam>("a", "*")));
  EXPECT_EQ(engine.update(any_rule<TypeParam>("a", "[")).error(), why);
  EXPECT_EQ(engine.get<TypeParam>("a")->common.url_pattern, "*");
  EXPECT_EQ(matched_ids<TypeParam>(engine), std::vector<std::string>{"a"});
}

TYPED_TEST(RuleStoreTest, UpdateChangesOnlyAStoredRule) {
  RuleEngine& engine = *this->engine;
  EXPECT_EQ(engine.update(any_rule<TypeParam>("ghost", "*")), false);
  EXPECT_FALSE(engine.get<TypeParam>("ghost"));
  EXPECT_TRUE(matched_ids<TypeParam>(engine).empty());
  ASSERT_TRUE(engine.add(any_rule<TypeParam>("a", "http://one/*")));
  EXPECT_EQ(engine.update(any_rule<TypeParam>("a", "http://two/*")), true);
  EXPECT_EQ(engine.get<TypeParam>("a")->common.url_pattern, "http://two/*");
  EXPECT_EQ(matched_ids<TypeParam>(engine), std::vector<std::string>{"a"});
}

TYPED_TEST(RuleStoreTest, RemoveAnswersTheRuleOnceAndTheMatcherLetsItGo) {
  RuleEngine& engine = *this->engine;
  ASSERT_TRUE(engine.add(any_rule<TypeParam>("a", "*")));
  ASSERT_TRUE(engine.add(any_rule<TypeParam>("b", "*")));
  EXPECT_EQ(engine.remove<TypeParam>("a"), any_rule<TypeParam>("a", "*"));
  EXPECT_FALSE(engine.remove<TypeParam>("a"));
  EXPECT_FALSE(engine.remove<TypeParam>("never"));
  EXPECT_EQ(stored_ids<TypeParam>(engine), std::vector<std::string>{"b"});
  EXPECT_EQ(matched_ids<TypeParam>(engine), std::vector<std::string>{"b"});
}

TYPED_TEST(RuleStoreTest, ActiveIdsRestrictTheMatcherButNotTheStore) {
  RuleEngine& engine = *this->engine;
  ASSERT_TRUE(engine.add(any_rule<TypeParam>("in", "*")));
  ASSERT_TRUE(engine.add(any_rule<TypeParam>("out", "*")));
  models::ScenarioRuleRefs refs;
  refs.get<TypeParam>() = {"in", "ghost"};
  models::ScenarioToolStates tools;
  tools.get<TypeParam>() = true;
  engine.set_active_rule_refs(refs, tools);
  EXPECT_EQ(matched_ids<TypeParam>(engine), std::vector<std::string>{"in"});
  // Rules added or updated later follow the same restriction.
  ASSERT_TRUE(engine.add(any_rule<TypeParam>("late", "*")));
  EXPECT_EQ(engine.update(any_rule<TypeParam>("in", "http://x/*")), true);
  EXPECT_EQ(engine.update(any_rule<TypeParam>("out", "http://x/*")), true);
  EXPECT_EQ(matched_ids<TypeParam>(engine), std::vector<std::string>{"in"});
  EXPECT_EQ(stored_ids<TypeParam>(engine), (std::vector<std::string>{"in", "late", "out"}));
  // The tool switched off makes none of its rules active.
  engine.set_active_rule_refs(refs, {});
  EXPECT_TRUE(matched_ids<TypeParam>(engine).empty());
}

}  // namespace
}  // namespace corvane::rules
