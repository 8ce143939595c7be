// Exact comparison of JSON number literals by value, without converting them to doubles.

#include "json_tools/number.h"

#include <cstdint>
#include <limits>
#include <string>

namespace corvane::json_tools {
namespace {

// The value as sign * 0.digits * 10^point, digits without leading or trailing zeros; zero has no
// digits.
struct Decimal {
  bool negative = false;
  // Both parts are views into the literal given to decompose, so a Decimal is usable only while
  // that text lives.
  std::string_view int_part;
  std::string_view frac_part;
  std::int64_t point = 0;
  // The significant digits are int_part then frac_part, from `first` and `count` long.
  std::size_t first = 0;
  std::size_t count = 0;

  // Treats the two parts as one run of digits without joining them, so no memory is allocated. `i`
  // counts from `first` and must stay below the number of digits held.
  char digit(std::size_t i) const {
    const std::size_t k = first + i;
    return k < int_part.size() ? int_part[k] : frac_part[k - int_part.size()];
  }
};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 4;
  const std::int64_t sum = a + b;  // both operands stay within kMax, so this cannot overflow
  if (sum > kMax) return kMax;
  if (sum < -kMax) return -kMax;
  return sum;
}

// For "120" the digits are 12 and the point is 3, as 0.12 * 10^3. For "0.0012e1" three zeros are
// skipped, leaving 12 with point 1 - 3 + 1 = -1, which is 0.012.
Decimal decompose(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  const std::size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  d.int_part = text.substr(int_start, i - int_start);
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    d.frac_part = text.substr(frac_start, i - frac_start);
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
    constexpr std::int64_t kCap = std::numeric_limits<std::int64_t>::max() / 8;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // From kCap / 10 on, one more digit pins the exponent to kCap, so an exponent of any length
      // stays within 64 bits.
      if (exponent < kCap / 10)
        exponent = exponent * 10 + (text[i] - '0');
      else
        exponent = kCap;
    }
    if (negative_exponent) exponent = -exponent;
  }
  const std::size_t total = d.int_part.size() + d.frac_part.size();
  std::size_t lead = 0;
  while (lead < total && d.digit(lead) == '0') ++lead;
  std::size_t end = total;
  while (end > lead && d.digit(end - 1) == '0') --end;
  d.first = lead;
  d.count = end - lead;
  d.point = saturating_add(static_cast<std::int64_t>(d.int_part.size()) - static_cast<std::int64_t>(lead),
                           exponent);
  return d;
}

int compare_magnitude(const Decimal& a, const Decimal& b) {
  // With no leading zeros the larger point means the larger value, whatever the digits are.
  if (a.point != b.point) return a.point < b.point ? -1 : 1;
  const std::size_t n = std::min(a.count, b.count);
  for (std::size_t i = 0; i < n; ++i) {
    const char x = a.digit(i);
    const char y = b.digit(i);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.count == b.count) return 0;
  // One digit run is a prefix of the other here. The longer one ends in a nonzero digit, so it is
  // larger: 0.123 is above 0.12.
  return a.count < b.count ? -1 : 1;
}

}  // namespace

int compare_numbers(std::string_view a, std::string_view b) {
  const Decimal x = decompose(a);
  const Decimal y = decompose(b);
  const bool x_zero = x.count == 0;
  const bool y_zero = y.count == 0;
  // Zero has no digits, so its sign and exponent are ignored: -0, 0.0 and 0e9 are equal.
  if (x_zero && y_zero) return 0;
  const int x_sign = x_zero ? 0 : (x.negative ? -1 : 1);
  const int y_sign = y_zero ? 0 : (y.negative ? -1 : 1);
  if (x_sign != y_sign) return x_sign < y_sign ? -1 : 1;
  const int magnitude = compare_magnitude(x, y);
  // Below zero the larger magnitude is the smaller value: -5 against -3 gives 1, returned as -1.
  return x_sign < 0 ? -magnitude : magnitude;
}

}  // namespace corvane::json_tools
