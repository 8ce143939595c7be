// Timestamps: UTC out with the shortest exact fraction, the relaxed form in with its offset, the
// parser's reasons, the supported years, millisecond rounding and ordering.
#include "base/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"

namespace corvane::base {
namespace {

// Dereferences the result without a check, so arguments must lie within kMinSeconds and
// kMaxSeconds, with nanoseconds below 1'000'000'000.
Timestamp at(int64_t seconds, uint32_t nanoseconds = 0) {
  return *Timestamp::from_unix(seconds, nanoseconds);
}

// The fraction is written in groups of three digits, with as few groups as keep it exact:
// 120'000'000 ns gives .120, 120'000 gives .000120, 120 gives .000000120, and zero gives no
// fraction at all. Nanoseconds count forward from the second even before 1970, so second -1 plus
// 999'000'000 ns is one millisecond before the epoch.
TEST(Timestamp, WritesUtcWithTheShortestExactFraction) {
  const struct {
    Timestamp value;
    const char* text;
  } cases[] = {
      {Timestamp(), "1970-01-01T00:00:00Z"},
      {at(1714550400), "2024-05-01T08:00:00Z"},
      {at(1714550400, 120'000'000), "2024-05-01T08:00:00.120Z"},
      {at(1714550400, 120'000), "2024-05-01T08:00:00.000120Z"},
      {at(1714550400, 120), "2024-05-01T08:00:00.000000120Z"},
      {at(1714550400, 500'000'000), "2024-05-01T08:00:00.500Z"},
      {at(1714550400, 123'456'789), "2024-05-01T08:00:00.123456789Z"},
      {at(1709164800), "2024-02-29T00:00:00Z"},
      {at(-1, 999'000'000), "1969-12-31T23:59:59.999Z"},
      {at(Timestamp::kMinSeconds), "0000-01-01T00:00:00Z"},
      {at(-59011459200), "0100-01-01T00:00:00Z"},
      {at(Timestamp::kMaxSeconds, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.to_rfc3339(), c.text);
    // The written form must read back to the same value, so each row checks both directions.
    EXPECT_EQ(Timestamp::parse(c.text), c.value) << c.text;
  }
}

// The offset is subtracted to reach UTC: 10:00 at -02:30 becomes 12:30, and 10:00 at +23:59 falls
// on the day before. The year limits apply to the UTC result and not to the local date, so 23:30
// on the last day of year -1 at -01:00 is accepted as 00:30 on the first day of year 0. Fraction
// digits past the ninth are dropped.
TEST(Timestamp, ReadsTheRelaxedFormAndConvertsToUtc) {
  const struct {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
      {"2024-05-01T10:00:00+0200", "2024-05-01T08:00:00Z"},
      {"2024-05-01T10:00:00-02 30", "2024-05-01T12:30:00Z"},
      {"2024-05-01T10:00:00\u221202:30", "2024-05-01T12:30:00Z"},
      {"2024-05-01T10:00:00+23:59", "2024-04-30T10:01:00Z"},
      {"2024-05-01 10:00:00.5z", "2024-05-01T10:00:00.500Z"},
      {"2024-05-01t10:00:00 uTc", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00UTC", "2024-05-01T10:00:00Z"},
      {" 2024 - 5 - 1T 9 :0 : 7 \t Z \u00A0\n", "2024-05-01T09:00:07Z"},
      {"+2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"-0001-12-31T23:30:00-01:00", "0000-01-01T00:30:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      // Unix time has no leap second: :60 is the first second of the next minute.
      {"2016-12-31T23:59:60.25Z", "2017-01-01T00:00:00.250Z"},
  };
  for (const auto& c : cases) {
    const auto read = Timestamp::parse(c.text);
    // Stops the test before the dereference below if parsing failed, and names the input and the
    // reason.
    ASSERT_TRUE(read.has_value()) << c.text << ": " << timestamp_error_message(read.error());
    EXPECT_EQ(read->to_rfc3339(), c.utc) << c.text;
  }
}

// The reasons have an order: 30 February alone is out of range, but with text after the Z it
// reports trailing input, so that day is checked against its month only after the whole text is
// read. An unsigned year has four digits, so the fifth digit of 10000 is an invalid character,
// while +10000 is read in full and then refused for its range. The range also covers the UTC
// result: 9999-12-31T23:59:59-00:01 would land in year 10000.
TEST(Timestamp, RefusesWithTheParserReason) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:00", "premature end of input"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01T10:00:00  ", "premature end of input"},
      {"2024-05-01T10:00:00+02", "premature end of input"},
      {"2024-05-01T10:00:00+02:0", "premature end of input"},
      {"2024-05-01T10:00:00.", "premature end of input"},
      {"-", "premature end of input"},
      {"x2024-05-01T10:00:00Z", "input contains invalid characters"},
      {"2024/05/01T10:00:00Z", "input contains invalid characters"},
      {"2024-a5-01T10:00:00Z", "input contains invalid characters"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"2024-05-01\t10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10-00-00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00 GMT", "input contains invalid characters"},
      {"2024-05-01T10:00:00+2:00", "input contains invalid characters"},
      {"2024-05-01T10:00:00\u00B102:00", "input contains invalid characters"},
      {"10000-01-01T00:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00Zjunk", "trailing input"},
      {"2024-05-01T10:00:00Z x", "trailing input"},
      {"2024-05-01T10:00:00+02:00:00", "trailing input"},
      {"2024-02-30T00:00:00Z x", "trailing input"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-00-01T00:00:00Z", "input is out of range"},
      {"2024-05-32T00:00:00Z", "input is out of range"},
      {"2024-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:60:00Z", "input is out of range"},
      {"2024-05-01T10:00:61Z", "input is out of range"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
      {"2024-05-01T10:00:00+02:60", "input is out of range"},
      {"+10000-01-01T00:00:00Z", "input is out of range"},
      {"+99999999999-01-01T00:00:00Z", "input is out of range"},
      {"9999-12-31T23:59:59-00:01", "input is out of range"},
      {"9999-12-31T23:59:60Z", "input is out of range"},
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
  };
  for (const auto& c : cases) {
    const auto read = Timestamp::parse(c.text);
    // The streamed text is evaluated only when the assertion fails, that is, when a value is
    // present to dereference.
    ASSERT_FALSE(read.has_value()) << c.text << " read as " << read->to_rfc3339();
    EXPECT_EQ(timestamp_error_message(read.error()), c.message) << c.text;
  }
}

TEST(Timestamp, KeepsToTheSupportedYears) {
  // Both limits are themselves valid, as the earlier tables show, so these two calls try the first
  // second outside each end.
  EXPECT_FALSE(Timestamp::from_unix(Timestamp::kMinSeconds - 1));
  EXPECT_FALSE(Timestamp::from_unix(Timestamp::kMaxSeconds + 1));
  // A full second of nanoseconds is refused and not carried into the seconds.
  EXPECT_FALSE(Timestamp::from_unix(0, 1'000'000'000));
  EXPECT_FALSE(Timestamp::from_utc(2023, 2, 29));
  EXPECT_FALSE(Timestamp::from_utc(2024, 5, 1, 24));
  EXPECT_FALSE(Timestamp::from_utc(10000, 1, 1));
  // The last argument is nanoseconds, so 120 here is 120 ns and not 120 ms.
  EXPECT_EQ(Timestamp::from_utc(2024, 5, 1, 8, 0, 0, 120), at(1714550400, 120));
}

TEST(Timestamp, ConvertsMillisecondsRoundingDown) {
  // Rounding goes toward the past: -1 ms becomes second -1 plus 999 ms.
  EXPECT_EQ(Timestamp::from_unix_millis(-1), at(-1, 999'000'000));
  EXPECT_EQ(Timestamp::from_unix_millis(1714550400120), at(1714550400, 120'000'000));
  // This instant is 1 ns before the epoch. Rounding down gives -1, where truncating toward zero
  // would give 0.
  EXPECT_EQ(at(-1, 999'999'999).unix_millis(), -1);
  EXPECT_EQ(at(1, 999'999'999).unix_millis(), 1999);
  EXPECT_EQ(at(Timestamp::kMinSeconds).unix_millis(), Timestamp::kMinSeconds * 1000);
  // Adding 1000 reaches the first millisecond of the next second. Adding up to 999 would still
  // fall within the last supported one.
  EXPECT_FALSE(Timestamp::from_unix_millis(Timestamp::kMaxSeconds * 1000 + 1000));
  // One millisecond below the minimum rounds down to the second before it, which is out of range.
  EXPECT_FALSE(Timestamp::from_unix_millis(Timestamp::kMinSeconds * 1000 - 1));
}

TEST(Timestamp, OrdersBySecondsThenNanoseconds) {
  // Because nanoseconds are never negative, comparing seconds first gives time order before the
  // epoch too: this value is 1 ns earlier than second 0.
  EXPECT_LT(at(-1, 999'999'999), at(0));
  EXPECT_LT(at(1, 5), at(2, 0));
  EXPECT_LT(at(2, 4), at(2, 5));
  EXPECT_EQ(at(2, 5), at(2, 5));
}

TEST(Timestamp, NowTakesTheClockWallTime) {
  using namespace std::chrono;
  ManualClock clock(WallTime(seconds(1714550400) + nanoseconds(120)));
  EXPECT_EQ(Timestamp::now(clock), at(1714550400, 120));
  // -1.5 s is not a whole second, so it rounds down to -2 and leaves 500'000'000 ns to count
  // forward.
  clock.set_wall(WallTime(-milliseconds(1500)));
  EXPECT_EQ(Timestamp::now(clock), at(-2, 500'000'000));
  // Without a clock argument the value changes from run to run, so only a lower bound can be
  // checked.
  EXPECT_GT(Timestamp::now(), at(1714550400));
}

}  // namespace
}  // namespace corvane::base
