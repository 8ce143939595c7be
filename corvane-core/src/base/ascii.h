#pragma once
// ASCII-only text helpers for protocol texts (header names, schemes, host names, media types): only
// the letters A to Z fold, so UTF-8 text passes through byte for byte.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvane::base {

constexpr char ascii_lowercase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Eight bytes at a time: header names and values pass through these on every exchange, where a
// byte-by-byte loop with a branch per byte costs more than the rest of the work on them.
namespace ascii_word {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}
inline void store(char* at, std::uint64_t word) {
  std::memcpy(at, &word, sizeof word);
}

// Nonzero when some byte of `word` is below `n` (n at most 0x80).
constexpr std::uint64_t bytes_below(std::uint64_t word, unsigned n) {
  return (word - n * kOnes) & ~word & kHighBits;
}

// Nonzero when some byte of `word` equals `byte`.
constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte) {
  return bytes_below(word ^ (byte * kOnes), 1);
}

// The high bit of each byte of `word` that is one of 'A' to 'Z'.
constexpr std::uint64_t uppers(std::uint64_t word) {
  const std::uint64_t low7 = word & ~kHighBits;
  const std::uint64_t from_a = low7 + (0x80 - 'A') * kOnes;      // high bit: at least 'A'
  const std::uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kOnes;  // high bit: past 'Z'
  return from_a & ~past_z & ~word & kHighBits;
}

// `word` with the bytes 'A' to 'Z' folded to lower case, every other byte as it was.
constexpr std::uint64_t lowercase(std::uint64_t word) {
  return word | (uppers(word) >> 2);
}

}  // namespace ascii_word

// The letters A to Z of text[0, size) folded to lower case in place.
inline void ascii_lowercase_in_place(char* text, std::size_t size) {
  for (; size >= 8; text += 8, size -= 8)
    ascii_word::store(text, ascii_word::lowercase(ascii_word::load(text)));
  for (; size > 0; ++text, --size) *text = ascii_lowercase(*text);
}

inline void ascii_lowercase_in_place(std::string& text) {
  ascii_lowercase_in_place(text.data(), text.size());
}

// Whether any byte of `text` is one of the letters A to Z.
inline bool has_ascii_uppercase(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8)
    if (ascii_word::uppers(ascii_word::load(text.data() + i)) != 0) return true;
  for (; i < text.size(); ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') return true;
  return false;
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
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  if (!std::is_constant_evaluated()) {
    for (; i + 8 <= a.size(); i += 8) {
      const std::uint64_t x = ascii_word::load(a.data() + i), y = ascii_word::load(b.data() + i);
      if (x != y && ascii_word::lowercase(x) != ascii_word::lowercase(y)) return false;
    }
  }
  for (; i < a.size(); ++i)
    if (ascii_lowercase(a[i]) != ascii_lowercase(b[i])) return false;
  return true;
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
