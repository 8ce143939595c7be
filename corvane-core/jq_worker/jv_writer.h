#pragma once
// JSON text of a jq value: compact, byte for byte what libjq 1.6's jv_dump_string(value, 0) or
// (..., JV_PRINT_SORTED) gives, or indented; written into one growing buffer. libjq's own printer appends
// through jv strings and formats numbers with its bundled dtoa, which made printing a large
// output cost more than running the filter.
//
// Numbers: the shortest digits that read back as the same double (as libjq's dtoa mode 0),
// laid out as libjq does: exponent form ("1e+17", "1.5e-05") when the decimal point would sit
// more than 15 places past the digits or before the fourth place after "0.", plain digits
// otherwise; NaN as null and infinities as the largest finite double.

extern "C" {
#include <jv.h>
}

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::jq_worker {

inline void append_jq_number(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "null";
    return;
  }
  if (d > DBL_MAX) d = DBL_MAX;
  if (d < -DBL_MAX) d = -DBL_MAX;
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += '0';
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  std::string digits;
  digits += sci[0];
  if (e > 1) digits.append(sci.substr(2, e - 2));  // past "d."
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int decpt = exponent + 1;  // where the decimal point sits after the first digit
  const int ndigits = static_cast<int>(digits.size());
  if (decpt <= -4 || decpt > ndigits + 15) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1);
    }
    int x = decpt - 1;
    out += 'e';
    out += x < 0 ? '-' : '+';
    if (x < 0) x = -x;
    char exp[16];
    const int n = std::snprintf(exp, sizeof exp, "%02d", x);
    out.append(exp, static_cast<std::size_t>(n));
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= ndigits) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt));
  }
}

// `bytes` is valid UTF-8, as every jv string is.
inline void append_jq_string(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) continue;
    out.append(bytes.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(bytes.substr(run));
  out += '"';
}

// One level of indentation: `count` times `character`; a count of 0 writes compact text.
struct JvLayout {
  char character = ' ';
  std::uint32_t count = 0;
  bool sorted = false;
  // The texts of the numbers JvReader marked (see there); none: numbers as libjq has them.
  const std::vector<std::string>* literals = nullptr;
};

namespace detail {

inline void break_line(std::string& out, const JvLayout& layout, std::size_t depth) {
  if (layout.count == 0) return;
  out += '\n';
  out.append(layout.count * depth, layout.character);
}

inline void append_key(std::string& out, jv key) {
  append_jq_string(out, std::string_view(jv_string_value(key),
                                         static_cast<std::size_t>(jv_string_length_bytes(jv_copy(key)))));
}

}  // namespace detail

// Borrows `value`: the caller still owns its reference. Indented, every element and member
// stands on its own line one unit deeper, keys are followed by ": ", and empty containers stay
// "[]" and "{}", as the tools lay out their own values.
inline void append_jv(std::string& out, jv value, const JvLayout& layout, std::size_t depth = 0) {
  switch (jv_get_kind(value)) {
    case JV_KIND_NULL:
      out += "null";
      break;
    case JV_KIND_FALSE:
      out += "false";
      break;
    case JV_KIND_TRUE:
      out += "true";
      break;
    case JV_KIND_NUMBER:
      if (layout.literals != nullptr && value.size > 0 &&
          static_cast<std::size_t>(value.size) <= layout.literals->size())
        out += (*layout.literals)[static_cast<std::size_t>(value.size) - 1];
      else
        append_jq_number(out, jv_number_value(value));
      break;
    case JV_KIND_STRING:
      detail::append_key(out, value);
      break;
    case JV_KIND_ARRAY: {
      const int n = jv_array_length(jv_copy(value));
      if (n == 0) {
        out += "[]";
        break;
      }
      out += '[';
      for (int i = 0; i < n; ++i) {
        if (i) out += ',';
        detail::break_line(out, layout, depth + 1);
        jv item = jv_array_get(jv_copy(value), i);
        append_jv(out, item, layout, depth + 1);
        jv_free(item);
      }
      detail::break_line(out, layout, depth);
      out += ']';
      break;
    }
    case JV_KIND_OBJECT: {
      if (jv_object_length(jv_copy(value)) == 0) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      const auto member = [&](jv key, jv item) {
        if (!first) out += ',';
        first = false;
        detail::break_line(out, layout, depth + 1);
        detail::append_key(out, key);
        out += layout.count == 0 ? ":" : ": ";
        append_jv(out, item, layout, depth + 1);
        jv_free(key);
        jv_free(item);
      };
      if (layout.sorted) {
        jv keys = jv_keys(jv_copy(value));
        const int n = jv_array_length(jv_copy(keys));
        for (int i = 0; i < n; ++i) {
          jv key = jv_array_get(jv_copy(keys), i);
          member(key, jv_object_get(jv_copy(value), jv_copy(key)));
        }
        jv_free(keys);
      } else {
        for (int it = jv_object_iter(value); jv_object_iter_valid(value, it);
             it = jv_object_iter_next(value, it))
          member(jv_object_iter_key(value, it), jv_object_iter_value(value, it));
      }
      detail::break_line(out, layout, depth);
      out += '}';
      break;
    }
    default:
      out += "null";  // an invalid value is never an output
  }
}

}  // namespace corvane::jq_worker
