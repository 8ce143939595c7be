#pragma once
// The one string escaper: a text in quotes, written for an output format that a table describes.
// Each format that shows text to a reader or another program (JSON strings, the error texts'
// quoting of outside input, the JSON readers' error texts, script debug text) is a table here, so
// they differ only where their tables say.

#include <array>
#include <string>
#include <string_view>

namespace corvane::base::escape {

// What happens to one ASCII byte: kept, written as a numeric escape, or written as a backslash and
// the letter the table holds (`n` for LF, `"` for a quote, `0` for NUL).
inline constexpr char kKeep = 0;
inline constexpr char kNumeric = 1;

enum class Numeric {
  Json4,   // \u00XX: four hex digits, for the control characters JSON allows no other way
  Braced,  // \u{x}: the fewest hex digits
};

struct Format {
  char quote = '"';
  std::array<char, 128> ascii{};
  Numeric numeric = Numeric::Braced;
  // Null: bytes from 0x80 are kept as they are. Set: the text is read as UTF-8, each byte of an
  // ill-formed sequence becomes U+FFFD, and the non-ASCII scalar values this names get numeric
  // escapes.
  bool (*escapes_scalar)(char32_t) = nullptr;
};

// A JSON string: quote, backslash, \b \f \n \r \t, and the other controls as \u00XX; everything else
// as it is (RFC 8259 needs no more).
extern const Format kJson;
// Outside input in an error text, unambiguous to a reader: quote, backslash, \t \r \n, the other
// unprintable characters (controls, C1, soft hyphen, zero-width and bidirectional marks, U+2028 and
// U+2029, the byte-order mark) as \u{x}; ill-formed UTF-8 as U+FFFD.
extern const Format kErrorText;
// A string in the JSON readers' error texts: quote, backslash, \n \r \t \0, the other controls and
// DEL as \u{x}; bytes from 0x80 as they are.
extern const Format kJsonErrorText;
// A script string or character in debug text: its quote, backslash, \n \r \t \0, the other controls
// as \u{x}; DEL and bytes from 0x80 as they are.
extern const Format kScriptString;
extern const Format kScriptChar;

// Appends `text` between the format's quotes.
void append_quoted(std::string& out, std::string_view text, const Format& format);
std::string quoted(std::string_view text, const Format& format);

}  // namespace corvane::base::escape
