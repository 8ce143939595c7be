// Whether one captured exchange matches a filter query, and the filtering of lists with it.

#include "filter/evaluator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <variant>

#include "base/ascii.h"
#include "base/unicode.h"
#include "base/url.h"
#include "filter/regex.h"
#include "models/exchange.h"

namespace corvane::filter::evaluator {

namespace {

using types::QueryField;
using types::QueryRule;
using types::QueryRuleOrGroup;
using StringList = std::vector<std::string>;

// Together with std::equal_to<> in the pattern map, is_transparent lets match_regex search by
// string_view, so a cache hit builds no std::string. Both key forms hash through string_view and
// therefore agree.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

const std::string* as_string(const FilterValue& v) {
  return std::get_if<std::string>(&v.value);
}
const StringList* as_list(const FilterValue& v) {
  return std::get_if<StringList>(&v.value);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Comparisons of two texts lower-cased. Most captured texts are ASCII, where the full Unicode
// mapping is the ASCII one, so those are compared in place and only other texts are copied.
struct Folded {
  // The four text relations the operators reduce to. Negative operators have no entry, since
  // callers negate the answer of Equals or Contains.
  enum class Test : uint8_t { Equals, Contains, StartsWith, EndsWith };

  // Both texts must be ASCII for the in-place path. One non-ASCII side is enough to need the full
  // mapping: the Kelvin sign U+212A lower-cases to a plain "k", so it can equal an ASCII text.
  static bool test(Test how, std::string_view text, std::string_view needle) {
    if (is_ascii(text) && is_ascii(needle)) return ascii_test(how, text, needle);
    return plain_test(how, base::to_lowercase(text), base::to_lowercase(needle));
  }
  static bool plain_test(Test how, std::string_view text, std::string_view needle) {
    switch (how) {
      case Test::Equals:
        return text == needle;
      case Test::Contains:
        return contains(text, needle);
      case Test::StartsWith:
        return text.starts_with(needle);
      case Test::EndsWith:
        return text.ends_with(needle);
    }
    return false;
  }
  // Gives the answer of plain_test without lower-casing copies, by folding each pair of characters
  // as they are compared. Call it only when both texts are ASCII, because other bytes would not be
  // folded by the Unicode rules.
  static bool ascii_test(Test how, std::string_view text, std::string_view needle) {
    const auto same = [](char a, char b) { return base::ascii_lowercase(a) == base::ascii_lowercase(b); };
    switch (how) {
      case Test::Equals:
        return base::equals_ignore_ascii_case(text, needle);
      case Test::Contains:
        return std::search(text.begin(), text.end(), needle.begin(), needle.end(), same) != text.end();
      case Test::StartsWith:
        return text.size() >= needle.size() &&
               base::equals_ignore_ascii_case(text.substr(0, needle.size()), needle);
      case Test::EndsWith:
        return base::ends_with_ignore_ascii_case(text, needle);
    }
    return false;
  }
};
using Test = Folded::Test;

// The view points into the optional's string, so it is valid only while the exchange is. An absent
// text and an empty one look the same from here on, so "isEmpty" holds for both.
std::string_view text_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

// The no-response answer: only "isEmpty" holds.
bool no_value(std::string_view op) {
  return op == "isEmpty";
}

// The first matching header wins and later duplicates are ignored. The view points into the header
// list, and an empty view stands for a missing header as well as for one with an empty value.
std::string_view content_type(const models::HeaderList& headers) {
  for (const auto& [name, value] : headers)
    if (base::equals_ignore_ascii_case(name, "content-type")) return value;
  return {};
}

// Whole milliseconds from request to response, rounded toward zero.
double duration_ms(const models::RequestDetails& d) {
  const auto& a = d.request.timestamp;
  const auto& b = d.response->timestamp;
  // The casts make the nanosecond difference signed before it is added. From 10 s + 900,000,000 ns
  // to 12 s + 100,000,000 ns this is 2,000,000,000 - 800,000,000 = 1,200,000,000 ns, which gives
  // 1200 ms.
  const int64_t nanos = (b.seconds() - a.seconds()) * 1'000'000'000 +
                        (static_cast<int64_t>(b.nanoseconds()) - static_cast<int64_t>(a.nanoseconds()));
  return static_cast<double>(nanos / 1'000'000);
}

bool body_is_empty(const std::optional<models::Bytes>& body) {
  return !body || body->empty();
}

std::string_view body_text(const models::Bytes& body) {
  return models::as_text(body);
}

// The enum value is used directly as an index, so kSpellings must list its texts in the order of
// the ToolName values.
std::string_view tool_spelling(models::ToolName tool) {
  return models::json_form::EnumForm<models::ToolName>::kSpellings[static_cast<std::size_t>(tool)];
}

// The wanted name is trimmed and must then equal a whole spelling, ASCII case aside. A part of a
// tool name does not match, unlike "in" in evaluate_string_op.
bool has_tool(const std::vector<models::ToolName>& tools, std::string_view wanted) {
  wanted = base::trim_white_space(wanted);
  return std::ranges::any_of(
      tools, [&](models::ToolName t) { return base::equals_ignore_ascii_case(tool_spelling(t), wanted); });
}

// Tests the set of tools rather than one text: "equals" holds when the named tool is among them,
// even if others are too. A value that is neither a string nor a list fails "equals" and "in" but
// passes "notEquals" and "notIn".
bool evaluate_tools(const std::vector<models::ToolName>& tools, std::string_view op, const FilterValue& v) {
  const auto* s = as_string(v);
  const auto* list = as_list(v);
  // Dereferences list, so each use below first checks that the value is a list.
  const auto any_item = [&] {
    return std::ranges::any_of(*list, [&](const std::string& item) { return has_tool(tools, item); });
  };
  if (op == "equals") return s && has_tool(tools, *s);
  if (op == "notEquals") return !s || !has_tool(tools, *s);
  if (op == "in") return s ? has_tool(tools, *s) : list && any_item();
  if (op == "notIn") return s ? !has_tool(tools, *s) : !list || !any_item();
  if (op == "isEmpty") return tools.empty();
  if (op == "isNotEmpty") return !tools.empty();
  return false;
}

// A value that yields no boolean cannot equal the flag, so "equals" is false and "notEquals" true.
// Any other operator is false.
bool evaluate_flag(bool flag, std::string_view op, const FilterValue& v) {
  const auto wanted = v.as_bool();
  if (op == "equals") return wanted && flag == *wanted;
  if (op == "notEquals") return !wanted || flag != *wanted;
  return false;
}

// Compares in whole Unix milliseconds. A bound that does not parse makes the rule false, whichever
// operator is used.
bool evaluate_timestamp(const base::Timestamp& at, std::string_view op, const FilterValue& v) {
  const int64_t t = at.unix_millis();
  if (op == "between") {
    const auto* list = as_list(v);
    // Both ends are inclusive. Entries after the second are ignored, and a low bound above the
    // high one matches nothing.
    if (!list || list->size() < 2) return false;
    const auto low = types::parse_filter_timestamp((*list)[0]);
    const auto high = types::parse_filter_timestamp((*list)[1]);
    return low && high && *low <= t && t <= *high;
  }
  const auto* s = as_string(v);
  if (!s) return false;
  if (op != "after" && op != "before" && op != "equals") return false;
  const auto when = types::parse_filter_timestamp(*s);
  if (!when) return false;
  if (op == "after") return t > *when;
  if (op == "before") return t < *when;
  // Subtracting the smaller from the larger keeps the distance non-negative. "equals" means less
  // than one second apart either way: 999 ms matches, 1000 ms does not.
  const int64_t diff = t > *when ? t - *when : *when - t;
  return diff < 1000;
}

// The first refusal `check` gives a condition of the query, nested groups included, in walk order.
template <class Check>
std::expected<void, std::string> first_refused_condition(const QueryRuleGroup& group, const Check& check) {
  // Walks depth first and stops at the first refusal, so the user is told of one condition at a
  // time. Muted flags are deliberately not consulted here.
  for (const auto& child : group.rules) {
    if (const auto* nested = std::get_if<QueryRuleGroup>(&child.value)) {
      if (auto checked = first_refused_condition(*nested, check); !checked) return checked;
      continue;
    }
    if (auto checked = check(std::get<QueryRule>(child.value)); !checked) return checked;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_regex_patterns(const QueryRuleGroup& group) {
  return first_refused_condition(group, [](const QueryRule& rule) -> std::expected<void, std::string> {
    const auto* pattern = std::get_if<std::string>(&rule.value.value);
    // Only the operator and the value are looked at, not the field, so a bad pattern is refused
    // even on a field whose operators leave "regex" out. A value that is not a string has no
    // pattern to compile and passes; evaluation answers false for it.
    if (rule.operator_name != "regex" || pattern == nullptr) return {};
    const auto compiled = regex::compile(*pattern);
    if (compiled->ok()) return {};
    return std::unexpected(fmt::format("Condition '{}': invalid regular expression: {}", rule.id,
                                       regex::error_text(*compiled, *pattern)));
  });
}

std::expected<void, std::string> check_operator_names(const QueryRuleGroup& group) {
  return first_refused_condition(group, [](const QueryRule& rule) -> std::expected<void, std::string> {
    // The comparison is exact, so "Equals" is refused. Whether the operator suits the field is not
    // checked: "before" on a URL passes here and is simply false when evaluated.
    if (std::ranges::find(kOperatorNames, std::string_view(rule.operator_name)) != std::end(kOperatorNames))
      return {};
    return std::unexpected(fmt::format("Condition '{}': '{}' is not a filter operator. Use one of: {}",
                                       rule.id, rule.operator_name, fmt::join(kOperatorNames, ", ")));
  });
}

// State kept between rules and exchanges of one pass. It is defined here so that the header needs
// no RE2 include.
struct FilterEvaluator::Cache {
  // Null marks a pattern the engine refused.
  std::unordered_map<std::string, std::unique_ptr<re2::RE2>, StringHash, std::equal_to<>> patterns;
  std::optional<std::pair<std::string, std::string>> shown_url;  // captured URL, shown URL
};

// Works on captured values; FilterEvaluator::shown_cookies is the counterpart for shown ones, and
// the two must join in the same way.
std::string extract_cookies(const models::HeaderList& headers, std::string_view name) {
  std::string out;
  bool first = true;
  for (const auto& [header, value] : headers) {
    if (!base::equals_ignore_ascii_case(header, name)) continue;
    // A flag rather than a test for empty output, so that an empty first value still gets its
    // separator: "" and "a=1" give "; a=1".
    if (!first) out += "; ";
    out += value;
    first = false;
  }
  return out;
}

// The part before "xx" may have any length: "40xx" leaves "40" and passes 401 and 404 but not 410.
// "4XX" is no wildcard and is compared as it stands.
bool status_pattern_matches(std::string_view status_text, std::string_view pattern) {
  if (pattern.size() >= 2 && pattern.ends_with("xx"))
    return status_text.starts_with(pattern.substr(0, pattern.size() - 2));
  return status_text == pattern;
}

FilterEvaluator::FilterEvaluator(const base::Clock& clock, const ShownTexts* shown)
    : clock_(&clock), shown_(shown), cache_(std::make_unique<Cache>()) {}
// The destructor and the moves are defaulted here, where Cache is complete, because unique_ptr
// needs the full type to delete it. A moved-from evaluator has a null cache and must not be used
// for matching until it is assigned again.
FilterEvaluator::~FilterEvaluator() = default;
FilterEvaluator::FilterEvaluator(FilterEvaluator&&) noexcept = default;
FilterEvaluator& FilterEvaluator::operator=(FilterEvaluator&&) noexcept = default;

// A refused pattern is stored as null, so it is compiled once and then answers false for each
// further exchange. Patterns are keyed by their exact text, and the map grows until the evaluator
// is dropped.
bool FilterEvaluator::match_regex(std::string_view text, std::string_view pattern) {
  auto it = cache_->patterns.find(pattern);
  if (it == cache_->patterns.end()) {
    auto compiled = regex::compile(pattern);
    if (!compiled->ok()) compiled.reset();
    it = cache_->patterns.emplace(std::string(pattern), std::move(compiled)).first;
  }
  // PartialMatch is unanchored: a pattern must bring its own ^ and $ to cover the whole text.
  return it->second && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *it->second);
}

// The result points either into the argument or into the cache. A later call with another URL
// replaces the cached pair, so use the view before asking for the next one.
std::string_view FilterEvaluator::shown_url(const std::string& url) {
  if (shown_ == nullptr) return url;
  auto& cached = cache_->shown_url;
  if (!cached || cached->first != url) cached.emplace(url, shown_->url(url));
  return cached->second;
}

// Each value goes through header_value on its own before joining, since that call expects the
// value of one header and not a joined line.
std::string FilterEvaluator::shown_cookies(const models::HeaderList& headers, std::string_view name) const {
  if (shown_ == nullptr) return extract_cookies(headers, name);
  std::string out;
  bool first = true;
  for (const auto& [header, value] : headers) {
    if (!base::equals_ignore_ascii_case(header, name)) continue;
    if (!first) out += "; ";
    out += shown_->header_value(header, value);
    first = false;
  }
  return out;
}

// Shared by the fields that reduce to one text. It is not static because "regex" needs the pattern
// cache. An operator outside this family, such as "lessThan", is false.
bool FilterEvaluator::evaluate_string_op(std::string_view text, std::string_view op, const FilterValue& v) {
  // The two emptiness tests come before the value is read, so they work whatever value the rule
  // carries.
  if (op == "isEmpty") return text.empty();
  if (op == "isNotEmpty") return !text.empty();
  const auto* s = as_string(v);
  if (op == "regex") return s && match_regex(text, *s);
  const auto* list = as_list(v);
  const bool negative = op == "notEquals" || op == "notContains" || op == "notIn";
  const bool uses_list = op == "in" || op == "notIn";
  // Handles values of the wrong shape, such as a number, or a list given to "equals": negative
  // operators hold and the others fail. Past this line the value is a string, or a list with "in"
  // or "notIn".
  if (!s && !(list && uses_list)) return negative;
  if (list) {
    // Membership means that the text contains an item, not that it equals one: "api.example.test"
    // is "in" the list "api", "cdn". An empty list makes "in" false and "notIn" true.
    const bool any = std::ranges::any_of(
        *list, [&](const std::string& item) { return Folded::test(Test::Contains, text, item); });
    return op == "in" ? any : !any;
  }
  if (op == "equals") return Folded::test(Test::Equals, text, *s);
  if (op == "notEquals") return !Folded::test(Test::Equals, text, *s);
  if (op == "contains" || op == "in") return Folded::test(Test::Contains, text, *s);
  if (op == "notContains" || op == "notIn") return !Folded::test(Test::Contains, text, *s);
  if (op == "startsWith") return Folded::test(Test::StartsWith, text, *s);
  if (op == "endsWith") return Folded::test(Test::EndsWith, text, *s);
  return false;
}

// For fields with a small set of values, such as method and protocol. Unlike evaluate_string_op,
// "in" and "notIn" compare whole texts, so "POS" does not match "POST". Emptiness, substring and
// regex operators are false.
bool FilterEvaluator::evaluate_enum_op(std::string_view text, std::string_view op, const FilterValue& v) {
  const bool negative = op == "notEquals" || op == "notIn";
  if (!negative && op != "equals" && op != "in") return false;
  const auto* s = as_string(v);
  const auto* list = as_list(v);
  // Also guards the list dereference below: when s is null past this line, list is not.
  if (!s && !(list && (op == "in" || op == "notIn"))) return negative;
  const bool hit =
      s ? Folded::test(Test::Equals, text, *s) : std::ranges::any_of(*list, [&](const std::string& item) {
        return Folded::test(Test::Equals, text, item);
      });
  return negative ? !hit : hit;
}

bool FilterEvaluator::evaluate_headers(const models::HeaderList& headers, std::string_view op,
                                       const FilterValue& v) {
  if (op == "isEmpty") return headers.empty();
  if (op == "isNotEmpty") return !headers.empty();
  const auto* s = as_string(v);
  if (!s) return false;
  std::string shown;
  // The returned view may point into `shown`, which the next call overwrites, so only one value
  // may be in use at a time.
  const auto value_of = [&](const std::string& name, const std::string& value) -> std::string_view {
    if (shown_ == nullptr) return value;
    shown = shown_->header_value(name, value);
    return shown;
  };
  if (op == "regex") {
    // Name and value are searched separately, so a pattern written across "name: value" finds
    // nothing.
    return std::ranges::any_of(headers, [&](const auto& h) {
      return match_regex(h.first, *s) || match_regex(value_of(h.first, h.second), *s);
    });
  }
  const bool contains_op = op == "contains" || op == "notContains";
  Test how = Test::Contains;
  if (op == "equals") {
    how = Test::Equals;
  } else if (op == "startsWith") {
    how = Test::StartsWith;
  } else if (op == "endsWith") {
    how = Test::EndsWith;
  } else if (!contains_op) {
    return false;
  }
  std::string line;
  for (const auto& [name, captured] : headers) {
    const std::string_view value = value_of(name, captured);
    // A hit in either the name or the value is enough, also for "equals" and the prefix and suffix
    // operators.
    bool hit = Folded::test(how, name, *s) || Folded::test(how, value, *s);
    // A needle may span the name, ": " and the value; such a needle holds the colon or starts
    // with the space, and only then is the line built.
    if (!hit && contains_op && (contains(*s, ":") || s->starts_with(' '))) {
      // With the header Accept and the value text/html, the needle "accept: text" is in neither
      // part alone but is in "Accept: text/html". The line is built from the shown value, so it
      // reveals no more than the value test does.
      line.assign(name).append(": ").append(value);
      hit = Folded::test(Test::Contains, line, *s);
    }
    // One hit settles the answer: true for the positive operators, false for "notContains", which
    // holds only if no header hits.
    if (hit) return op != "notContains";
  }
  return op == "notContains";
}

// Zero counts as empty, so a size of 0 satisfies "isEmpty". "between" includes both ends and is
// false when the value gives no range.
bool FilterEvaluator::evaluate_number_op(std::string_view op, const FilterValue& v, double x) {
  if (op == "isEmpty") return x == 0;
  if (op == "isNotEmpty") return x != 0;
  if (op == "between") {
    const auto range = v.as_number_range();
    return range && range->first <= x && x <= range->second;
  }
  const auto n = v.as_number();
  constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
  // Sizes and durations arrive as whole numbers, so the tiny tolerance amounts to exact equality
  // for them. Without a number "notEquals" holds, and the remaining operators fail on the next
  // line.
  if (op == "notEquals") return !n || std::abs(x - *n) >= kEpsilon;
  if (!n) return false;
  if (op == "equals") return std::abs(x - *n) < kEpsilon;
  if (op == "lessThan") return x < *n;
  if (op == "lessThanOrEqual") return x <= *n;
  if (op == "greaterThan") return x > *n;
  if (op == "greaterThanOrEqual") return x >= *n;
  return false;
}

// Order comparisons treat the status as a number. Equality and membership treat it as text when
// the value is a string or a list, so that patterns such as "4xx" work, and as a number otherwise.
bool FilterEvaluator::evaluate_status_code(uint16_t status, std::string_view op, const FilterValue& v) {
  if (op == "between" || op == "lessThan" || op == "lessThanOrEqual" || op == "greaterThan" ||
      op == "greaterThanOrEqual")
    return evaluate_number_op(op, v, status);
  const bool negative = op == "notEquals" || op == "notIn";
  if (!negative && op != "equals" && op != "in") return false;
  // A uint16_t has at most five digits, so eight bytes suffice. to_chars writes no terminator,
  // hence the length taken from the returned end pointer.
  char buffer[8];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, status).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  // Comparing with `negative` flips the answer for the negative operators: for 404 and "4xx" the
  // match is true, so "equals" gives true and "notEquals" gives false.
  if (const auto* s = as_string(v)) return status_pattern_matches(text, *s) != negative;
  if (const auto* list = as_list(v)) {
    if (op == "equals") return false;
    if (op == "notEquals") return true;
    const bool any = std::ranges::any_of(
        *list, [&](const std::string& item) { return status_pattern_matches(text, item); });
    return any != negative;
  }
  if (op == "in") return false;
  if (op == "notIn") return true;
  const auto n = v.as_number();
  // Clamping comes before the cast because converting a double outside the target range is
  // undefined. The fraction is dropped, so 200.9 equals status 200. The lambda dereferences n, so
  // both uses below test n first.
  const auto same = [&] { return static_cast<uint16_t>(std::trunc(std::clamp(*n, 0.0, 65535.0))) == status; };
  if (op == "equals") return n && same();
  return !n || !same();
}

// Picks the text, number, flag or list a field stands for and hands it to the matching operator
// family. Status, duration, response headers and response cookies answer through no_value when
// there is no response, so even their negative operators are false then.
bool FilterEvaluator::evaluate_rule(const models::RequestDetails& d, const QueryRule& rule) {
  const std::string_view op = rule.operator_name;
  const FilterValue& v = rule.value;
  const auto& request = d.request;
  const auto& response = d.response;
  switch (rule.field) {
    case QueryField::Url:
      return evaluate_string_op(shown_url(request.url), op, v);
    case QueryField::Host:
    case QueryField::Path:
    case QueryField::Query: {
      // The parts are cut from the shown URL, not the captured one. `text` may point into `url`,
      // so the evaluation has to stay inside this block.
      const auto url = base::parse_url(shown_url(request.url));
      std::string_view text;
      if (rule.field == QueryField::Host) {
        if (url && url->has_host()) text = url->host();
      } else if (rule.field == QueryField::Path) {
        // A URL that cannot be parsed is given the path "/", while its host and query are empty.
        text = url ? url->path() : "/";
      } else if (url) {
        text = url->query().value_or("");
      }
      return evaluate_string_op(text, op, v);
    }
    case QueryField::Protocol:
      // An exchange without a recorded version is tested as "HTTP/1.1".
      return evaluate_enum_op(d.meta.http_version ? *d.meta.http_version : "HTTP/1.1", op, v);
    case QueryField::Method:
      return evaluate_enum_op(request.method, op, v);
    case QueryField::RequestBody:
    case QueryField::ResponseBody: {
      // A named empty optional keeps all branches of the conditional lvalues, so `body` binds by
      // reference. A temporary here would make the expression copy the body.
      static const std::optional<models::Bytes> kNone;
      const auto& body = rule.field == QueryField::RequestBody ? request.body
                         : response                            ? response->body
                                                               : kNone;
      // Emptiness is decided on the captured bytes, before the UTF-8 check, so binary bodies can
      // be tested for it too.
      if (op == "isEmpty") return body_is_empty(body);
      if (op == "isNotEmpty") return !body_is_empty(body);
      // An absent or non-UTF-8 body fails each remaining operator, including negative ones such as
      // "notContains".
      if (!body || !base::is_valid_utf8(body_text(*body))) return false;
      if (shown_ == nullptr) return evaluate_string_op(body_text(*body), op, v);
      // Dereferencing response is sound here: a response body that got past the check above can
      // only have come from a response.
      const auto& headers = rule.field == QueryField::RequestBody ? request.headers : response->headers;
      const std::string_view type = content_type(headers);
      const auto shown = shown_->body(body_text(*body), type.empty() ? std::nullopt : std::optional(type));
      // A body withheld from the viewer makes the rule false, negative operators included.
      return shown && evaluate_string_op(*shown, op, v);
    }
    case QueryField::RequestHeader:
      return evaluate_headers(request.headers, op, v);
    case QueryField::ResponseHeader:
      return response ? evaluate_headers(response->headers, op, v) : no_value(op);
    case QueryField::Client:
      return evaluate_string_op(text_or_empty(request.client), op, v);
    case QueryField::RequestCookies:
      return evaluate_string_op(shown_cookies(request.headers, "cookie"), op, v);
    case QueryField::ResponseCookies:
      return response ? evaluate_string_op(shown_cookies(response->headers, "set-cookie"), op, v)
                      : no_value(op);
    case QueryField::StatusCode:
      return response ? evaluate_status_code(response->status, op, v) : no_value(op);
    case QueryField::ContentType: {
      // Without a response the type is an empty text and not no_value, so "notEquals" with a
      // non-empty value can hold here, unlike for the status code.
      const std::string_view type = response ? content_type(response->headers) : std::string_view();
      if (shown_ == nullptr || type.empty()) return evaluate_string_op(type, op, v);
      return evaluate_string_op(shown_->header_value("content-type", type), op, v);
    }
    case QueryField::RequestSize:
      return evaluate_number_op(op, v, request.body ? static_cast<double>(request.body->size()) : 0.0);
    case QueryField::ResponseSize: {
      // The recorded size counts bodies streamed through without being kept.
      double size = 0;
      if (response) {
        if (d.response_body_size) {
          size = static_cast<double>(*d.response_body_size);
        } else if (response->body) {
          size = static_cast<double>(response->body->size());
        }
      }
      return evaluate_number_op(op, v, size);
    }
    case QueryField::Duration:
      return response ? evaluate_number_op(op, v, duration_ms(d)) : no_value(op);
    case QueryField::Timestamp:
      return evaluate_timestamp(request.timestamp, op, v);
    case QueryField::SessionId:
      return evaluate_string_op(text_or_empty(d.session_id), op, v);
    case QueryField::ScenarioId:
      return evaluate_string_op(text_or_empty(request.scenario_id), op, v);
    case QueryField::SimulatorId:
      return evaluate_string_op(request.simulator ? std::string_view(request.simulator->id) : "", op, v);
    case QueryField::AnsweredByOrigin:
      return evaluate_flag(d.answered_by_origin, op, v);
    case QueryField::AnsweringRuleId:
      return evaluate_string_op(d.meta.answering_rule ? std::string_view(d.meta.answering_rule->id) : "", op,
                                v);
    case QueryField::AnsweringRuleKey:
      return evaluate_string_op(
          d.meta.answering_rule ? text_or_empty(d.meta.answering_rule->external_key) : "", op, v);
    case QueryField::ResponseTool:
      return evaluate_tools(d.meta.response_tools, op, v);
    case QueryField::CorvaneInternal:
      return evaluate_flag(d.internal, op, v);
  }
  return false;
}

// Evaluates children in order and stops as soon as the outcome is settled, calling itself for
// nested groups.
bool FilterEvaluator::evaluate_group(const models::RequestDetails& details, const QueryRuleGroup& group) {
  // Reached with a muted group only when the caller passes one in, since muted children are
  // skipped in the loop below.
  if (group.muted) return true;
  const bool all = group.combinator == types::Combinator::And;
  // The result starts at the combinator's neutral value: true for And, false for the other
  // combinator.
  bool result = all;
  bool evaluated = false;
  for (const QueryRuleOrGroup& child : group.rules) {
    bool value = false;
    if (const auto* rule = std::get_if<QueryRule>(&child.value)) {
      if (rule->muted) continue;
      value = evaluate_rule(details, *rule);
    } else {
      const auto& inner = std::get<QueryRuleGroup>(child.value);
      // Skipped rather than counted as true, because a true child would make a group that is not
      // And match everything.
      if (inner.muted) continue;
      value = evaluate_group(details, inner);
    }
    evaluated = true;
    // One test serves both combinators: And stops at the first false, the other at the first true.
    // For children false, true in an Or, `all` is false, so the second child differs from it and
    // sets the result to true.
    if (value != all) {
      result = value;
      break;
    }
  }
  // Comes before the negation, so a negated group in which nothing was tested still matches.
  if (!evaluated) return true;
  return group.negated ? !result : result;
}

// The pointers are borrowed and must not be null. Duplicates in the input stay duplicates in the
// ids.
FilterResult FilterEvaluator::filter_requests(std::span<const models::RequestDetails* const> requests,
                                              const QueryRuleGroup& group) {
  const auto started = clock_->monotonic_now();
  FilterResult result;
  // Decided once for the whole list, so a query that tests nothing costs no evaluation per
  // exchange.
  const bool filters = !group.muted && types::query_has_active_rules(group);
  for (const models::RequestDetails* d : requests)
    if (!filters || evaluate_group(*d, group)) result.matching_ids.push_back(d->request.id);
  result.total_count = requests.size();
  const auto elapsed = clock_->monotonic_now() - started;
  // The count is raised to at least 0 before the unsigned cast, where a negative one would turn
  // into a huge number. Partial milliseconds are dropped, so 1.9 ms is reported as 1.
  result.filter_time_ms = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return result;
}

}  // namespace corvane::filter::evaluator
