#include "base/timestamp.h"

#include <fmt/format.h>

#include <chrono>

namespace corvane::base {

std::string Timestamp::to_rfc3339() const {
  using namespace std::chrono;
  const sys_days day{floor<days>(sys_seconds{std::chrono::seconds{seconds}})};
  const year_month_day ymd{day};
  const auto secs_of_day = seconds - duration_cast<std::chrono::seconds>(day.time_since_epoch()).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secs_of_day / 3600, secs_of_day / 60 % 60, secs_of_day % 60);
  if (nanos % 1'000'000 == 0) {
    if (nanos) out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

}  // namespace corvane::base
