#include "base/timestamp.h"

#include <chrono>

namespace corvane::base {
namespace {

// Writes `value` as exactly `width` decimal digits at `p`.
char* put_digits(char* p, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

}  // namespace

void Timestamp::append_rfc3339(std::string& out) const {
  using namespace std::chrono;
  const sys_days day{floor<days>(sys_seconds{std::chrono::seconds{seconds}})};
  const year_month_day ymd{day};
  const auto secs_of_day =
      static_cast<uint64_t>(seconds - duration_cast<std::chrono::seconds>(day.time_since_epoch()).count());
  char buf[32];
  char* p = put_digits(buf, static_cast<uint64_t>(static_cast<int>(ymd.year())), 4);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = put_digits(p, secs_of_day / 3600, 2);
  *p++ = ':';
  p = put_digits(p, secs_of_day / 60 % 60, 2);
  *p++ = ':';
  p = put_digits(p, secs_of_day % 60, 2);
  if (nanos != 0) {
    *p++ = '.';
    if (nanos % 1'000'000 == 0) {
      p = put_digits(p, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      p = put_digits(p, nanos / 1'000, 6);
    } else {
      p = put_digits(p, nanos, 9);
    }
  }
  *p++ = 'Z';
  out.append(buf, p);
}

std::string Timestamp::to_rfc3339() const {
  std::string out;
  append_rfc3339(out);
  return out;
}

}  // namespace corvane::base
