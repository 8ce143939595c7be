#pragma once
// The date and time of RFC 2822 (section 3.3, with the obsolete forms of section 4.3), as mail and
// HTTP write them: "Wed, 21 Oct 2015 07:28:00 GMT". HTTP's IMF-fixdate (RFC 1123) is one of its forms.

#include <optional>
#include <string_view>

#include "base/timestamp.h"

namespace corvane::base {

struct ZonedTimestamp {
  Timestamp instant;       // in UTC
  int offset_minutes = 0;  // east of UTC, as the text gave it; the obsolete "-0000" zones read as 0
  friend bool operator==(const ZonedTimestamp&, const ZonedTimestamp&) = default;
};

// None for anything else: a weekday the date does not fall on, a field out of its range, a leap
// second, an offset of a day or more, an unknown zone name, or text after the zone other than
// white space and comments.
std::optional<ZonedTimestamp> parse_rfc2822(std::string_view text);

}  // namespace corvane::base
