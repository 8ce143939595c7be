// Floating-point numbers in the text the JSON writers produce.

#include "base/number_format.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace corvane::base {

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out += '-';
  // Scientific form gives the shortest round-trip digits as d[.ddd]e±XX.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  std::string digits;
  digits += text[0];
  if (e > 1) digits.append(text.substr(2, e - 2));
  int exponent = 0;
  const char* exponent_begin = text.data() + e + 1;
  if (*exponent_begin == '+') ++exponent_begin;  // from_chars takes no plus sign
  std::from_chars(exponent_begin, res.ptr, exponent);

  // kk is the decimal exponent with 10^(kk-1) <= |value| < 10^kk.
  const int n = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  if (kk >= n && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string format_json_number(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

}  // namespace corvane::base
