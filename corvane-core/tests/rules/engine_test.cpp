// The rule engine: snapshot order, disabled rules, the first matching block rule, client targets,
// host hints before globs, each tool's matching, hit counters, and readers racing swaps.
#include "rules/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rule_fixtures.h"
#include "rules/map_local.h"

namespace corvane::rules {
namespace {
using namespace corvane::rules::testing;

using models::BreakpointPhase;
using models::RuleKind;
using models::ScriptPhase;

// Reads the published snapshot and not the store, so disabled and inactive rules are missing from
// the result.
std::vector<std::string> block_order(const RuleEngine& engine) {
  std::vector<std::string> ids;
  for (const auto& e : *engine.snapshot<models::BlockRule>()) ids.push_back(e->rule.common.id);
  return ids;
}

// Members are initialised in the order they are declared, so the clock has to stay above the
// engine that is created with it. GoogleTest builds a new fixture for each test, so rules and
// counters do not carry over.
class RuleEngineTest : public ::testing::Test {
 protected:
  // A fixed time that does not fall on a whole second, so a last hit cut down to seconds would
  // fail the comparison.
  base::ManualClock clock{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123))};
  std::shared_ptr<RuleEngine> engine = RuleEngine::create(clock);
  // Names neither an address nor an application, which is enough for rules without a client
  // target.
  ClientContext anyone;
};

// The rules go in out of order and exercise each tie-break. A missing priority ranks as 0, so
// "none-early" and "none-late", created at 1 and 5, come before the explicit zeros created at 9.
// Those three are then ordered by the bytes of their ids: "B" is 0x42 and "a" is 0x61, and "a" is
// a prefix of "ab". The priority of -1 comes last.
TEST_F(RuleEngineTest, SnapshotOrderIsPriorityThenCreatedThenIdBytes) {
  ASSERT_TRUE(engine->add(block("neg", "*", -1)));
  ASSERT_TRUE(engine->add(block("none-late", "*", std::nullopt, 5)));
  ASSERT_TRUE(engine->add(block("none-early", "*", std::nullopt, 1)));
  ASSERT_TRUE(engine->add(block("five", "*", 5)));
  ASSERT_TRUE(engine->add(block("ab", "*", 0, 9)));
  ASSERT_TRUE(engine->add(block("a", "*", 0, 9)));
  ASSERT_TRUE(engine->add(block("B", "*", 0, 9)));
  EXPECT_EQ(block_order(*engine),
            (std::vector<std::string>{"five", "none-early", "none-late", "B", "a", "ab", "neg"}));
}

// Lookup by id and by external key read the store and still find the rule, while the snapshot and
// matching leave it out.
TEST_F(RuleEngineTest, DisabledRulesAreStoredButNotMatched) {
  auto rule = block("off", "*");
  rule.common.enabled = false;
  rule.common.external_key = "key-off";
  ASSERT_TRUE(engine->add(rule));
  EXPECT_TRUE(engine->get<models::BlockRule>("off").has_value());
  EXPECT_TRUE(engine->snapshot<models::BlockRule>()->empty());
  EXPECT_EQ(engine->find_by_external_key("key-off")->rule_id, "off");
  EXPECT_FALSE(engine->should_block("http://a/", "GET", anyone));
}

TEST_F(RuleEngineTest, FirstMatchingBlockRuleAnswersAndAloneCountsAHit) {
  // Both rules match the URL, and the priority of 10 puts this one ahead.
  auto first = block("first", "http://example.com/*", 10);
  first.action.value = models::BlockAction::Hang{500};
  ASSERT_TRUE(engine->add(first));
  ASSERT_TRUE(engine->add(block("second", "*")));
  const auto decision = engine->should_block("http://example.com/x", "GET", anyone);
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->rule_id, "first");
  EXPECT_EQ(decision->action, first.action);
  const auto stats = engine->hit_stats(RuleKind::BlockList);
  EXPECT_EQ(stats.at("first").hits, 1U);
  EXPECT_EQ(stats.at("first").last_hit->unix_millis(), 1'700'000'000'123);
  // The rule that was passed over still has an entry, with zero hits and no last hit. Had it been
  // absent, at() would throw.
  EXPECT_EQ(stats.at("second"), RuleHits{});
}

