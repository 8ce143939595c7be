#include "models/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace corvane::models {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending stretch that needs no escaping
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits, then laid out the way JSON writers customarily do: plain decimals for
  // decimal exponents -5..15, exponent notation beyond, and ".0" on whole numbers.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view s(sci, res.ptr - sci);
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e_pos = s.find('e');
  int exp10 = 0;
  std::from_chars(s.data() + e_pos + 1 + (s[e_pos + 1] == '+'), s.data() + s.size(), exp10);
  char digits[20];
  std::size_t n = 0;
  for (std::size_t i = 0; i < e_pos; ++i)
    if (s[i] != '.') digits[n++] = s[i];
  // value = 0.d1d2...dn * 10^point
  const int point = exp10 + 1;
  if (point > 0 && point <= 16) {
    if (static_cast<std::size_t>(point) >= n) {
      out.append(digits, n);
      out.append(point - n, '0');
      out += ".0";
    } else {
      out.append(digits, point);
      out += '.';
      out.append(digits + point, n - point);
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out.append(digits, n);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, point - 1);
    out.append(eb, er.ptr);
  }
}

void JsonWriter::signed_integer(int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::unsigned_integer(uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::separate(bool& first) {
  if (pretty_) {
    out_ += first ? "\n" : ",\n";
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  } else if (!first) {
    out_ += ',';
  }
  first = false;
}

void JsonWriter::key(std::string_view name, bool& first) {
  separate(first);
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
}

void JsonWriter::element(bool& first) {
  separate(first);
}

void JsonWriter::close(char bracket, bool first) {
  --depth_;
  if (pretty_ && !first) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  out_ += bracket;
}

}  // namespace corvane::models
