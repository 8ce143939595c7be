#pragma once
// Exact comparison of JSON number literals by value, without converting them to doubles: two
// integers of 40 digits that differ in the last one stay different.

#include <string_view>

namespace corvane::json_tools {

// -1, 0 or 1 as the value of `a` is below, equal to or above that of `b`. Both must be valid JSON
// number text; exponents beyond about 4e18 saturate.
int compare_numbers(std::string_view a, std::string_view b);

}  // namespace corvane::json_tools