// Each check belongs to add and returns an error text. The exact wording is compared, so changing
// a message means changing this test.
TEST_F(RuleEngineTest, BlockHoldAndClientTargetAreCheckedOnAdd) {
  // Builds the same rule with a different hold each time. The accepted range is 1 to 300000 ms,
  // and the calls below try 0, the upper limit itself and one more than it.
  auto hang = [](uint64_t ms) {
    auto r = block("h", "*");
    r.action.value = models::BlockAction::Hang{ms};
    return r;
  };
  EXPECT_EQ(engine->add(hang(0)).error(),
            "Block hold must be greater than 0 ms; use the closeConnection action to drop the connection "
            "immediately");
  EXPECT_TRUE(engine->add(hang(300000)));
  EXPECT_EQ(engine->add(hang(300001)).error(), "Block hold must be at most 300000 ms, got 300001");
  auto bad_ip = block("ip", "*");
  // The target has to be one exact address; a wildcard is refused when the rule is added instead
  // of silently matching nobody later.
  bad_ip.client = models::BlockClientTarget{models::BlockClientTarget::RemoteIp{"192.168.1.*"}};
  EXPECT_EQ(engine->add(bad_ip).error(),
            "Client IP '192.168.1.*' is not a valid IP address; give one device's exact address, such as "
            "192.168.1.5");
  EXPECT_EQ(engine->add(block("g", "https://**.x.com/")).error(),
            "Invalid glob pattern 'https://**.x.com/': Pattern syntax error near position 10: recursive "
            "wildcards must form a single path component");
  // A refused rule leaves nothing behind in the store.
  EXPECT_FALSE(engine->get<models::BlockRule>("g"));
}

// The application rule has the higher priority, but a client it does not fit falls through to the
// address rule, and a client fitting neither is not blocked.
TEST_F(RuleEngineTest, ClientTargetsSelectTheClient) {
  auto by_app = block("app", "*", 1);
  // The spaces around the name are ignored when matching, but its letter case counts: "Safari" is
  // blocked and "safari" is not.
  by_app.client = models::BlockClientTarget{models::BlockClientTarget::Application{" Safari "}};
  auto by_ip = block("ip", "*");
  by_ip.client = models::BlockClientTarget{models::BlockClientTarget::RemoteIp{"::ffff:10.0.0.7"}};
  ASSERT_TRUE(engine->add(by_app));
  ASSERT_TRUE(engine->add(by_ip));
  const auto ask = [&](ClientContext client) {
    // Turns the optional decision into plain text, so a failure prints which rule answered.
    auto d = engine->should_block("http://a/", "GET", client);
    return d ? d->rule_id : std::string("none");
  };
  EXPECT_EQ(ask(ClientContext(std::nullopt, "Safari")), "app");
  EXPECT_EQ(ask(ClientContext(std::nullopt, "safari")), "none");
  EXPECT_EQ(ask(ClientContext(IpAddress::v4_from({10, 0, 0, 7}), std::nullopt)), "ip");
  EXPECT_EQ(ask(ClientContext(IpAddress::v6_from({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7}),
                              std::nullopt)),
            "ip");
  EXPECT_EQ(ask(ClientContext(IpAddress::v4_from({10, 0, 0, 8}), std::nullopt)), "none");
}

TEST_F(RuleEngineTest, MethodAndHostHintFilterBeforeTheGlob) {
  auto get_only = block("get", "*://example.com/*");
  // The lower-case method matches GET. GETX must fail, which shows that whole names are compared
  // and not prefixes.
  get_only.common.method = "get";
  ASSERT_TRUE(engine->add(get_only));
  EXPECT_TRUE(engine->should_block("http://example.com/", "GET", anyone));
  EXPECT_FALSE(engine->should_block("http://example.com/", "GETX", anyone));
  EXPECT_FALSE(engine->should_block("http://example.com/", "HEAD", anyone));
  // The glob alone would match: the hint keeps another host's URL out.
  EXPECT_FALSE(engine->should_block("http://other.com/?u=http://example.com/", "GET", anyone));
  // Upper-case host passes the hint, then fails the case-sensitive glob.
  EXPECT_FALSE(engine->should_block("http://EXAMPLE.com/", "GET", anyone));
}

TEST_F(RuleEngineTest, ThrottleFirstMatchEvenWithZeroDelays) {
  auto zero = throttle("zero", "*", 0, 0);
  zero.common.priority = 1;
  ASSERT_TRUE(engine->add(zero));
  ASSERT_TRUE(engine->add(throttle("later", "*", 5, 6)));
  // A rule with zero delays is still an answer. The result holds 0 and 0 instead of being empty,
  // the search stops there, and the 5 and 6 of "later" are not used.
  EXPECT_EQ(engine->get_throttle_delays("http://a/", "GET"), (ThrottleDelays{0, 0}));
  EXPECT_EQ(engine->hit_stats(RuleKind::NetworkConditioning).at("zero").hits, 1U);
  EXPECT_EQ(engine->hit_stats(RuleKind::NetworkConditioning).at("later").hits, 0U);
}

