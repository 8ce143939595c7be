// A UTC instant to the nanosecond in the years 0000 to 9999, with its RFC 3339 text form and the relaxed
// reader of timestamps found in records.

#include "base/timestamp.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

#include "base/clock.h"
#include "base/unicode.h"

namespace corvane::base {

namespace {

// Converts between calendar fields, Unix seconds and RFC 3339 text. Reading runs a cursor over the
// text, turns the fields into days and seconds since 1970, subtracts the offset and lets from_unix
// decide whether the instant is in range. Writing goes the other way, from seconds to a day number
// and time of day, then to zero-padded digits; the other text forms are built by trimming or
// extending what append_rfc3339 wrote. Negative instants are split by rounding down, so the
// nanoseconds and the time of day stay non-negative.
constexpr int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Counting years from March puts the leap day at the end of the year, so month lengths follow
  // one formula. 2024-05-01 gives era 5, year_of_era 24, day_of_year 61 and day_of_era 8827, hence
  // day 19844.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // falls in era -1 with year_of_era 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + static_cast<int64_t>(day_of_era) - 719'468;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, with the same March-based year. Day 19844 gives era 5,
// day_of_era 8827, year_of_era 24 and day_of_year 61, which is May 1, 2024.
constexpr CivilDate civil_from_days(int64_t days) {
  days += 719'468;
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
  // The corrections take out the leap days of earlier years in the era, so that dividing by 365
  // cannot run ahead near a year's end.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February belong to the March-based year before, so they get one year back.
  return {static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// `month` must already be within 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is
// not.
constexpr unsigned days_in_month(int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// These tie the day arithmetic to the limits in the header: changing either side alone stops the
// build.
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(0, 1, 1) * kSecondsPerDay == Timestamp::kMinSeconds);
static_assert(days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1 == Timestamp::kMaxSeconds);

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Walks the text of a timestamp. Each step either consumes its piece or records why it could not;
// the first failure is the reader's answer.
struct Cursor {
  // A view into the caller's text that shrinks from the front as pieces are consumed.
  std::string_view rest;
  // Meaningful only after a step has returned false.
  TimestampError error = TimestampError::Invalid;

  bool fail(TimestampError why) {
    error = why;
    return false;
  }

  void skip_white_space() {
    const std::string_view trimmed = trim_white_space(rest);
    // Only leading white space goes. The pointer difference needs trim_white_space to return a
    // view into `rest` itself.
    rest.remove_prefix(static_cast<std::size_t>(trimmed.data() - rest.data()));
  }

  // One to `max_digits` ASCII digits; more digits are left for the next step.
  bool number(std::size_t max_digits, int64_t& out) {
    if (rest.empty()) return fail(TimestampError::TooShort);
    int64_t value = 0;
    std::size_t i = 0;
    for (; i < rest.size() && i < max_digits && is_digit(rest[i]); ++i) {
      const int digit = rest[i] - '0';
      // Tested before multiplying, so a long run of digits after a signed year is refused instead
      // of overflowing.
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return fail(TimestampError::OutOfRange);
      value = value * 10 + digit;
    }
    if (i == 0) return fail(TimestampError::Invalid);
    rest.remove_prefix(i);
    out = value;
    return true;
  }

  // White space, then a number of one or two digits within [low, high].
  bool field(int64_t low, int64_t high, int64_t& out) {
    skip_white_space();
    // A third digit is left behind and fails the next step: in "2024-123" the month reads as 12
    // and the separator then meets "3".
    if (!number(2, out)) return false;
    return out >= low && out <= high ? true : fail(TimestampError::OutOfRange);
  }

  // White space, then `c`.
  bool separator(char c) {
    skip_white_space();
    if (rest.empty()) return fail(TimestampError::TooShort);
    if (rest[0] != c) return fail(TimestampError::Invalid);
    rest.remove_prefix(1);
    return true;
  }

  // Four digits at most without a sign; any number of digits after "+" or "-".
  bool year(int64_t& out) {
    skip_white_space();
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      const bool negative = rest[0] == '-';
      rest.remove_prefix(1);
      if (!number(std::numeric_limits<std::size_t>::max(), out)) return false;
      if (negative) out = -out;
    } else if (!number(4, out)) {
      return false;
    }
    // Years far outside 0000 to 9999 pass here and are refused by from_unix in parse; this bound
    // keeps the seconds computed there within int64_t.
    const bool fits =
        out >= std::numeric_limits<int32_t>::min() && out <= std::numeric_limits<int32_t>::max();
    return fits ? true : fail(TimestampError::OutOfRange);
  }

  // White space is not skipped first, because a space is itself a valid separator.
  bool date_time_separator() {
    if (rest.empty()) return fail(TimestampError::TooShort);
    if (rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ') return fail(TimestampError::Invalid);
    rest.remove_prefix(1);
    return true;
  }

  // "." and at least one digit, right after the seconds; digits past the ninth are dropped.
  bool fraction(uint32_t& nanoseconds) {
    nanoseconds = 0;
    if (rest.empty() || rest[0] != '.') return true;
    rest.remove_prefix(1);
    const std::size_t before = rest.size();
    int64_t value;
    if (!number(9, value)) return false;
    // Indexed by the number of digits read: ".12" reads 12 from two digits, and 12 * 10'000'000 is
    // 120'000'000 ns. Index 0 is never used, since number() fails without a digit.
    constexpr uint32_t kScale[] = {0, 100'000'000, 10'000'000, 1'000'000, 100'000, 10'000, 1'000, 100, 10, 1};
    nanoseconds = static_cast<uint32_t>(value) * kScale[before - rest.size()];
    while (!rest.empty() && is_digit(rest[0])) rest.remove_prefix(1);
    return true;
  }

  // Seconds east of UTC.
  bool offset(int64_t& seconds) {
    skip_white_space();
    seconds = 0;
    // Setting bit 0x20 lowers ASCII letters, so "UTC" and "Utc" match as well.
    if (rest.size() >= 3 &&
        std::equal(rest.begin(), rest.begin() + 3, "utc", [](char a, char b) { return (a | 0x20) == b; })) {
      rest.remove_prefix(3);
      return true;
    }
    if (rest.empty()) return fail(TimestampError::TooShort);
    if (rest[0] == 'Z' || rest[0] == 'z') {
      rest.remove_prefix(1);
      return true;
    }
    constexpr std::string_view kMinusSign = "\u2212";
    bool negative;
    if (rest[0] == '+' || rest[0] == '-') {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    } else if (rest.starts_with(kMinusSign)) {
      negative = true;
      // The sign U+2212 takes several bytes in UTF-8, so its whole length is removed.
      rest.remove_prefix(kMinusSign.size());
    } else {
      return fail(TimestampError::Invalid);
    }
    if (rest.size() < 2) return fail(TimestampError::TooShort);
    if (!is_digit(rest[0]) || !is_digit(rest[1])) return fail(TimestampError::Invalid);
    // Any two digits pass here; parse refuses totals of 24 hours or more.
    const int hours = (rest[0] - '0') * 10 + (rest[1] - '0');
    rest.remove_prefix(2);
    // Any run of colons and white space may part hours from minutes.
    for (;;) {
      const std::size_t before = rest.size();
      while (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
      skip_white_space();
      // A pass that consumed nothing ends the loop, so "+0530", "+05:30" and "+05 : 30" all give
      // 19800 seconds.
      if (rest.size() == before) break;
    }
    if (rest.size() < 2) return fail(TimestampError::TooShort);
    if (!is_digit(rest[0]) || !is_digit(rest[1])) return fail(TimestampError::Invalid);
    if (rest[0] > '5') return fail(TimestampError::OutOfRange);
    const int minutes = (rest[0] - '0') * 10 + (rest[1] - '0');
    rest.remove_prefix(2);
    seconds = (negative ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
  }
};

// Fills from the right, padding with zeros, and returns the position after the field. The caller
// provides room for `width` characters; no terminator is written, and digits beyond the width are
// lost.
char* write_digits(char* p, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

}  // namespace

std::string_view timestamp_error_message(TimestampError error) {
  switch (error) {
    case TimestampError::Invalid:
      return "input contains invalid characters";
    case TimestampError::TooShort:
      return "premature end of input";
    case TimestampError::TooLong:
      return "trailing input";
    case TimestampError::OutOfRange:
      return "input is out of range";
    case TimestampError::Impossible:
      return "no possible date and time matching input";
    case TimestampError::NotEnough:
      return "input is not enough for unique date and time";
    case TimestampError::BadFormat:
      return "bad or unsupported format string";
  }
  // Reached only by a value that is none of the enumerators.
  return "bad or unsupported format string";
}

std::optional<Timestamp> Timestamp::from_unix_millis(int64_t millis) {
  int64_t seconds = millis / 1000;
  int64_t rest = millis % 1000;
  // Borrows a second so the remainder is non-negative: -1 ms becomes second -1 with 999'000'000
  // ns.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  return from_unix(seconds, static_cast<uint32_t>(rest) * 1'000'000);
}

std::optional<Timestamp> Timestamp::from_utc(int year, int month, int day, int hour, int minute, int second,
                                             uint32_t nanoseconds) {
  // The month is tested before days_in_month uses it as an index. Unlike parse, this refuses
  // second 60.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return from_unix(days * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanoseconds);
}

Timestamp Timestamp::now(const Clock& clock) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch());
  // Rounding down keeps the nanosecond part non-negative for times before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const int64_t whole = std::clamp<int64_t>(seconds.count(), kMinSeconds, kMaxSeconds);
  // A clamped time drops its fraction, which belonged to a different second.
  if (whole != seconds.count()) return Timestamp(whole, 0);
  return Timestamp(whole, static_cast<uint32_t>((since_epoch - seconds).count()));
}

Timestamp Timestamp::now() {
  return now(real_clock());
}

std::expected<Timestamp, TimestampError> Timestamp::parse(std::string_view text) {
  Cursor in{text};
  int64_t year, month, day, hour, minute, second, offset;
  uint32_t nanoseconds;
  // The chain stops at the first failing step, so the fields may be read only once `read` is true.
  const bool read = in.year(year) && in.separator('-') && in.field(1, 12, month) && in.separator('-') &&
                    in.field(1, 31, day) && in.date_time_separator() && in.field(0, 23, hour) &&
                    in.separator(':') && in.field(0, 59, minute) && in.separator(':') &&
                    in.field(0, 60, second) && in.fraction(nanoseconds) && in.offset(offset);
  if (!read) return std::unexpected(in.error);
  in.skip_white_space();
  if (!in.rest.empty()) return std::unexpected(TimestampError::TooLong);

  // field() allowed any day up to 31; "2023-02-29" is refused here, once year and month are known.
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return std::unexpected(TimestampError::OutOfRange);
  }
  if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay)
    return std::unexpected(TimestampError::OutOfRange);
  // A leap second (:60) has no place in Unix time; it reads as the first second of the next minute,
  // the instant it shares in a count of elapsed nanoseconds.
  const int64_t local =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
      hour * 3600 + minute * 60 + second;
  // The range is checked after the offset is applied: "9999-12-31T23:59:59-01:00" is refused,
  // while "+10000-01-01T00:30:00+01:00" is 23:30 on the last day of 9999 and is accepted.
  const auto utc = from_unix(local - offset, nanoseconds);
  if (!utc) return std::unexpected(TimestampError::OutOfRange);
  return *utc;
}

void Timestamp::append_rfc3339(std::string& out) const {
  int64_t days = seconds_ / kSecondsPerDay;
  int64_t of_day = seconds_ % kSecondsPerDay;
  // Second -1 becomes day -1 with 86'399 seconds, printed as 1969-12-31T23:59:59Z.
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  // The longest form, with nine fractional digits, takes 30 characters.
  char buf[32];
  char* p = write_digits(buf, static_cast<uint64_t>(date.year), 4);
  *p++ = '-';
  p = write_digits(p, date.month, 2);
  *p++ = '-';
  p = write_digits(p, date.day, 2);
  *p++ = 'T';
  p = write_digits(p, static_cast<uint64_t>(of_day / 3600), 2);
  *p++ = ':';
  p = write_digits(p, static_cast<uint64_t>(of_day / 60 % 60), 2);
  *p++ = ':';
  p = write_digits(p, static_cast<uint64_t>(of_day % 60), 2);
  if (nanoseconds_ != 0) {
    *p++ = '.';
    if (nanoseconds_ % 1'000'000 == 0) {
      p = write_digits(p, nanoseconds_ / 1'000'000, 3);
    } else if (nanoseconds_ % 1'000 == 0) {
      p = write_digits(p, nanoseconds_ / 1'000, 6);
    } else {
      p = write_digits(p, nanoseconds_, 9);
    }
  }
  *p++ = 'Z';
  out.append(buf, p);
}

void Timestamp::append_rfc3339_millis(std::string& out) const {
  // Zero nanoseconds make the text end in "Z" right after the seconds, so removing one character
  // leaves room for the fraction.
  Timestamp(seconds_, 0).append_rfc3339(out);
  out.pop_back();  // the "Z"
  char buf[5] = {'.'};
  write_digits(buf + 1, nanoseconds_ / 1'000'000, 3);
  buf[4] = 'Z';
  out.append(buf, sizeof buf);
}

std::string Timestamp::to_rfc3339_millis() const {
  std::string out;
  out.reserve(24);
  append_rfc3339_millis(out);
  return out;
}

std::optional<std::string> Timestamp::to_rfc3339_seconds_at(int offset_minutes) const {
  // Shifting the instant makes append_rfc3339 print the local wall time; the fraction is dropped.
  const auto wall = from_unix(seconds_ + int64_t{offset_minutes} * 60);
  if (!wall) return std::nullopt;
  std::string out;
  wall->append_rfc3339(out);
  if (offset_minutes == 0) return out;
  out.pop_back();  // the "Z"
  // Hours and minutes are split from the magnitude, so -90 gives "-01:30".
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char buf[6] = {offset_minutes < 0 ? '-' : '+'};
  write_digits(buf + 1, static_cast<uint64_t>(magnitude / 60), 2);
  buf[3] = ':';
  write_digits(buf + 4, static_cast<uint64_t>(magnitude % 60), 2);
  out.append(buf, sizeof buf);
  return out;
}

std::string Timestamp::to_rfc3339() const {
  std::string out;
  out.reserve(30);
  append_rfc3339(out);
  return out;
}

std::string Timestamp::to_rfc3339_offset() const {
  std::string out;
  out.reserve(35);
  append_rfc3339(out);
  out.pop_back();  // the "Z"
  // "+" sorts before both "." and the digits, so a text without a fraction, or with a shorter one,
  // comes before a later time in the same second; "Z" would sort after them.
  out += "+00:00";
  return out;
}

}  // namespace corvane::base
