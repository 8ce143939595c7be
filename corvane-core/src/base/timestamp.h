#pragma once
// A UTC instant to the nanosecond in the years 0000 to 9999, with its RFC 3339 text form and the
// relaxed reader of timestamps found in records.
// fuzz-target: timestamp_reader

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {

class Clock;

// Why a timestamp text was refused.
enum class TimestampError {
  Invalid,     // a character that cannot stand where it was found
  TooShort,    // the text ended before the timestamp did, a missing offset included
  TooLong,     // something other than white space after the offset
  OutOfRange,  // a field beyond its range, a day its month lacks, or an instant outside 0000..9999
  Impossible,  // fields that contradict each other
  NotEnough,   // fields that do not fix one instant
  BadFormat,   // an unusable format description
};

// The user-facing text, such as "premature end of input".
std::string_view timestamp_error_message(TimestampError error);

class Timestamp {
 public:
  static constexpr int64_t kMinSeconds = -62167219200;  // 0000-01-01T00:00:00Z
  static constexpr int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

  // The Unix epoch, 1970-01-01T00:00:00Z: what a missing timestamp reads as.
  constexpr Timestamp() = default;

  // None outside the supported years or for nanoseconds above 999999999.
  static constexpr std::optional<Timestamp> from_unix(int64_t seconds, uint32_t nanoseconds = 0) {
    if (seconds < kMinSeconds || seconds > kMaxSeconds || nanoseconds > 999'999'999) return std::nullopt;
    return Timestamp(seconds, nanoseconds);
  }
  static std::optional<Timestamp> from_unix_millis(int64_t millis);
  // A proleptic Gregorian date and time of day in UTC; none for a field out of its range.
  static std::optional<Timestamp> from_utc(int year, int month, int day, int hour = 0, int minute = 0,
                                           int second = 0, uint32_t nanoseconds = 0);

  // The clock's wall time, kept inside the supported years.
  static Timestamp now(const Clock& clock);
  static Timestamp now();

  // Reads a relaxed RFC 3339 date and time: "T", "t" or a space between date and time, white space
  // around the numbers and before the offset, the fraction kept to the nanosecond, the offset "Z",
  // "UTC" in any case, or +HH:MM / +HHMM (also with "-" or U+2212) below 24 hours, and nothing but
  // white space after it. The instant is converted to UTC; the offset is not kept.
  static std::expected<Timestamp, TimestampError> parse(std::string_view text);

  constexpr int64_t seconds() const { return seconds_; }
  constexpr uint32_t nanoseconds() const { return nanoseconds_; }
  // Milliseconds since the epoch, rounded down.
  constexpr int64_t unix_millis() const { return seconds_ * 1000 + nanoseconds_ / 1'000'000; }

  // 2024-05-01T08:00:00Z, with ".120", ".000120" or ".000000120" when the fraction is not zero.
  std::string to_rfc3339() const;
  void append_rfc3339(std::string& out) const;
  // The same with the offset written "+00:00": the form of every time the databases keep, where
  // comparing two texts orders them by time.
  std::string to_rfc3339_offset() const;
  // Always three fractional digits (the fraction cut, not rounded) and "Z": 2024-05-01T08:00:00.120Z,
  // the form HAR files give their times.
  void append_rfc3339_millis(std::string& out) const;
  std::string to_rfc3339_millis() const;
  // The wall time at `offset_minutes` east of UTC, in whole seconds, with "Z" for a zero offset and
  // +hh:mm or -hh:mm otherwise; none when that wall time falls outside the supported years.
  std::optional<std::string> to_rfc3339_seconds_at(int offset_minutes) const;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  constexpr Timestamp(int64_t seconds, uint32_t nanoseconds) : seconds_(seconds), nanoseconds_(nanoseconds) {}
  int64_t seconds_ = 0;
  uint32_t nanoseconds_ = 0;
};

// Whole nanoseconds from `earlier` to `later`; negative when the clock went back.
constexpr __int128 nanos_between(Timestamp earlier, Timestamp later) {
  return (static_cast<__int128>(later.seconds()) - earlier.seconds()) * 1'000'000'000 +
         (static_cast<int64_t>(later.nanoseconds()) - static_cast<int64_t>(earlier.nanoseconds()));
}

}  // namespace corvane::base
