// Filter values read as numbers, ranges and booleans, the active rules of a query, and timestamps
// with offsets or in local wall time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "filter/types.h"

namespace corvane::filter::types {
namespace {

// Text is trimmed, may carry one sign, and must be a finite number to its last character: " 12 "
// gives 12, while "12px" and "+-7" give nothing. "1e999" is well formed but exceeds a double, so
// it is refused together with "inf". Booleans and lists are not converted, not even a list of one
// number.
TEST(FilterValueTest, AsNumber) {
  struct Case {
    FilterValue value;
    std::optional<double> want;
  } cases[] = {
      {{3.5}, 3.5},
      {{std::string(" 12 ")}, 12},
      {{std::string("-1.5e2")}, -150},
      {{std::string("+7")}, 7},
      {{std::string("+-7")}, std::nullopt},
      {{std::string("inf")}, std::nullopt},
      {{std::string("NaN")}, std::nullopt},
      {{std::string("1e999")}, std::nullopt},
      {{std::string("12px")}, std::nullopt},
      {{std::string("")}, std::nullopt},
      {{true}, std::nullopt},
      {{std::vector<double>{1}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.value.as_number(), c.want) << models::json_form::write_compact(c.value);
}

TEST(FilterValueTest, AsNumberRangeAndAsBool) {
  using Range = std::optional<std::pair<double, double>>;
  // Taking the value as a parameter lets the calls below build it from a brace list.
  const auto range = [](FilterValue v) { return v.as_number_range(); };
  // The bounds come back in the order given; 5 and 1 are not swapped.
  EXPECT_EQ(range({FilterValue::NumberRange{5, 1}}), (Range{{5, 1}}));
  // Entries past the second are ignored, but with fewer than two there is no range.
  EXPECT_EQ(range({std::vector<double>{1, 2, 3}}), (Range{{1, 2}}));
  EXPECT_EQ(range({std::vector<double>{1}}), Range{});
  // The third text is not a number and does no harm, since only the first two are read. Below,
  // "inf" is the second and spoils the range.
  EXPECT_EQ((FilterValue{std::vector<std::string>{" 1", "2 ", "x"}}.as_number_range()), (Range{{1, 2}}));
  EXPECT_EQ((FilterValue{std::vector<std::string>{"1", "inf"}}.as_number_range()), Range{});
  // A string range is not converted even when both ends look numeric, unlike a list of the same
  // texts.
  EXPECT_EQ((FilterValue{FilterValue::StringRange{"1", "2"}}.as_number_range()), Range{});
  EXPECT_EQ(FilterValue{std::string("1")}.as_number_range(), Range{});

  EXPECT_EQ(FilterValue{false}.as_bool(), false);
  // Text is trimmed and compared without regard to case, but only the words true and false count.
  // The number 1 is not read as true.
  EXPECT_EQ(FilterValue{std::string(" TRUE ")}.as_bool(), true);
  EXPECT_EQ(FilterValue{std::string("False")}.as_bool(), false);
  EXPECT_EQ(FilterValue{std::string("yes")}.as_bool(), std::nullopt);
  EXPECT_EQ(FilterValue{1.0}.as_bool(), std::nullopt);
}

// Only the muted flag matters to the callers; the condition itself is a fixed placeholder that is
// not evaluated here.
QueryRuleOrGroup rule(bool muted) {
  return {QueryRule{"r", QueryField::Url, "contains", {std::string("a")}, muted}};
}
QueryRuleGroup group(std::vector<QueryRuleOrGroup> rules, bool muted = false) {
  return {"g", Combinator::And, std::move(rules), false, muted};
}

// A query is active when at least one unmuted rule can be reached through unmuted groups only.
// Nesting empty groups adds nothing, and a muted group hides the live rules inside it.
TEST(FilterQueryTest, ActiveRules) {
  EXPECT_FALSE(query_has_active_rules(group({})));
  EXPECT_FALSE(query_has_active_rules(group({rule(true)})));
  EXPECT_FALSE(query_has_active_rules(group({{group({})}, {group({{group({})}})}})));
  EXPECT_FALSE(query_has_active_rules(group({rule(false)}, true)));
  EXPECT_FALSE(query_has_active_rules(group({{group({rule(false)}, true)}})));
  EXPECT_TRUE(query_has_active_rules(group({rule(true), rule(false)})));
  // Depth does not matter: one live rule two groups down is enough.
  EXPECT_TRUE(query_has_active_rules(group({{group({{group({rule(false)})}})}})));
  // Muted rules still count as rules for the saved-filter check.
  EXPECT_TRUE(holds_any_rule(group({rule(true)})));
}

// Runs a test body in a chosen local time zone and puts the previous one back.
struct ZoneGuard {
  explicit ZoneGuard(const char* zone) {
    // Copied into a string, because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* old = std::getenv("TZ")) previous = old;
    setenv("TZ", zone, 1);
    // The C library must be told to read TZ again, here and when the old value is restored.
    tzset();
  }
  ~ZoneGuard() {
    // An unset variable is removed again rather than set to empty, which the C library treats as a
    // different setting.
    previous ? setenv("TZ", previous->c_str(), 1) : unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> previous;
};

// Text without an offset is read in the local zone, so 11:00 in Berlin in January equals 10:00Z.
// Seconds may be left out, but a colon or dot must be followed by digits, and the separator must
// be a T. Fractions are cut to milliseconds, .123999 becoming 123, and times before 1970 are
// negative.
TEST(FilterTimestampTest, OffsetsAndLocalWallTimes) {
  // The zone must be set before the first parse and known to the system's zone data, or the rows
  // without an offset give other instants.
  ZoneGuard zone("Europe/Berlin");
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2024-01-15T10:00:00Z", 1705312800000},
      {" 2024-01-15T10:00:00.123999Z ", 1705312800123},
      {"2024-01-15T12:00:00+02:00", 1705312800000},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-01-15T11:00", 1705312800000},  // CET is +01:00
      {"2024-01-15T11:00:30", 1705312830000},
      {"2024-01-15T11:00:30.5", 1705312830500},
      {"2024-07-15T12:00:00", 1721037600000},  // CEST is +02:00
      {"2024-03-31T02:30", 1711848600000},     // skipped: read as 03:30 CEST
      {"2024-10-27T02:30", 1729989000000},     // repeated: the earlier, CEST
      {"2024-01-15 11:00", std::nullopt},
      {"2024-01-15T11:00:", std::nullopt},
      {"2024-01-15T11:00:30.", std::nullopt},
      {"2024-02-30T11:00", std::nullopt},
      {"2024-01-15T24:00", std::nullopt},
      {"2024-01-15", std::nullopt},
      {"", std::nullopt},
      {"now", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_filter_timestamp(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace corvane::filter::types
