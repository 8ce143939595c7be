#pragma once
// Whether one captured exchange matches a filter query, and the filtering of lists with it. Nothing
// here fails: a rule whose operator, value or data does not fit is false (a few negative operators
// are true), and a query that is muted or tests nothing matches everything.
//
// An evaluator caches the regular expressions it compiles, refusals included, so it serves one
// caller for one pass (a listing, a count, a filtering command) and is then dropped.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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

// The texts of an exchange as the caller's viewer is shown them, when that is not as captured (an
// agent with privacy protection on sees secrets redacted). A filter must test what its user can see,
// or trying values reads back what is hidden. Asked only for the field a rule tests, when it tests it.
class ShownTexts {
 public:
  virtual ~ShownTexts() = default;
  virtual std::string url(std::string_view url) const = 0;
  virtual std::string header_value(std::string_view name, std::string_view value) const = 0;
  // The whole body as shown, uncut; none when it is withheld from the viewer. Called for UTF-8 only.
  virtual std::optional<std::string> body(std::string_view body,
                                          std::optional<std::string_view> content_type) const = 0;
};

// Refuses a query holding a "regex" condition whose pattern the engine cannot compile, in the
// engine's words: "Condition '{id}': invalid regular expression: {error}". Evaluation alone cannot
// say so (such a condition just never matches), so every place that takes a query from a user or
// an agent asks this first; muted conditions count, since unmuting one must not bring back a
// pattern that silently matches nothing.
std::expected<void, std::string> check_regex_patterns(const QueryRuleGroup& group);

// The operator names the evaluator knows, spelled exactly so.
inline constexpr std::string_view kOperatorNames[] = {
    "equals",          "notEquals",   "contains",           "notContains", "startsWith", "endsWith",
    "regex",           "isEmpty",     "isNotEmpty",         "in",          "notIn",      "lessThan",
    "lessThanOrEqual", "greaterThan", "greaterThanOrEqual", "between",     "before",     "after"};

// Refuses a query holding a condition whose operator is none of those names (muted ones included,
// as above): "Condition '{id}': '{operator}' is not a filter operator. Use one of: {names}". Such a
// condition is false for every exchange, so a typo would read as "nothing matched". Stored queries
// are read as written; this is for the tools that take a query from an agent.
std::expected<void, std::string> check_operator_names(const QueryRuleGroup& group);

class FilterEvaluator {
 public:
  // The clock times `filter_requests`. With `shown`, which must outlive the evaluator, URL, header,
  // cookie and body rules test the shown texts.
  explicit FilterEvaluator(const base::Clock& clock = base::real_clock(), const ShownTexts* shown = nullptr);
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
  // The values of every header named `name` as shown, joined by "; ".
  std::string shown_cookies(const models::HeaderList& headers, std::string_view name) const;
  static bool evaluate_number_op(std::string_view op, const FilterValue& value, double number);
  static bool evaluate_status_code(uint16_t status, std::string_view op, const FilterValue& value);

 private:
  bool evaluate_rule(const models::RequestDetails& details, const types::QueryRule& rule);

  // The URL as shown; the last one is kept, since several rules of a query may test one URL.
  std::string_view shown_url(const std::string& url);

  struct Cache;
  const base::Clock* clock_;
  const ShownTexts* shown_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace corvane::filter::evaluator