// should_break returns the id of the matching rule and counts a hit, while find_breakpoint only
// looks. has_response_breakpoint asks about one rule by id, and the rest of the test shows when
// that answer is no: wrong phase, unknown id, disabled, or outside the active set.
TEST_F(RuleEngineTest, BreakpointPhasesAndResponseQuestion) {
  ASSERT_TRUE(engine->add(breakpoint("req", "*", true, false)));
  EXPECT_EQ(engine->should_break("http://a/", "GET", BreakpointPhase::Request), "req");
  EXPECT_FALSE(engine->should_break("http://a/", "GET", BreakpointPhase::Response));
  EXPECT_FALSE(engine->has_response_breakpoint("req"));
  EXPECT_TRUE(engine->find_breakpoint("http://a/", "GET", BreakpointPhase::Request));
  EXPECT_EQ(engine->hit_stats(RuleKind::Breakpoints).at("req").hits, 1U);  // find counts nothing

  ASSERT_TRUE(engine->add(breakpoint("both", "*", true, true)));
  EXPECT_TRUE(engine->has_response_breakpoint("both"));
  EXPECT_FALSE(engine->has_response_breakpoint("missing"));
  auto off = breakpoint("both", "*", true, true);
  off.common.enabled = false;
  // value() unwraps the outer result, which could hold an error instead; the bool inside it is
  // what the assertion checks.
  ASSERT_TRUE(engine->update(off).value());
  EXPECT_FALSE(engine->has_response_breakpoint("both"));

  ASSERT_TRUE(engine->add(breakpoint("r2", "*", false, true)));
  engine->set_active_rule_refs(models::ScenarioRuleRefs{{.breakpoints = {"req"}}}, {{.breakpoints = true}});
  EXPECT_FALSE(engine->has_response_breakpoint("r2"));  // outside the active ids
}

// Unlike the other tools, scripts do not stop at the first match: every rule that fits runs, in
// order. The phase comes from the functions a script defines, so "s2" takes part in both phases
// and the other two in one each.
TEST_F(RuleEngineTest, ScriptsMatchAllInOrderAndCountEach) {
  ASSERT_TRUE(engine->add(script_rule("s1", "*", "fn on_request(r) { r }", 1)));
  ASSERT_TRUE(engine->add(script_rule("s2", "*", "fn on_request(r) { r } fn on_response(r) { r }", 2)));
  ASSERT_TRUE(engine->add(script_rule("s3", "*", "fn on_response(r) { r }", 3)));
  // This question counts nothing. "s1" ends with exactly one hit, from the match_scripts call that
  // follows.
  EXPECT_TRUE(engine->any_matching_script("http://a/", "GET", ScriptPhase::Request));
  const auto request = engine->match_scripts("http://a/", "GET", ScriptPhase::Request);
  ASSERT_EQ(request.size(), 2U);
  EXPECT_EQ(request[0]->rule.common.id, "s1");
  EXPECT_EQ(request[1]->rule.common.id, "s2");
  const auto response = engine->match_scripts("http://a/", "GET", ScriptPhase::Response);
  ASSERT_EQ(response.size(), 2U);
  EXPECT_EQ(response[0]->rule.common.id, "s2");
  const auto stats = engine->hit_stats(RuleKind::Scripting);
  EXPECT_EQ(stats.at("s1").hits, 1U);
  // One hit for the request phase and one for the response phase.
  EXPECT_EQ(stats.at("s2").hits, 2U);
  EXPECT_EQ(stats.at("s3").hits, 1U);
  // Only the start of the message is fixed. It carries the rule's name, and the compiler's own
  // text follows it.
  EXPECT_EQ(engine->add(script_rule("bad", "*", "fn on_request("))
                .error()
                .rfind("Failed to compile script 'rule bad': ", 0),
            0U);
}

// The second add uses an identical rule, so it is the act of adding under an existing id that
// resets the counters, not a change in content.
TEST_F(RuleEngineTest, ReplacingARuleRestartsItsCounters) {
  ASSERT_TRUE(engine->add(block("b", "*")));
  ASSERT_TRUE(engine->should_block("http://a/", "GET", anyone));
  ASSERT_TRUE(engine->add(block("b", "*")));
  EXPECT_EQ(engine->hit_stats(RuleKind::BlockList).at("b"), RuleHits{});
}

