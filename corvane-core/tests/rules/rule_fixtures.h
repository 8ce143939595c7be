#pragma once
// Small rule records for the rule engine tests.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"

namespace corvane::rules::testing {

inline base::Timestamp at_second(int64_t s) {
  return *base::Timestamp::from_unix(1'700'000'000 + s);
}

inline models::RuleCommon common(std::string id, std::string pattern,
                                 std::optional<int32_t> priority = std::nullopt, int64_t created = 0) {
  models::RuleCommon c;
  c.id = std::move(id);
  c.name = "rule " + c.id;
  c.url_pattern = std::move(pattern);
  c.priority = priority;
  c.created_at = at_second(created);
  c.updated_at = c.created_at;
  return c;
}

inline models::BlockRule block(std::string id, std::string pattern,
                               std::optional<int32_t> priority = std::nullopt, int64_t created = 0) {
  models::BlockRule r;
  r.common = common(std::move(id), std::move(pattern), priority, created);
  return r;
}

inline models::BreakpointRule breakpoint(std::string id, std::string pattern, bool request, bool response) {
  models::BreakpointRule r;
  r.common = common(std::move(id), std::move(pattern));
  r.break_request = request;
  r.break_response = response;
  return r;
}

inline models::ThrottleRule throttle(std::string id, std::string pattern, uint64_t req, uint64_t res) {
  models::ThrottleRule r;
  r.common = common(std::move(id), std::move(pattern));
  r.request_delay_ms = req;
  r.response_delay_ms = res;
  return r;
}

inline models::ScriptRule script_rule(std::string id, std::string pattern, std::string source,
                                      int64_t created = 0) {
  models::ScriptRule r;
  r.common = common(std::move(id), std::move(pattern), std::nullopt, created);
  r.script = std::move(source);
  r.run_on_request = true;
  r.run_on_response = true;
  return r;
}

inline models::MapLocalRule map_local(std::string id, std::string pattern) {
  models::MapLocalRule r;
  r.common = common(std::move(id), std::move(pattern));
  r.source_type = models::MapLocalSourceType::Inline;
  r.body = "{}";
  return r;
}

// A valid rule of any kind that matches every method and both phases of `pattern`.
template <class Rule>
Rule any_rule(std::string id, std::string pattern) {
  if constexpr (std::is_same_v<Rule, models::MapLocalRule>)
    return map_local(std::move(id), std::move(pattern));
  else if constexpr (std::is_same_v<Rule, models::BreakpointRule>)
    return breakpoint(std::move(id), std::move(pattern), true, true);
  else if constexpr (std::is_same_v<Rule, models::BlockRule>)
    return block(std::move(id), std::move(pattern));
  else if constexpr (std::is_same_v<Rule, models::ThrottleRule>)
    return throttle(std::move(id), std::move(pattern), 1, 2);
  else
    return script_rule(std::move(id), std::move(pattern), "fn on_request(r) { r }");
}

}  // namespace corvane::rules::testing
