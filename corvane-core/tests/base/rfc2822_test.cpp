// Dates as HAR writes them: RFC 2822 with its zones for cookie expiries, and RFC 3339 with exactly
// three fraction digits, cut, not rounded.
#include "base/rfc2822.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::base {
namespace {

// The date as HAR writes a cookie's expiry, or "none".
std::string read(std::string_view text) {
  const auto date = parse_rfc2822(text);
  if (!date) return "none";
  // A date that parses but cannot be written at its own offset gives "unwritable", so a case
  // expecting "none" passes only if the parser itself refused the text.
  return date->instant.to_rfc3339_seconds_at(date->offset_minutes).value_or("unwritable");
}

TEST(Rfc2822, DatesAndZones) {
  // Short years are widened: 15 becomes 2015, 99 becomes 1999, and the three-digit 115 counts from
  // 1900 to give 2015. A day name has to match the date, so 29 Feb 2015 is tried under two names
  // to show that the missing leap day is refused by itself. The last two rows are in range as
  // local times but not in UTC: 23:59:59 at -0100 on the last day of 9999 falls in year 10000.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", "2015-10-21T07:28:00Z"},
      {"wed, 21 oct 2015 07:28:00 gmt", "2015-10-21T07:28:00Z"},
      {"21 Oct 2015 07:28:00 UT", "2015-10-21T07:28:00Z"},
      {"Wed, 1 Oct 2014 7:28:00 GMT", "none"},  // the hour takes two digits
      {"Wed, 1 Oct 2014 07:28:00 GMT", "2014-10-01T07:28:00Z"},
      {"Wed, 21 Oct 2015 07:28 +0200", "2015-10-21T07:28:00+02:00"},
      {"Wed, 21 Oct 2015 07:28:00 -0930", "2015-10-21T07:28:00-09:30"},
      {"Wed, 21 Oct 2015 07:28:00 -0000", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 07:28:00 EST", "2015-10-21T07:28:00-05:00"},
      {"Wed, 21 Oct 2015 07:28:00 PDT", "2015-10-21T07:28:00-07:00"},
      {"Wed, 21 Oct 2015 07:28:00 Z", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 07:28:00 J", "none"},
      {"Wed, 21 Oct 2015 07:28:00 CEST", "none"},
      {"  Wed , 21 Oct 2015 07 : 28 : 00 GMT (a (nested) comment)  ", "2015-10-21T07:28:00Z"},
      {"Wed, 21 Oct 2015 07:28:00 GMT (unclosed", "none"},
      {"Wed, 21 Oct 15 07:28:00 GMT", "2015-10-21T07:28:00Z"},
      {"Thu, 21 Oct 99 07:28:00 GMT", "1999-10-21T07:28:00Z"},
      {"Wed, 21 Oct 115 07:28:00 GMT", "2015-10-21T07:28:00Z"},
      {"Thu, 21 Oct 2015 07:28:00 GMT", "none"},  // 21 October 2015 was a Wednesday
      {"Wed, 29 Feb 2015 07:28:00 GMT", "none"},
      {"Sun, 29 Feb 2015 07:28:00 GMT", "none"},
      {"Sat, 29 Feb 2020 23:59:59 GMT", "2020-02-29T23:59:59Z"},
      {"Wed, 21 Oct 2015 24:00:00 GMT", "none"},
      {"Wed, 21 Oct 2015 07:60:00 GMT", "none"},
      {"Wed, 21 Oct 2015 07:28:60 GMT", "none"},
      {"Wed, 21 Oct 2015 07:28:00 +2400", "none"},
      {"Wed, 21 Oct 2015 07:28:00 +0160", "none"},
      {"Wed, 21 Oct 2015 07:28:00", "none"},
      {"Wed, 21 Oct 2015 07:28:00 GMT trailing", "none"},
      {"Wed, 21-Oct-2015 07:28:00 GMT", "none"},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", "none"},
      {"Wed Oct 21 07:28:00 2015", "none"},
      {"", "none"},
      {"Fri, 31 Dec 9999 23:59:59 -0100", "none"},
      {"Sat, 01 Jan 0000 00:00:00 +0100", "none"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;

  // The table sees only local time, where a shift missed both in reading and in writing would
  // cancel out. Here the instant is checked in UTC: 07:28 less 120 minutes is 05:28, with the
  // offset kept beside it, positive for east.
  const auto zoned = parse_rfc2822("Wed, 21 Oct 2015 07:28:00 +0200");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->instant.to_rfc3339(), "2015-10-21T05:28:00Z");
  EXPECT_EQ(zoned->offset_minutes, 120);
}

TEST(Rfc3339Millis, AlwaysThreeDigitsCut) {
  // Rounding would turn 123'999'999 ns into .124, and would carry the last case into year 10000.
  // Before 1970 the fraction still counts forward from its second, so 5'000'000 ns reads .005,
  // padded with zeros.
  const std::pair<Timestamp, std::string_view> cases[] = {
      {*Timestamp::from_utc(2024, 5, 1, 10, 20, 30), "2024-05-01T10:20:30.000Z"},
      {*Timestamp::from_utc(2024, 5, 1, 10, 20, 30, 123'999'999), "2024-05-01T10:20:30.123Z"},
      {*Timestamp::from_utc(1969, 12, 31, 23, 59, 59, 5'000'000), "1969-12-31T23:59:59.005Z"},
      {*Timestamp::from_unix(Timestamp::kMaxSeconds, 999'999'999), "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& [instant, text] : cases) EXPECT_EQ(instant.to_rfc3339_millis(), text);
}

}  // namespace
}  // namespace corvane::base
