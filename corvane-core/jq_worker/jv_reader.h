#pragma once
// Builds the jq value of a document the engine has already checked, straight through the jv API.
// libjq 1.6's own reader walks the text byte by byte through a state machine and a token buffer,
// which made reading a large document cost more than most filters. Numbers become the same
// doubles libjq's reader makes (both round correctly); a repeated key keeps its first place and
// its last value, as jv_object_set gives. Anything unexpected gives no value, and the caller
// falls back to libjq's reader, which words the error.
//
// A number whose text libjq would print otherwise (an integer a double cannot hold, 1.50, 1e2) is
// kept besides: its number carries, in the `size` field that libjq leaves unused (and zero) in
// every number it makes, its place in `literals`. jq copies a jv by value wherever it only passes
// a number along (identity, paths, sort, min, select, variables), so the mark reaches the outputs
// exactly there, and the writer shows the text. Any number jq computes is a fresh jv_number
// without the mark.

extern "C" {
#include <jv.h>
}

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/json_scan.h"
#include "jv_writer.h"

namespace corvane::jq_worker {

class JvReader {
 public:
  explicit JvReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The integer texts the marked numbers stand for; the mark is the place plus one.
  std::vector<std::string> literals;

  std::optional<jv> document() {
    jv out = jv_null();
    skip_ws();
    if (!value(out, 0)) {
      jv_free(out);
      return std::nullopt;
    }
    skip_ws();
    if (p_ != end_) {
      jv_free(out);
      return std::nullopt;
    }
    return out;
  }

 private:
  static constexpr int kMaxDepth = 512;

  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
      return false;
    p_ += w.size();
    return true;
  }

  // On false `out` holds something the caller frees.
  bool value(jv& out, int depth) {
    if (p_ == end_ || depth > kMaxDepth) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        return string(out);
      case 't':
        out = jv_true();
        return word("true");
      case 'f':
        out = jv_false();
        return word("false");
      case 'n':
        out = jv_null();
        return word("null");
      default:
        return number(out);
    }
  }

  bool number(jv& out) {
    const char* start = p_;
    while (p_ < end_ &&
           ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E'))
      ++p_;
    if (p_ == start) return false;
    double d = 0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ptr != p_) return false;
    if (r.ec == std::errc::result_out_of_range) {
      // Past the double range: strtod's infinity or zero, as libjq's reader gives.
      const std::string literal(start, p_);
      d = std::strtod(literal.c_str(), nullptr);
    } else if (r.ec != std::errc()) {
      return false;
    }
    out = jv_number(d);
    mark_literal(out, std::string_view(start, static_cast<std::size_t>(p_ - start)), d);
    return true;
  }

  // A number is written back with its text: a non-integer exactly as it stands, an integer in plain
  // decimal (minus zero as 0). Only a text libjq would print otherwise is kept: up to 15 digits an
  // integer is what libjq prints anyway, and so is a non-integer such as 0.1.
  void mark_literal(jv& number, std::string_view literal, double d) {
    const std::size_t digits = literal.size() - (literal.front() == '-' ? 1 : 0);
    if (digits == 0) return;
    const bool integer = literal.find_first_of(".eE") == std::string_view::npos;
    std::string kept;
    if (integer && d == 0 && literal.front() == '-') {
      kept = "0";
    } else {
      if (integer && digits <= 15) return;
      append_jq_number(kept, d);
      if (kept == literal) return;
      kept.assign(literal);
    }
    if (literals.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
    literals.push_back(std::move(kept));
    number.size = static_cast<int>(literals.size());
  }

  bool hex4(unsigned& c) {
    if (end_ - p_ < 4) return false;
    c = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = base::hex_digit_value(static_cast<unsigned char>(*p_++));
      if (h < 0) return false;
      c = c << 4 | static_cast<unsigned>(h);
    }
    return true;
  }

  void append_utf8(unsigned c) {
    if (c < 0x80) {
      scratch_ += static_cast<char>(c);
    } else if (c < 0x800) {
      scratch_ += static_cast<char>(0xC0 | c >> 6);
      scratch_ += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      scratch_ += static_cast<char>(0xE0 | c >> 12);
      scratch_ += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      scratch_ += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      scratch_ += static_cast<char>(0xF0 | c >> 18);
      scratch_ += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      scratch_ += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      scratch_ += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // At the opening quote. Only the escapes the engine's check lets through are taken.
  bool string_text(std::string_view& out) {
    ++p_;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '"') {
      out = {start, static_cast<std::size_t>(p_ - start)};
      ++p_;
      return true;
    }
    scratch_.assign(start, p_);
    for (;;) {
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') break;
      if (c != '\\') {
        scratch_ += c;
        continue;
      }
      if (p_ == end_) return false;
      const char e = *p_++;
      if (const int simple = base::json_simple_escape(e); simple >= 0) {
        scratch_ += static_cast<char>(simple);
        continue;
      }
      if (e != 'u') return false;
      unsigned u = 0;
      if (!hex4(u) || (u >= 0xDC00 && u <= 0xDFFF)) return false;
      if (u >= 0xD800 && u <= 0xDBFF) {
        unsigned low = 0;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(u);
    }
    out = scratch_;
    return true;
  }

  bool string(jv& out) {
    std::string_view text;
    if (!string_text(text)) return false;
    out = jv_string_sized(text.data(), static_cast<int>(text.size()));
    return true;
  }

  bool array(jv& out, int depth) {
    ++p_;
    out = jv_array();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      jv item = jv_null();
      const bool ok = value(item, depth);
      out = jv_array_append(out, item);
      if (!ok) return false;
      skip_ws();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(jv& out, int depth) {
    ++p_;
    out = jv_object();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (p_ == end_ || *p_ != '"') return false;
      jv key = jv_null();
      if (!string(key)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') {
        jv_free(key);
        return false;
      }
      ++p_;
      skip_ws();
      jv item = jv_null();
      const bool ok = value(item, depth);
      out = jv_object_set(out, key, item);
      if (!ok) return false;
      skip_ws();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  const char* p_;
  const char* end_;
  std::string scratch_;
};

}  // namespace corvane::jq_worker
