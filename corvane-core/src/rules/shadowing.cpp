// Shadowing: finding enabled rules that an earlier rule in match order keeps from ever firing.

#include "rules/shadowing.h"

#include <algorithm>

#include "rules/map_local_match.h"

namespace corvane::rules::shadowing {
namespace {

Candidate from_common(const models::RuleCommon& c) {
  return Candidate{c.method, c.id, c.name, c.url_pattern, true, true, c.enabled, true};
}

// Only the letters A to Z fold: the comparison the matcher makes of methods.
bool same_method(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

template <class Rule>
void analyze_tool(models::RuleKind tool, const std::vector<Rule>& rules,
                  std::vector<models::ShadowedRule>& out) {
  if (rules.size() < 2) return;
  std::vector<const Rule*> order;
  for (const auto& r : rules) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const Rule* a, const Rule* b) {
    const int32_t pa = a->common.priority.value_or(0);
    const int32_t pb = b->common.priority.value_or(0);
    if (pa != pb) return pa > pb;
    if (a->common.created_at != b->common.created_at) return a->common.created_at < b->common.created_at;
    return a->common.id < b->common.id;
  });
  std::vector<Candidate> candidates;
  for (const Rule* r : order) candidates.push_back(candidate(*r));
  for (std::size_t l = 1; l < candidates.size(); ++l) {
    const Candidate& later = candidates[l];
    if (!later.enabled || !(later.request_phase || later.response_phase)) continue;
    for (std::size_t e = 0; e < l; ++e) {
      const auto reason = shadow_reason(candidates[e], later);
      if (!reason) continue;
      const Candidate& earlier = candidates[e];
      out.push_back(models::ShadowedRule{tool, later.id, later.name, later.url_pattern, earlier.id,
                                         earlier.name, earlier.url_pattern, *reason});
      break;
    }
  }
}

}  // namespace

Candidate candidate(const models::MapLocalRule& rule) {
  Candidate c = from_common(rule.common);
  c.unconditional = !rule.match || !has_conditions(*rule.match);
  return c;
}

Candidate candidate(const models::BreakpointRule& rule) {
  Candidate c = from_common(rule.common);
  c.request_phase = rule.break_request;
  c.response_phase = rule.break_response;
  return c;
}

Candidate candidate(const models::BlockRule& rule) {
  Candidate c = from_common(rule.common);
  c.unconditional = !rule.client.has_value();
  return c;
}

Candidate candidate(const models::ThrottleRule& rule) {
  return from_common(rule.common);
}

std::optional<models::ShadowReason> shadow_reason(const Candidate& earlier, const Candidate& later) {
  if (!earlier.enabled || !earlier.unconditional) return std::nullopt;
  if (earlier.method && (!later.method || !same_method(*earlier.method, *later.method))) return std::nullopt;
  if ((later.request_phase && !earlier.request_phase) || (later.response_phase && !earlier.response_phase))
    return std::nullopt;
  const std::string_view e = earlier.url_pattern;
  const std::string_view l = later.url_pattern;
  if (e == l) return models::ShadowReason::IdenticalPattern;
  const std::size_t wildcard = e.find_first_of("*?[]");
  if (wildcard == std::string_view::npos) return std::nullopt;
  if (e.find_first_not_of('*', wildcard) != std::string_view::npos) return std::nullopt;
  const std::string_view prefix = e.substr(0, wildcard);
  // "]" does not end the later pattern's literal prefix.
  const std::string_view later_prefix = l.substr(0, std::min(l.find_first_of("*?["), l.size()));
  if (later_prefix.size() >= prefix.size() && later_prefix.starts_with(prefix))
    return models::ShadowReason::PatternContainment;
  return std::nullopt;
}

std::vector<models::ShadowedRule> analyze_effective_rules(
    const std::vector<models::MapLocalRule>& map_local,
    const std::vector<models::BreakpointRule>& breakpoints, const std::vector<models::BlockRule>& block,
    const std::vector<models::ThrottleRule>& throttle) {
  std::vector<models::ShadowedRule> out;
  analyze_tool(models::RuleKind::MapLocal, map_local, out);
  analyze_tool(models::RuleKind::Breakpoints, breakpoints, out);
  analyze_tool(models::RuleKind::BlockList, block, out);
  analyze_tool(models::RuleKind::NetworkConditioning, throttle, out);
  return out;
}

}  // namespace corvane::rules::shadowing
