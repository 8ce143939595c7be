#pragma once
// Shadowing: enabled rules that can never fire because a rule earlier in match order answers every
// request they would. Pure functions over rule lists; map-local, breakpoint, block and throttle
// rules are analysed, scripts are not (every matching script runs).

#include <optional>
#include <string>
#include <vector>

#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "models/rule_analyses.h"

namespace corvane::rules::shadowing {

// One analysed rule as the pairwise test sees it.
struct Candidate {
  std::optional<std::string> method;
  std::string id;
  std::string name;
  std::string url_pattern;
  bool request_phase = true;
  bool response_phase = true;
  bool enabled = true;
  bool unconditional = true;  // no extra condition or client target narrows the rule
};

Candidate candidate(const models::MapLocalRule& rule);
Candidate candidate(const models::BreakpointRule& rule);
Candidate candidate(const models::BlockRule& rule);
Candidate candidate(const models::ThrottleRule& rule);

// Why `earlier` hides `later`, or none.
std::optional<models::ShadowReason> shadow_reason(const Candidate& earlier, const Candidate& later);

// The shadowed rules of each tool, tools in the order map local, breakpoints, block, throttle;
// each list in any order (it is sorted into match order here).
std::vector<models::ShadowedRule> analyze_effective_rules(
    const std::vector<models::MapLocalRule>& map_local,
    const std::vector<models::BreakpointRule>& breakpoints, const std::vector<models::BlockRule>& block,
    const std::vector<models::ThrottleRule>& throttle);

}  // namespace corvane::rules::shadowing
