// JSON numbers written in the shortest form that reads back to the same double; NaN and infinities
// become null.
#include "base/number_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace corvane::base {
namespace {

// The layout follows the size of the number: the cases from 0.00001 up to 1234567890123456.0 are
// plain decimals, with ".0" added to whole ones, while 1e-6 and 1e16 sit just past either end and
// take an exponent without a plus sign or padding.
TEST(NumberFormat, ShortestRoundTripLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {100.0, "100.0"},
      {-1.5, "-1.5"},
      {12.34, "12.34"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e21, "1e21"},
      {1.234e33, "1.234e33"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.001234, "0.001234"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    const std::string text = format_json_number(c.value);
    EXPECT_EQ(text, c.text);
    // Zero and minus zero compare equal here, so only the text comparison above holds the sign of
    // "-0.0".
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
  }
}

TEST(NumberFormat, NonFiniteIsNull) {
  EXPECT_EQ(format_json_number(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_json_number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_json_number(-std::numeric_limits<double>::infinity()), "null");
  // The append form must keep what the string already holds, so a half-built array stays intact.
  std::string out = "[1,";
  append_json_number(out, 0.5);
  EXPECT_EQ(out, "[1,0.5");
}

}  // namespace
}  // namespace corvane::base
