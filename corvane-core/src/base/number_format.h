#pragma once
// Floating-point numbers in the text the JSON writers produce: the shortest digits that read back
// as the same double, laid out as 2.0, 12.34, 0.001234, 1e21, 1.5e-7.

#include <string>

namespace corvane::base {

// Appends `value` to `out`. NaN and the infinities have no JSON number form: the JSON writers
// write null for them, and so does this function, so its output is always a JSON value.
void append_json_number(std::string& out, double value);
std::string format_json_number(double value);

}  // namespace corvane::base
