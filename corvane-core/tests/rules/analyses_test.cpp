// Rule analyses: why one rule shadows another, each tool's effective rules ranked, and block rules
// that miss the CONNECT of a tunnel to their host.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/json_form.h"
#include "rule_fixtures.h"
#include "rules/shadowing.h"
#include "rules/tunnel_coverage.h"

namespace corvane::rules {
namespace {

using models::ShadowReason;
using shadowing::Candidate;
using shadowing::shadow_reason;
using namespace corvane::rules::testing;

// The pattern doubles as the id, so the id is copied before the pattern is moved from; with the
// two lines swapped, the id would come from a moved-from string. Fields not set here keep the
// defaults of Candidate, and the cases below switch them off one at a time.
Candidate cand(std::string pattern, std::optional<std::string> method = std::nullopt) {
  Candidate c;
  c.id = pattern;
  c.url_pattern = std::move(pattern);
  c.method = std::move(method);
  return c;
}

// Each row asks whether the earlier rule leaves the later one nothing to do. The row's name goes
// into the failure message, since neither the patterns nor the flags are printed there.
TEST(ShadowReason, EdgeCases) {
  struct Case {
    std::string name;
    Candidate earlier;
    Candidate later;
    std::optional<ShadowReason> reason;
  };
  // Takes the candidate by value, so the change lands on a copy that is returned. The generic
  // second parameter lets each row pass its own lambda.
  auto with = [](Candidate c, auto change) {
    change(c);
    return c;
  };
  const auto none = std::optional<ShadowReason>();
  const Case cases[] = {
      {"a lone star shadows anything", cand("*"), cand("http://h/x?y"), ShadowReason::PatternContainment},
      {"same pattern, GET and get", cand("http://h/a", "GET"), cand("http://h/a", "get"),
       ShadowReason::IdenticalPattern},
      {"prefix and star, longer literal", cand("http://h/a*"), cand("http://h/abc"),
       ShadowReason::PatternContainment},
      {"prefix and star, later with star", cand("http://h/a*"), cand("http://h/ab*"),
       ShadowReason::PatternContainment},
      {"later literal prefix shorter", cand("http://h/ab*"), cand("http://h/a*"), none},
      {"wildcard inside the earlier pattern", cand("http://h/*x"), cand("http://h/yx"), none},
      {"earlier question mark", cand("http://h/?"), cand("http://h/a"), none},
      {"no wildcard: only the same bytes", cand("http://h/a"), cand("http://h/ab"), none},
      {"a closing bracket does not end the later prefix", cand("http://h/a*"), cand("http://h/a]b"),
       ShadowReason::PatternContainment},
      {"letter case differs", cand("http://h/A"), cand("http://h/a"), none},
      {"earlier method, later none", cand("*", "GET"), cand("http://h/"), none},
      {"earlier none, later any method", cand("*"), cand("http://h/", "DELETE"),
       ShadowReason::PatternContainment},
      {"methods fold A-Z only", cand("*", "\xc3\x89T"), cand("x", "\xc3\xa9t"), none},
      {"earlier disabled", with(cand("*"), [](Candidate& c) { c.enabled = false; }), cand("x"), none},
      {"earlier conditional", with(cand("*"), [](Candidate& c) { c.unconditional = false; }), cand("x"),
       none},
      {"request-only earlier, later also on responses",
       with(cand("*"), [](Candidate& c) { c.response_phase = false; }), cand("x"), none},
  };
  for (const auto& c : cases) EXPECT_EQ(shadow_reason(c.earlier, c.later), c.reason) << c.name;
}

// Shadowing is looked for within one tool at a time: the "*" rules here never show up as shadowing
// a rule of another tool. Several rules are built to look like shadows and must yield no record,
// so the expected list is exact, in content and in order.
TEST(AnalyzeEffectiveRules, RanksEachToolAndWritesTheRecords) {
  auto ml_star = map_local("b-star", "*");
  auto ml_later = map_local("c-later", "http://h/x");
  auto ml_first = map_local("a-cond", "*");
  ml_first.match = models::MapLocalMatch{.body_contains = ""};  // an empty text is still a condition
  // "req" covers every URL but stops requests only, so it cannot shadow "both", which also stops
  // responses. "none" stops in neither phase, and it must appear in no record although its pattern
  // equals that of "both".
  auto bp_req = breakpoint("req", "*", true, false);
  auto bp_both = breakpoint("both", "http://h/*", true, true);
  auto bp_none = breakpoint("none", "http://h/*", false, false);
  auto blk_client = block("client", "*", std::nullopt, 0);
  // A default-built target is still a client condition, so this rule does not shadow "late"
  // despite its earlier creation value and its "*".
  blk_client.client = models::BlockClientTarget{};
  auto blk_late = block("late", "http://h/*", std::nullopt, 5);
  auto blk_off = block("off", "http://h/*", std::nullopt, 6);
  // "off" has the same pattern as "late" and comes after it, but a disabled rule is not reported
  // as shadowed.
  blk_off.common.enabled = false;
  auto high = throttle("z-high", "http://h/*", 1, 1);
  // Priority has to beat both the id and the argument order: "a-low" sorts first by id and is
  // passed first, yet with 5 against -1 it is the one reported as shadowed by "z-high".
  high.common.priority = 5;
  auto low = throttle("a-low", "http://h/*", 1, 1);
  low.common.priority = -1;
  const auto found =
      shadowing::analyze_effective_rules({ml_later, ml_star, ml_first}, {bp_req, bp_both, bp_none},
                                         {blk_client, blk_late, blk_off}, {low, high});
  std::vector<std::string> written;
  // Comparing the compact JSON pins the field names, their order and the spelling of the reason as
  // well as the values.
  for (const auto& r : found) written.push_back(models::json_form::write_compact(r));
  EXPECT_EQ(
      written,
      (std::vector<std::string>{
          R"({"tool":"mapLocal","ruleId":"c-later","ruleName":"rule c-later","urlPattern":"http://h/x",)"
          R"("shadowedByRuleId":"b-star","shadowedByRuleName":"rule b-star",)"
          R"("shadowedByUrlPattern":"*","reason":"patternContainment"})",
          R"({"tool":"networkConditioning","ruleId":"a-low","ruleName":"rule a-low",)"
          R"("urlPattern":"http://h/*","shadowedByRuleId":"z-high","shadowedByRuleName":"rule z-high",)"
          R"("shadowedByUrlPattern":"http://h/*","reason":"identicalPattern"})"}));
  // A single rule has nothing ranked ahead of it, so even "*" gives no record.
  EXPECT_TRUE(shadowing::analyze_effective_rules({ml_star}, {}, {}, {}).empty());
}

// A gap has two independent causes, each with its own flag: the rule's method lets CONNECT
// through, or its pattern does not reach the tunnel's address.
TEST(FindTunnelGap, EdgeCases) {
  struct Case {
    std::string pattern;
    std::optional<std::string> method;
    std::optional<std::string> json;  // the record, or no gap
  };
  // The doubled braces are how fmt writes literal ones. fmt prints a bool as true or false, which
  // is already valid JSON.
  auto gap = [](std::string host, int port, bool method, bool pattern) {
    return fmt::format(R"({{"host":"{}","port":{},"methodFiltered":{},"patternExcludesTunnel":{}}})", host,
                       port, method, pattern);
  };
  const Case cases[] = {
      {"https://api.test/v1", std::nullopt, gap("api.test", 443, false, true)},
      {"https://api.test", std::nullopt, gap("api.test", 443, false, true)},
      {"*://api.test:*", std::nullopt, std::nullopt},
      {"*://api.test:*", "GET", gap("api.test", 443, true, false)},
      {"api.test/*", std::nullopt, gap("api.test", 443, false, true)},
      {"https://api.test:8443", std::nullopt, std::nullopt},
      {"*://api.test:+8443/x", std::nullopt, gap("api.test", 8443, false, true)},
      {"*://api.test:99999*", std::nullopt, gap("api.test", 443, false, true)},
      {"*://api.test:-1*", std::nullopt, gap("api.test", 443, false, true)},
      {"*://api.test:*/", std::nullopt, gap("api.test", 443, false, true)},
      {"https://*.test/*", std::nullopt, std::nullopt},
      {"/api/*", std::nullopt, std::nullopt},
      {"*://api.test:*", "Connect", std::nullopt},
      // White space around the method is trimmed; a blank method is no filter.
      {"*://api.test:*", " CONNECT ", std::nullopt},
      {"*://api.test:*", "\tconnect\n", std::nullopt},
      {"*://api.test:*", "", std::nullopt},
      {"*://api.test:*", "   ", std::nullopt},
      {"*://api.test:*", " GET ", gap("api.test", 443, true, false)},
      {"https://API.Test/*", std::nullopt, gap("api.test", 443, false, true)},
      {"https://api.test/***", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = tunnel_coverage::find_tunnel_gap(c.pattern, c.method);
    // Turning the result into an optional string lets one comparison cover both outcomes, a record
    // with the right text and no record at all.
    const auto json = found ? std::optional(models::json_form::write_compact(*found)) : std::nullopt;
    EXPECT_EQ(json, c.json) << c.pattern << " " << c.method.value_or("<none>");
  }
}

}  // namespace
}  // namespace corvane::rules
