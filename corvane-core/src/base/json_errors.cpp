// The wording of every JSON read error, shared by the streaming text reader and the readers over parsed value
// trees, so that one failure reads the same whatever form the input came in.

#include "base/json_errors.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/escape.h"

namespace corvane::base::json_errors {

std::string format_unexpected_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string quote_debug(std::string_view text) {
  return escape::quoted(text, escape::kJsonErrorText);
}

std::string Unexpected::describe() const {
  struct Visitor {
    std::string operator()(const Bool& b) const { return fmt::format("boolean `{}`", b.value); }
    std::string operator()(const Unsigned& u) const { return fmt::format("integer `{}`", u.value); }
    std::string operator()(const Signed& s) const { return fmt::format("integer `{}`", s.value); }
    std::string operator()(const Float& f) const {
      return fmt::format("floating point `{}`", format_unexpected_float(f.value));
    }
    std::string operator()(const Str& s) const { return "string " + quote_debug(s.value); }
    std::string operator()(const Unit&) const { return "unit value"; }
    std::string operator()(const Seq&) const { return "sequence"; }
    std::string operator()(const Map&) const { return "map"; }
  };
  return std::visit(Visitor{}, what);
}

std::string invalid_type(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.describe(), expected);
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found.describe(), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, ", variant);
  switch (expected.size()) {
    case 0:
      out += "there are no variants";
      break;
    case 1:
      out += fmt::format("expected `{}`", expected[0]);
      break;
    case 2:
      out += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
      break;
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", expected[i]);
      }
  }
  return out;
}

std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  return unknown_variant(variant, std::span<const std::string_view>(expected.begin(), expected.size()));
}

std::string with_elements(std::string_view expecting, std::size_t field_count) {
  if (field_count == 1) return fmt::format("{} with 1 element", expecting);
  return fmt::format("{} with {} elements", expecting, field_count);
}

std::string struct_with_elements(std::string_view type_name, std::size_t field_count) {
  return with_elements(fmt::format("struct {}", type_name), field_count);
}

std::string struct_variant_with_elements(std::string_view type_name, std::string_view variant_name,
                                         std::size_t field_count) {
  return with_elements(fmt::format("struct variant {}::{}", type_name, variant_name), field_count);
}

std::string elements_in_sequence(std::size_t count) {
  if (count == 1) return "1 element in sequence";
  return fmt::format("{} elements in sequence", count);
}

std::string at_position(std::string_view message, std::size_t line, std::size_t column) {
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace corvane::base::json_errors
