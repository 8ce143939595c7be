#pragma once
// Byte scanning shared by the JSON readers.

#include <cstddef>

namespace corvane::base {

// Index of the first byte at or after `i` that a string scan must look at: a quote, a backslash,
// a control character or a non-ASCII byte; `size` when there is none.
std::size_t find_json_string_special(const char* data, std::size_t size, std::size_t i);

// The byte a one-letter escape stands for (the letter after the backslash: quote, backslash, slash,
// b, f, n, r or t); -1 for 'u', which four hex digits follow, and for any letter JSON does not allow.
constexpr int json_simple_escape(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

}  // namespace corvane::base