TEST_F(RuleEngineTest, ActiveRuleRefsRestrictAndResetCounters) {
  ASSERT_TRUE(engine->add(block("in", "*")));
  // Priority 5 puts "out" first, so it takes the hit below and has a counter to lose when the
  // active set changes.
  ASSERT_TRUE(engine->add(block("out", "*", 5)));
  ASSERT_TRUE(engine->should_block("http://a/", "GET", anyone));
  // "ghost" matches no stored rule and is simply skipped.
  engine->set_active_rule_refs(models::ScenarioRuleRefs{{.block_list = {"in", "ghost"}}},
                               {{.block_list = true}});
  EXPECT_EQ(block_order(*engine), std::vector<std::string>{"in"});
  EXPECT_EQ(engine->hit_stats(RuleKind::BlockList).at("out"), RuleHits{});
  // "in" is still listed, but no tool is switched on, so the list is empty.
  engine->set_active_rule_refs(models::ScenarioRuleRefs{{.block_list = {"in"}}}, {});
  EXPECT_TRUE(engine->snapshot<models::BlockRule>()->empty());
}

// Map-local matching goes through the manager and not a snapshot, so the manager has to follow
// each change of the active set. The rule leaves it when it is not listed and returns when it is,
// without being added again, because the store keeps it throughout.
TEST_F(RuleEngineTest, MapLocalFollowsTheActiveSet) {
  (void)engine->add(map_local("m", "http://a/*"));
  EXPECT_TRUE(engine->has_map_local_match("http://a/x", "GET"));
  engine->set_active_rule_refs({}, {{.map_local = true}});
  EXPECT_FALSE(engine->has_map_local_match("http://a/x", "GET"));
  EXPECT_TRUE(engine->get<models::MapLocalRule>("m"));
  engine->set_active_rule_refs(models::ScenarioRuleRefs{{.map_local = {"m"}}}, {{.map_local = true}});
  EXPECT_TRUE(engine->has_map_local_match("http://a/x", "GET"));
  EXPECT_TRUE(engine->remove<models::MapLocalRule>("m"));
  EXPECT_EQ(engine->map_local_manager()->rule_count(), 0U);
}

// Replacing has to take the old pattern out of the matching structure as well as the store.
// Otherwise the first host would go on answering, or the id would be listed twice.
TEST_F(RuleEngineTest, AMapLocalRuleAddedAgainUnderItsIdNoLongerAnswersItsOldPattern) {
  ASSERT_TRUE(engine->add(map_local("m", "http://a/*")));
  ASSERT_TRUE(engine->add(map_local("m", "http://b/*")));
  EXPECT_FALSE(engine->has_map_local_match("http://a/x", "GET"));
  EXPECT_TRUE(engine->has_map_local_match("http://b/x", "GET"));
  EXPECT_EQ(engine->map_local_manager()->rule_ids(), std::vector<std::string>{"m"});
}

// Three readers of 5000 requests each make 15000 hits, and none may be lost while the main thread
// keeps replacing the snapshot. The other rules match a different host, so "stable" is the right
// answer to every request.
TEST_F(RuleEngineTest, ReadersCountEveryHitWhileWritersSwapSnapshots) {
  ASSERT_TRUE(engine->add(block("stable", "http://stable/*")));
  // Incremented by all three readers at once, so a plain integer would be a data race.
  std::atomic<uint64_t> answered{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        const auto d = engine->should_block("http://stable/x", "GET", anyone);
        if (d && d->rule_id == "stable") ++answered;
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    // Seven ids are reused over 500 rounds, so add both inserts and replaces. Even rounds leave
    // their rule in place and odd rounds remove it, and the changing priority varies the order
    // around "stable".
    const std::string id = "churn-" + std::to_string(i % 7);
    ASSERT_TRUE(engine->add(block(id, "http://other/*", i % 3)));
    if (i % 2) engine->remove<models::BlockRule>(id);
  }
  // Both totals are read only after all readers have finished.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(answered.load(), 15000U);
  // This holds only if the counter of an untouched rule is carried across each rebuild. A hit
  // counted through an old snapshot must reach the same counter as one through the new.
  EXPECT_EQ(engine->hit_stats(RuleKind::BlockList).at("stable").hits, 15000U);
}

}  // namespace
}  // namespace corvane::rules
