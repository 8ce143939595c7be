#pragma once
// The wording of every JSON read error, shared by the streaming text reader and the readers over
// parsed value trees, so that one failure reads the same whatever form the input came in.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::base::json_errors {

// What the reader found where it expected something else.
struct Unexpected {
  struct Bool {
    bool value;
  };
  struct Unsigned {
    uint64_t value;
  };
  struct Signed {
    int64_t value;
  };
  struct Float {
    double value;
  };
  struct Str {
    std::string_view value;
  };
  struct Unit {};  // JSON null
  struct Seq {};   // a JSON array
  struct Map {};   // a JSON object
  std::variant<Bool, Unsigned, Signed, Float, Str, Unit, Seq, Map> what;

  // "boolean `true`", "integer `5`", "floating point `1.0`", "string \"x\"", "unit value", "sequence", "map".
  std::string describe() const;
};

// A whole number keeps a ".0"; no exponent notation (1e21 is 1000000000000000000000.0).
std::string format_unexpected_float(double value);
// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string quote_debug(std::string_view text);

std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown variant `x`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);
// "struct Name with N elements", the expectation of a positional array that is too short.
std::string struct_with_elements(std::string_view type_name, std::size_t field_count);
// "{expecting} with 1 element" / "{expecting} with N elements".
std::string with_elements(std::string_view expecting, std::size_t field_count);
// "struct variant Type::Variant with N elements", a tagged variant read from a too-short array.
std::string struct_variant_with_elements(std::string_view type_name, std::string_view variant_name,
                                         std::size_t field_count);
// "1 element in sequence" / "N elements in sequence", when a tagged variant's array runs past its fields.
std::string elements_in_sequence(std::size_t count);
// The suffix that text readers add to every message.
std::string at_position(std::string_view message, std::size_t line, std::size_t column);

}  // namespace corvane::base::json_errors
