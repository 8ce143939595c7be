#pragma once
// Whether one captured exchange matches a filter query, and the filtering of lists with it. Nothing
// here fails: a rule whose operator, value or data does not fit is false (a few negative operators
// are true), and a query that is muted or tests nothing matches everything.
//
// An evaluator caches the regular expressions it compiles, refusals included, so it serves one
// caller for one pass (a listing, a count, a filtering command) and is then dropped.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "filter/types.h"
#include "models/exchange.h"

namespace corvane::filter::evaluator {

using types::FilterResult;
using types::FilterValue;
using types::QueryRuleGroup;

// The values of every header named `name` (ASCII case ignored), in order, joined by "; ".
std::string extract_cookies(const models::HeaderList& headers, std::string_view name);

// Whether the status text passes the pattern: "4xx" needs the prefix "4", "xx" passes every status,
// anything else must equal the text. Case-sensitive and untrimmed.
bool status_pattern_matches(std::string_view status_text, std::string_view pattern);

class FilterEvaluator {
 public:
  // The clock times `filter_requests`.
  explicit FilterEvaluator(const base::Clock& clock = base::real_clock());
  ~FilterEvaluator();
  FilterEvaluator(FilterEvaluator&&) noexcept;
  FilterEvaluator& operator=(FilterEvaluator&&) noexcept;

  bool evaluate_group(const models::RequestDetails& details, const QueryRuleGroup& group);
  // The ids of the matching exchanges in the given order; every id when the query is muted or has
  // no active rules, without evaluating anything.
  FilterResult filter_requests(std::span<const models::RequestDetails* const> requests,
                               const QueryRuleGroup& group);

  // Whether `pattern` (compiled once per evaluator) matches anywhere in `text`; a pattern the
  // engine refuses never matches.
  bool match_regex(std::string_view text, std::string_view pattern);

  // The operator families; `text` and header texts are compared lower-cased.
  bool evaluate_string_op(std::string_view text, std::string_view op, const FilterValue& value);
  static bool evaluate_enum_op(std::string_view text, std::string_view op, const FilterValue& value);
  bool evaluate_headers(const models::HeaderList& headers, std::string_view op, const FilterValue& value);
  static bool evaluate_number_op(std::string_view op, const FilterValue& value, double number);
  static bool evaluate_status_code(uint16_t status, std::string_view op, const FilterValue& value);

 private:
  bool evaluate_rule(const models::RequestDetails& details, const types::QueryRule& rule);

  struct Cache;
  const base::Clock* clock_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace corvane::filter::evaluator
