// The date and time of RFC 2822 (section 3.3, with the obsolete forms of section 4.3), as mail and HTTP write
// them.

#include "base/rfc2822.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"

namespace corvane::base {

namespace {

// Reads a mail or HTTP date from left to right. A cursor gives up one token at a time, with
// optional white space and comments between tokens, and the parser stops at the first token that
// does not fit. The fields then form a wall-clock time, which is checked against the weekday, if
// one was given, and shifted by the zone offset into UTC. Both name tables are matched by
// position, so their order matters: Sunday is 0 for the weekday check, and January is 0 until the
// parser adds 1.
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};

// A cursor over the caller's text: `rest` is what is still unread, and reading a token cuts it off
// the front. It copies nothing, so the text must outlive it.
struct Reader {
  std::string_view rest;

  // Folding white space and comments, which may stand between any two tokens. Comments nest and
  // take backslash escapes; an unclosed one fails the read.
  bool skip_cfws() {
    for (;;) {
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r' || rest[0] == '\n'))
        rest.remove_prefix(1);
      // Reached again after each closed comment, so "(a) (b) " is skipped in full.
      if (rest.empty() || rest[0] != '(') return true;
      int depth = 0;
      while (!rest.empty()) {
        const char c = rest[0];
        rest.remove_prefix(1);
        // The character after a backslash is dropped unseen, so an escaped parenthesis leaves the
        // depth alone.
        if (c == '\\') {
          if (rest.empty()) return false;
          rest.remove_prefix(1);
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
      if (depth != 0) return false;
    }
  }

  // Empty when no letter comes next; an empty word matches no day, month or zone, so a missing
  // name fails in the lookup.
  std::string_view letters() {
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= 'a' && rest[n] <= 'z') || (rest[n] >= 'A' && rest[n] <= 'Z'))) ++n;
    const auto word = rest.substr(0, n);
    rest.remove_prefix(n);
    return word;
  }

  // Between min and max digits; none when there are fewer or more.
  std::optional<int64_t> digits(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    std::size_t n = 0;
    int64_t value = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      // One digit too many fails the read instead of ending it: "123" with max 2 is refused, not
      // read as 12. The largest max used here, 9, also keeps `value` far from overflow.
      if (n == max) return std::nullopt;
      value = value * 10 + (rest[n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    rest.remove_prefix(n);
    if (count) *count = n;
    return value;
  }

  bool take(char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  }
};

template <std::size_t N>
std::optional<int> index_of_name(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i)
    if (equals_ignore_ascii_case(names[i], word)) return static_cast<int>(i);
  return std::nullopt;
}

// Minutes east of UTC for a zone name.
std::optional<int> named_zone(std::string_view name) {
  struct Zone {
    std::string_view name;
    int hours;
  };
  static constexpr Zone kZones[] = {{"ut", 0},   {"gmt", 0},  {"est", -5}, {"edt", -4}, {"cst", -6},
                                    {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const auto& zone : kZones)
    if (equals_ignore_ascii_case(zone.name, name)) return zone.hours * 60;
  // The military letters (all but J) carry no reliable meaning and count as -0000.
  if (name.size() == 1 && ascii_lowercase(name[0]) != 'j') return 0;
  return std::nullopt;
}

}  // namespace

std::optional<ZonedTimestamp> parse_rfc2822(std::string_view text) {
  Reader in{text};
  if (!in.skip_cfws()) return std::nullopt;

  std::optional<int> weekday;
  // Text that does not start with a digit must start with a day name and a comma. Empty text
  // passes here and fails at the day.
  if (!in.rest.empty() && !(in.rest[0] >= '0' && in.rest[0] <= '9')) {
    weekday = index_of_name(kDayNames, in.letters());
    if (!weekday || !in.skip_cfws() || !in.take(',') || !in.skip_cfws()) return std::nullopt;
  }

  const auto day = in.digits(1, 2);
  if (!day || !in.skip_cfws()) return std::nullopt;
  const auto month = index_of_name(kMonthNames, in.letters());
  if (!month || !in.skip_cfws()) return std::nullopt;
  std::size_t year_digits = 0;
  auto year = in.digits(2, 9, &year_digits);
  if (!year || !in.skip_cfws()) return std::nullopt;
  // Two-digit years below 50 are this century's; other two- and three-digit years count from 1900.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  // The count is of digits as written, so "115" becomes 2015 while "0115" stays 115.
  if (year_digits == 3) *year += 1900;
  if (*year > 9999) return std::nullopt;

  const auto hour = in.digits(2, 2);
  if (!hour || !in.skip_cfws() || !in.take(':') || !in.skip_cfws()) return std::nullopt;
  const auto minute = in.digits(2, 2);
  if (!minute || !in.skip_cfws()) return std::nullopt;
  int64_t second = 0;
  if (in.take(':')) {
    if (!in.skip_cfws()) return std::nullopt;
    const auto read = in.digits(2, 2);
    if (!read || !in.skip_cfws()) return std::nullopt;
    second = *read;
  }

  int offset = 0;
  if (!in.rest.empty() && (in.rest[0] == '+' || in.rest[0] == '-')) {
    const bool west = in.rest[0] == '-';
    in.rest.remove_prefix(1);
    const auto hhmm = in.digits(4, 4);
    if (!hhmm || *hhmm / 100 > 23 || *hhmm % 100 > 59) return std::nullopt;
    offset = static_cast<int>(*hhmm / 100 * 60 + *hhmm % 100) * (west ? -1 : 1);
  } else {
    // A missing zone ends here too, since the empty word is no zone name.
    const auto zone = named_zone(in.letters());
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  if (!in.skip_cfws() || !in.rest.empty()) return std::nullopt;

  // The local fields are taken as if they were UTC. The digit reads bound only their length, so a
  // day of 32 gets this far.
  const auto wall =
      Timestamp::from_utc(static_cast<int>(*year), *month + 1, static_cast<int>(*day),
                          static_cast<int>(*hour), static_cast<int>(*minute), static_cast<int>(second));
  if (!wall) return std::nullopt;
  if (weekday) {
    // Division rounds toward zero, so a time before 1970 that is not at midnight needs one day
    // less: -1 second is day -1, not 0. For 21 Oct 2015, day 16729 leaves 6 modulo 7, and 6 + 4
    // modulo 7 is 3, "wed".
    const int64_t days = wall->seconds() / 86'400 - (wall->seconds() % 86'400 < 0 ? 1 : 0);
    // 1970-01-01 was a Thursday.
    if (((days % 7 + 7) % 7 + 4) % 7 != *weekday) return std::nullopt;
  }
  // The weekday belongs to the local date, so the offset comes off only after that check: 07:28 at
  // +0200 is 05:28 UTC.
  const auto instant = Timestamp::from_unix(wall->seconds() - int64_t{offset} * 60);
  if (!instant) return std::nullopt;
  return ZonedTimestamp{*instant, offset};
}

}  // namespace corvane::base
