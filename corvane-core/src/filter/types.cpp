// Filter queries: their groups and rules, read all or nothing.

#include "filter/types.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "base/ascii.h"
#include "base/timestamp.h"
#include "base/unicode.h"
#include "models/json_schema.h"

namespace corvane::filter::types {

namespace jf = models::json_form;

namespace {

// The text reader and the tree reader both give this wording, so a bad child is reported alike
// whichever way the query arrived.
constexpr std::string_view kNoChild = "data did not match any variant of untagged enum QueryRuleOrGroup";
constexpr std::string_view kNoValue = "data did not match any variant of untagged enum FilterValue";

template <class Pair>
void write_pair(models::JsonWriter& w, const Pair& pair) {
  // Both items share one type, so the pair goes out as a plain two-item JSON array, the same shape
  // as a list.
  jf::write_value(w, std::vector{pair.first, pair.second});
}

// The alternatives a JSON value fits, in order; ranges are never read (a two-item list is a list).
std::optional<FilterValue> value_from_tree(const nlohmann::json& j) {
  if (j.is_string()) return FilterValue{j.get<std::string>()};
  if (j.is_number()) return FilterValue{j.get<double>()};
  if (j.is_boolean()) return FilterValue{j.get<bool>()};
  if (!j.is_array()) return std::nullopt;
  // Both flags start true and are cleared by the first item that does not fit. An empty array
  // leaves both standing and, since texts are checked first, becomes an empty text list; a mixed
  // array such as ["a", 1] clears both and fits nothing.
  bool all_strings = true;
  bool all_numbers = true;
  for (const auto& e : j) {
    all_strings = all_strings && e.is_string();
    all_numbers = all_numbers && e.is_number();
  }
  if (all_strings) return FilterValue{j.get<std::vector<std::string>>()};
  if (all_numbers) return FilterValue{j.get<std::vector<double>>()};
  return std::nullopt;
}

}  // namespace

// Defined here rather than defaulted in the class because QueryRuleOrGroup is still incomplete
// there. Comparing `rules` recurses through nested groups, and order counts: the same children in
// another order make an unequal group.
bool operator==(const QueryRuleGroup& a, const QueryRuleGroup& b) {
  return a.id == b.id && a.combinator == b.combinator && a.rules == b.rules && a.negated == b.negated &&
         a.muted == b.muted;
}

// Depth-first, stopping at the first rule found. A group holding only empty groups gives false.
// Unlike query_has_active_rules, it does not look at `muted`.
bool holds_any_rule(const QueryRuleGroup& group) {
  for (const auto& child : group.rules) {
    if (std::holds_alternative<QueryRule>(child.value)) return true;
    if (holds_any_rule(std::get<QueryRuleGroup>(child.value))) return true;
  }
  return false;
}

void append_filter_number(std::string& out, double value) {
  // JSON has no spelling for infinity or NaN. They must leave here, before the parsing below,
  // which expects digits and an exponent.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits, as d.ddde±XX.
  char buffer[40];
  // Without a precision argument to_chars gives the shortest digits that read back as the same
  // double. The longest such text, a sign, 17 digits, a point and a three-digit exponent, is 24
  // characters, so the buffer cannot overflow and the error code is not consulted.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  // The sign is written first and removed, so the layout below handles magnitudes only. Negative
  // zero therefore comes out as -0.0.
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  // atoi needs a terminated string, which a view into the buffer is not, hence the copy. It
  // accepts the leading "+" of an exponent such as +02.
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (digits == "0") {
    out += "0.0";
    return;
  }
  if (exponent >= -5 && exponent <= 15) {
    // The point falls before all the digits. 0.00015 arrives as digits "15" with exponent -4, so
    // three zeros follow "0." and the result is 0.00015.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
      return;
    }
    // `whole` is how many digits stand before the point. 404 has digits "404" and exponent 2, so
    // whole is 3 and ".0" is added; 1e3 has the single digit "1" and is padded to 1000.0; 1234.5
    // has "12345" and whole 4, so it splits after the 4.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
    return;
  }
  // Scientific layout, with the point only when there is a second digit. 1.5e-06 from to_chars
  // gives digits "15" and exponent -6, written 1.5e-6 without the padding zero.
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exponent));
}

