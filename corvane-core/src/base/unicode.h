#pragma once
// Unicode helpers over UTF-8 text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The C0 controls, DEL and the C1 controls (U+0000-U+001F, U+007F-U+009F).
constexpr bool is_control_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Whether `text` holds a control character. Ill-formed bytes are never one.
bool has_control_character(std::string_view text);

// Removes leading and trailing White_Space characters. Ill-formed bytes are never white space.
std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between runs of White_Space characters; leading and trailing runs give none.
// Ill-formed bytes are never white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// The lines of a program's output or a text file: each ends at a line feed, and a carriage return
// before it goes too; a final line feed starts no further line.
std::vector<std::string_view> split_lines(std::string_view text);

// One step of decoding UTF-8 at `pos` (< text.size()): a scalar value, or a maximal ill-formed
// subpart (`valid` false) that stands for one U+FFFD.
struct Utf8Step {
  std::size_t length;
  char32_t value;
  bool valid;
};
Utf8Step decode_utf8_step(std::string_view text, std::size_t pos);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The number of Unicode scalar values in `text`. Ill-formed bytes count as the U+FFFD characters
// that decode_utf8_lossy puts in their place.
std::size_t count_scalar_values(std::string_view text);

// Text decoded from possibly ill-formed UTF-8: each maximal ill-formed subpart becomes one U+FFFD
// (so "\xF0\x80\x80" gives three, "\xE2\x82A" gives one and "A"). Valid input is borrowed, not
// copied: the bytes given to decode_utf8_lossy must then outlive the result.
class LossyUtf8 {
 public:
  std::string_view text() const { return owned_ ? std::string_view(*owned_) : borrowed_; }
  // True when at least one U+FFFD was put in.
  bool replaced() const { return owned_.has_value(); }
  std::string to_string() const { return std::string(text()); }

 private:
  friend LossyUtf8 decode_utf8_lossy(std::string_view bytes);

  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

LossyUtf8 decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of the scalar value `c`.
void append_utf8(std::string& out, char32_t c);

// `text` in double quotes with quotes, backslashes, tab, CR and LF escaped and other unprintable
// characters as \u{hex}, the form error texts use to show outside input unambiguously. Each
// ill-formed byte shows as U+FFFD.
std::string debug_quoted(std::string_view text);

// Same as decode_utf8_lossy, always as an owned text.
std::string to_utf8_lossy(std::string_view bytes);
// The same in place; valid text is left untouched, without a copy.
void make_valid_utf8(std::string& text);

// Full Unicode lower-casing (the default case mapping, with U+0130 to "i" + U+0307 and a final
// capital sigma to U+03C2), for comparing user texts without regard to case. Ill-formed bytes are
// kept as they are.
std::string to_lowercase(std::string_view text);

}  // namespace corvane::base
