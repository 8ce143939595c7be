#pragma once
// ASCII-only text helpers for protocol texts (header names, schemes, host names, media types): only
// the letters A to Z fold, so UTF-8 text passes through byte for byte.

#include <algorithm>
#include <string>
#include <string_view>

namespace corvane::base {

constexpr char ascii_lowercase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline void ascii_lowercase_in_place(std::string& text) {
  for (char& c : text) c = ascii_lowercase(c);
}

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  ascii_lowercase_in_place(out);
  return out;
}

// The hexadecimal digit of `value` (0 to 15), lower case, or upper case with `upper`.
constexpr char hex_digit(unsigned value, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0xF];
}

// `byte` as two hexadecimal digits, the high one first.
inline void append_hex_byte(std::string& out, unsigned char byte, bool upper = false) {
  out += hex_digit(byte >> 4, upper);
  out += hex_digit(byte, upper);
}

// The value of a hexadecimal digit of either case; -1 for any other byte or value.
constexpr int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Equal when ASCII letters are compared without regard to case; other bytes must match exactly.
constexpr bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lowercase(x) == ascii_lowercase(y);
         });
}

constexpr bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// Every trailing "." removed: "example.com..." becomes "example.com".
constexpr std::string_view strip_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

constexpr bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace corvane::base