void write_value(models::JsonWriter& w, const FilterValue& v) {
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        // Numbers bypass the general writer at every place they can occur, so that 404 is written
        // 404.0 whether alone, in a list or in a range.
        if constexpr (std::is_same_v<T, double>) {
          append_filter_number(w.buffer(), held);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          w.begin_array();
          bool first = true;
          for (double n : held) {
            w.element(first);
            append_filter_number(w.buffer(), n);
          }
          w.end_array(first);
        } else if constexpr (std::is_same_v<T, FilterValue::NumberRange>) {
          // Wrapped again as a number list, so the call comes back to the list branch above and
          // keeps its number layout.
          write_value(w, FilterValue{std::vector{held.first, held.second}});
        } else if constexpr (std::is_same_v<T, FilterValue::StringRange>) {
          write_pair(w, held);
        } else {
          jf::write_value(w, held);
        }
      },
      v.value);
}

void write_value(models::JsonWriter& w, const QueryRuleOrGroup& v) {
  // Only the held rule or group is written, with nothing to say which it is; the readers below
  // tell them apart by trying each.
  std::visit([&](const auto& held) { jf::write_value(w, held); }, v.value);
}

nlohmann::json to_value_tree(const FilterValue& v) {
  return std::visit(
      [](const auto& held) -> nlohmann::json {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, FilterValue::NumberRange>) {
          return nlohmann::json::array({held.first, held.second});
        } else if constexpr (std::is_same_v<T, FilterValue::StringRange>) {
          return nlohmann::json::array({held.first, held.second});
        } else {
          return jf::to_value_tree(held);
        }
      },
      v.value);
}

nlohmann::json to_value_tree(const QueryRuleOrGroup& v) {
  return std::visit([](const auto& held) { return jf::to_value_tree(held); }, v.value);
}

jf::ReadResult read_value(const nlohmann::json& j, FilterValue& out) {
  auto value = value_from_tree(j);
  if (!value) return std::unexpected(std::string(kNoValue));
  // `out` is assigned only once the value is known to fit, so a refused value leaves it as it was.
  out = std::move(*value);
  return {};
}

jf::ReadResult read_value(const nlohmann::json& j, QueryRuleOrGroup& out) {
  // The rule is tried first, so JSON that would read as either is a rule. Each attempt fills its
  // own local, and its error is dropped in favour of the shared message, so a half-read rule never
  // reaches `out`.
  if (QueryRule rule; jf::read_value(j, rule)) {
    out.value = std::move(rule);
    return {};
  }
  if (QueryRuleGroup group; jf::read_value(j, group)) {
    out.value = std::move(group);
    return {};
  }
  return std::unexpected(std::string(kNoChild));
}

jf::TextResult read_text(base::JsonReader& r, FilterValue& out) {
  // A tree is enough here, unlike for a child: objects fit no alternative, so a repeated key
  // inside one cannot change the outcome.
  auto tree = jf::read_text_any(r);
  if (!tree) return std::unexpected(tree.error());
  auto value = value_from_tree(*tree);
  if (!value) return std::unexpected(r.error_here(std::string(kNoValue)));
  out = std::move(*value);
  return {};
}

jf::TextResult read_text(base::JsonReader& r, QueryRuleOrGroup& out) {
  // The child is read over twice, from its own text, so that a key repeated inside it is still
  // refused (a value tree would keep one of the two).
  if (auto kind = r.peek(); !kind) return std::unexpected(kind.error());
  const std::size_t start = r.offset();
  // This moves the caller's reader past the whole child before either attempt. Both attempts run
  // on readers of their own, so where they stop does not affect where the caller continues.
  if (auto skipped = r.skip_value(); !skipped) return skipped;
  const std::string_view text = r.consumed_since(start);
  {
    base::JsonReader attempt(text);
    QueryRule rule;
    if (jf::read_text(attempt, rule)) {
      out.value = std::move(rule);
      return {};
    }
  }
  // A fresh reader over the same text, because the failed rule attempt may have stopped anywhere
  // inside it.
  base::JsonReader attempt(text);
  QueryRuleGroup group;
  if (jf::read_text(attempt, group)) {
    out.value = std::move(group);
    return {};
  }
  return std::unexpected(r.error_here(std::string(kNoChild)));
}

std::expected<QueryRuleGroup, std::string> read_query_text(std::string_view text) {
  // The top level is read directly as a group and is never tried as a rule, so faults in its own
  // fields keep their specific message instead of the untagged one.
  return jf::from_json_text<QueryRuleGroup>(text);
}

std::expected<QueryRuleGroup, std::string> read_query_value(const nlohmann::json& value) {
  return jf::from_value_tree<QueryRuleGroup>(value);
}

}  // namespace corvane::filter::types

