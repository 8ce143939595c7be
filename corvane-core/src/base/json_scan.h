#pragma once
// Byte scanning shared by the JSON readers.

#include <cstddef>

namespace corvane::base {

// Index of the first byte at or after `i` that a string scan must look at: a quote, a backslash,
// a control character or a non-ASCII byte; `size` when there is none.
std::size_t find_json_string_special(const char* data, std::size_t size, std::size_t i);

}  // namespace corvane::base