namespace corvane::filter::types {

namespace {

// A whole trimmed text read as a finite decimal number (sign, fraction, exponent).
std::optional<double> read_number(std::string_view text) {
  text = base::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') {  // from_chars takes only "-"
    digits.remove_prefix(1);
    // Once the "+" is gone from_chars would accept a "-", so "+-5" would read as -5 without this
    // check.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  }
  double out = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The end check refuses trailing text such as "12px" and the error code refuses overflow such as
  // "1e999". The finite check is needed because from_chars also reads "inf" and "nan".
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads 1 or 2 digits (or, for the year, an optional sign and at least one digit) at `pos`.
std::optional<int> read_field(std::string_view s, std::size_t& pos, bool year) {
  bool negative = false;
  if (year && pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  const std::size_t start = pos;
  // Nine digits keep the year below 1,000,000,000, which fits an int. Further digits stay unread,
  // so the separator the caller expects next is not found and the text is refused.
  const std::size_t limit = year ? 9 : 2;
  long value = 0;
  while (pos < s.size() && is_digit(s[pos]) && pos - start < limit) value = value * 10 + (s[pos++] - '0');
  if (pos == start) return std::nullopt;
  return static_cast<int>(negative ? -value : value);
}

// Steps over `c` only when it is there; on a mismatch `pos` does not move.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The fields of a local time before any zone is applied. `nanos` is 0 to 999,999,999. The day is
// checked against 31 when read, and against its own month only by days_in_month_ok.
struct WallClock {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};

// "%Y-%m-%dT%H:%M", then with ":%S", then with ":%S.fraction", each matching the whole text.
std::optional<WallClock> read_wall_clock(std::string_view s) {
  std::size_t pos = 0;
  WallClock w{};
  auto y = read_field(s, pos, true);
  if (!y || !expect(s, pos, '-')) return std::nullopt;
  auto mo = read_field(s, pos, false);
  if (!mo || !expect(s, pos, '-')) return std::nullopt;
  auto d = read_field(s, pos, false);
  if (!d || !expect(s, pos, 'T')) return std::nullopt;
  auto h = read_field(s, pos, false);
  if (!h || !expect(s, pos, ':')) return std::nullopt;
  auto mi = read_field(s, pos, false);
  if (!mi) return std::nullopt;
  // Seconds and nanos start at zero, so a text that ends after the minutes is complete as it
  // stands.
  w = {*y, *mo, *d, *h, *mi, 0, 0};
  if (pos < s.size()) {
    if (!expect(s, pos, ':')) return std::nullopt;
    auto sec = read_field(s, pos, false);
    if (!sec) return std::nullopt;
    w.second = *sec;
    if (pos < s.size()) {
      if (!expect(s, pos, '.') || pos >= s.size()) return std::nullopt;
      // The first fraction digit is worth 100,000,000 ns and each next one a tenth of that: ".25"
      // gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are
      // accepted but add nothing.
      int64_t scale = 100'000'000;
      while (pos < s.size() && is_digit(s[pos])) {
        w.nanos += (s[pos++] - '0') * scale;
        scale /= 10;
      }
      if (pos < s.size()) return std::nullopt;
    }
  }
  // Only the year can carry a sign, so hour, minute and second need no lower bound. The month must
  // be checked here because days_in_month_ok uses it as an array index.
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > 31 || w.hour > 23 || w.minute > 59 || w.second > 60)
    return std::nullopt;
  if (w.second == 60) return std::nullopt;  // leap seconds are not wall times here
  return w;
}

// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097
  // + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to get the floor;
  // year -1 is in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool days_in_month_ok(const WallClock& w) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (w.year % 4 == 0 && w.year % 100 != 0) || w.year % 400 == 0;
  // The comparison adds a day to February in leap years: the 29th passes for 2024 and 2000 but not
  // for 2023 or 1900.
  return w.day <= kDays[w.month - 1] + (w.month == 2 && leap);
}

// The local offset in seconds at a UTC instant.
std::optional<int64_t> local_offset_at(int64_t utc_seconds) {
  const auto t = static_cast<std::time_t>(utc_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  // Seconds east of UTC, so local time is UTC plus this value, which is why the caller subtracts
  // it from a wall time.
  return tm.tm_gmtoff;
}

// The earliest instant whose local wall time is `wall_seconds` (the wall time counted as if it were
// UTC), trying the offsets in force a day either side; none when the wall time does not occur.
std::optional<int64_t> earliest_local_instant(int64_t wall_seconds) {
  std::optional<int64_t> best;
  for (const int64_t probe : {wall_seconds - 86400, wall_seconds, wall_seconds + 86400}) {
    const auto offset = local_offset_at(probe);
    if (!offset) continue;
    const int64_t candidate = wall_seconds - *offset;
    const auto actual = local_offset_at(candidate);
    // A candidate counts only if converting it back gives the wanted wall time, which rules out
    // offsets not in force at that instant. When clocks go back from UTC-4 to UTC-5, 01:30 fits
    // both 05:30 and 06:30 UTC, and the smaller, 05:30, is kept.
    if (actual && candidate + *actual == wall_seconds && (!best || candidate < *best)) best = candidate;
  }
  return best;
}

}  // namespace

std::optional<double> FilterValue::as_number() const {
  if (const auto* n = std::get_if<double>(&value)) return *n;
  if (const auto* s = std::get_if<std::string>(&value)) return read_number(*s);
  return std::nullopt;
}

std::optional<std::pair<double, double>> FilterValue::as_number_range() const {
  if (const auto* r = std::get_if<NumberRange>(&value)) return *r;
  if (const auto* l = std::get_if<std::vector<double>>(&value); l && l->size() >= 2)
    return std::pair{(*l)[0], (*l)[1]};
  // Both texts must read as numbers; one that does not makes the whole range none rather than half
  // a range.
  if (const auto* l = std::get_if<std::vector<std::string>>(&value); l && l->size() >= 2) {
    const auto low = read_number((*l)[0]);
    const auto high = read_number((*l)[1]);
    if (low && high) return std::pair{*low, *high};
  }
  return std::nullopt;
}

// Numbers are not converted: neither 1 nor the text "1" is a boolean.
std::optional<bool> FilterValue::as_bool() const {
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* s = std::get_if<std::string>(&value)) {
    const auto text = base::trim_white_space(*s);
    if (base::equals_ignore_ascii_case(text, "true")) return true;
    if (base::equals_ignore_ascii_case(text, "false")) return false;
  }
  return std::nullopt;
}

bool query_has_active_rules(const QueryRuleGroup& group) {
  // Returning before the children are looked at is what makes a muted group hide everything inside
  // it. `combinator` and `negated` play no part, so a negated group with only muted rules still
  // counts as inactive.
  if (group.muted) return false;
  for (const auto& child : group.rules) {
    if (const auto* rule = std::get_if<QueryRule>(&child.value)) {
      if (!rule->muted) return true;
    } else if (query_has_active_rules(std::get<QueryRuleGroup>(child.value))) {
      return true;
    }
  }
  return false;
}

std::optional<int64_t> parse_filter_timestamp(std::string_view text) {
  text = base::trim_white_space(text);
  // A text with an offset names an exact instant and does not depend on the machine's time zone.
  // Only what this parse refuses is tried as a local wall time.
  if (auto instant = base::Timestamp::parse(text)) return instant->unix_millis();
  const auto wall = read_wall_clock(text);
  if (!wall || !days_in_month_ok(*wall)) return std::nullopt;
  const int64_t wall_seconds = days_from_civil(wall->year, wall->month, wall->day) * 86400 +
                               wall->hour * 3600 + wall->minute * 60 + wall->second;
  auto instant = earliest_local_instant(wall_seconds);
  // If 02:30 is skipped, no instant maps back to it, and the second try finds 03:30. Where the
  // clocks jumped by much more than an hour, the moved time may not occur either, and the result
  // is none.
  if (!instant) instant = earliest_local_instant(wall_seconds + 3600);  // skipped by clocks going forward
  if (!instant) return std::nullopt;
  // Floor division keeps times before 1970 consistent with dropping the sub-millisecond part.
  return *instant * 1000 + wall->nanos / 1'000'000;
}

}  // namespace corvane::filter::types

namespace corvane::filter::types {

nlohmann::json QueryRuleOrGroup::json_schema(models::json_form::SchemaBuilder& builder) {
  // The rule is listed before the group, the order in which the readers try them.
  return {{"description", "Either a single rule or a nested group"},
          {"anyOf",
           nlohmann::json::array({builder.schema_of<QueryRule>(), builder.schema_of<QueryRuleGroup>()})}};
}

nlohmann::json FilterValue::json_schema(models::json_form::SchemaBuilder&) {
  using J = nlohmann::json;
  const J text = {{"type", "string"}};
  const J number = {{"type", "number"}, {"format", "double"}};
  // One schema per position with both limits at 2 describes exactly two items. Such an array also
  // fits the list schemas, and reading it gives a list, not a range.
  const auto pair = [](const J& item) {
    return J{{"type", "array"}, {"prefixItems", J::array({item, item})}, {"minItems", 2}, {"maxItems", 2}};
  };
  return {{"description", "Value types for filter rules"},
          {"anyOf", J::array({text,
                              number,
                              {{"type", "boolean"}},
                              {{"type", "array"}, {"items", text}},
                              {{"type", "array"}, {"items", number}},
                              pair(number),
                              pair(text)})}};
}

}  // namespace corvane::filter::types
