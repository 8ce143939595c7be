//  A streaming pull reader of JSON text.

#include "base/json_reader.h"
#include "base/json_scan.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "base/unicode.h"

namespace corvane::base {

namespace {

constexpr bool is_whitespace(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
constexpr bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Length of the well-formed UTF-8 sequence starting at data[i] (whose byte is >= 0x80), or 0.
std::size_t utf8_sequence_length(const char* data, std::size_t size, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(data[i + k]); };
  const auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  const unsigned char lead = at(0);
  const std::size_t left = size - i;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return left >= 2 && cont(1) ? 2 : 0;
  if (lead < 0xF0) {
    if (left < 3) return 0;
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) ? 3 : 0;
  }
  if (lead < 0xF5) {
    if (left < 4) return 0;
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// A literal the conversion found out of range: true when its magnitude is too large, false
// when too small. The decimal exponent of its first significant digit decides, since the
// finite doubles span 1e-324 to 1e308.
bool literal_overflows(std::string_view literal) {
  std::size_t i = literal.front() == '-' ? 1 : 0;
  const std::size_t e = literal.find_first_of("eE");
  const std::string_view mantissa =
      literal.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    bool negative = false;
    if (literal[k] == '+' || literal[k] == '-') negative = literal[k++] == '-';
    for (; k < literal.size(); ++k)
      exponent = std::min(exponent * 10 + (literal[k] - '0'), 1'000'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::size_t integer_digits = point == std::string_view::npos ? mantissa.size() : point;
  if (mantissa[0] != '0') return exponent + static_cast<long long>(integer_digits) - 1 > 0;
  // "0.000ddd": the first significant digit sits after the leading zeros of the fraction.
  const std::size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos || point == std::string_view::npos) return false;
  const auto zeros = static_cast<long long>(first - point - 1);
  return exponent - zeros - 1 > 0;
}

}  // namespace

// Index of the first byte at or after `i` that a string scan must look at: a quote, a
// backslash, a control character or a non-ASCII byte. Eight bytes at a time, since long
// strings are the bulk of rule files.
std::size_t find_json_string_special(const char* data, std::size_t size, std::size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    while (i + 8 <= size) {
      std::uint64_t chunk;
      std::memcpy(&chunk, data + i, 8);
      // A borrow only crosses into a byte above one that is itself flagged, so the lowest
      // flagged byte is exact.
      const std::uint64_t control = chunk - kOnes * 0x20;
      const std::uint64_t quote = (chunk ^ (kOnes * '"')) - kOnes;
      const std::uint64_t backslash = (chunk ^ (kOnes * '\\')) - kOnes;
      const std::uint64_t quote_mask = ~(chunk ^ (kOnes * '"'));
      const std::uint64_t backslash_mask = ~(chunk ^ (kOnes * '\\'));
      const std::uint64_t hit =
          ((control & ~chunk) | (quote & quote_mask) | (backslash & backslash_mask) | chunk) & kHighs;
      if (hit != 0) return i + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
      i += 8;
    }
  }
  while (i < size) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
    ++i;
  }
  return i;
}

std::string JsonError::text() const {
  return json_errors::at_position(message, line, column);
}

json_errors::Unexpected unexpected_of(const JsonNumber& number) {
  using U = json_errors::Unexpected;
  if (const auto* u = std::get_if<std::uint64_t>(&number)) return U{U::Unsigned{*u}};
  if (const auto* s = std::get_if<std::int64_t>(&number)) return U{U::Signed{*s}};
  return U{U::Float{std::get<double>(number)}};
}

JsonReader::JsonReader(std::string_view text, JsonReaderOptions options)
    : data_(text.data()), size_(text.size()), max_depth_(options.max_depth) {}

std::unexpected<JsonError> JsonReader::fail_at(std::size_t index, std::string message) {
  // Positions are worked out only here, so the reading paths keep no line count.
  const std::string_view consumed(data_, index);
  const std::size_t last_newline = consumed.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines = static_cast<std::size_t>(std::count(data_, data_ + line_start, '\n'));
  error_ = JsonError{std::move(message), lines + 1, index - line_start};
  return std::unexpected(*error_);
}

std::unexpected<JsonError> JsonReader::fail_next(std::string message) {
  return fail_at(std::min(size_, pos_ + 1), std::move(message));
}

std::unexpected<JsonError> JsonReader::out_of_order() {
  assert(false && "JSON reader called out of order");
  return fail_here("JSON read out of order");
}

JsonError JsonReader::error_here(std::string message) {
  if (error_) return *error_;
  return fail_here(std::move(message)).error();
}

JsonError JsonReader::error_at_next(std::string message) {
  if (error_) return *error_;
  return fail_next(std::move(message)).error();
}

void JsonReader::skip_whitespace() {
  while (pos_ < size_ && is_whitespace(static_cast<unsigned char>(data_[pos_]))) ++pos_;
}

// Consumes the colon owed after a key and the whitespace before the value.
JsonResult<void> JsonReader::prepare_value() {
  if (!frames_.empty() && frames_.back() == Frame::ObjectColon) {
    skip_whitespace();
    if (pos_ == size_) return fail_next("EOF while parsing an object");
    if (data_[pos_] != ':') return fail_next("expected `:`");
    ++pos_;
    frames_.back() = Frame::ObjectValue;
  }
  skip_whitespace();
  if (pos_ == size_) return fail_next("EOF while parsing a value");
  return {};
}

// Marks the due value as taken: for a container this happens when it opens, so the frame
// below an open container always waits for a separator.
void JsonReader::value_done() {
  if (frames_.empty()) {
    root_started_ = true;
    return;
  }
  Frame& top = frames_.back();
  if (top == Frame::ArrayValue) top = Frame::ArrayNext;
  if (top == Frame::ObjectValue) top = Frame::ObjectNext;
}

JsonResult<void> JsonReader::open(Frame frame) {
  if (max_depth_ != 0 && frames_.size() >= max_depth_) return fail_next("recursion limit exceeded");
  ++pos_;
  value_done();
  if (frames_.capacity() == 0) frames_.reserve(16);
  frames_.push_back(frame);
  return {};
}

JsonResult<void> JsonReader::literal(std::string_view rest) {
  ++pos_;
  for (const char expected : rest) {
    if (pos_ == size_) return fail_here("EOF while parsing a value");
    if (data_[pos_++] != expected) return fail_here("expected ident");
  }
  return {};
}

JsonResult<std::uint16_t> JsonReader::scan_hex4() {
  if (size_ - pos_ < 4) {
    pos_ = size_;
    return fail_here("EOF while parsing a string");
  }
  std::uint16_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = base::hex_digit_value(static_cast<unsigned char>(data_[pos_++]));
    if (digit < 0) return fail_here("invalid escape");
    value = static_cast<std::uint16_t>(value << 4 | digit);
  }
  return value;
}

// After the backslash.
JsonResult<void> JsonReader::scan_escape(bool decode) {
  if (pos_ == size_) return fail_here("EOF while parsing a string");
  const char c = data_[pos_++];
  if (const int simple = json_simple_escape(c); simple >= 0) {
    if (decode) scratch_ += static_cast<char>(simple);
    return {};
  }
  if (c != 'u') return fail_here("invalid escape");
  const auto first = scan_hex4();
  if (!first) return std::unexpected(first.error());
  std::uint32_t code_point = *first;
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (pos_ == size_) return fail_here("EOF while parsing a string");
      if (data_[pos_++] != expected) return fail_here("unexpected end of hex escape");
    }
    const auto second = scan_hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    code_point = 0x10000 + ((code_point - 0xD800) << 10 | (*second - 0xDC00));
  }
  if (decode) append_utf8(scratch_, code_point);
  return {};
}

// After the opening quote. Without `decode` the string is only checked.
JsonResult<std::string_view> JsonReader::scan_string(bool decode) {
  std::size_t start = pos_;
  bool copied = false;
  bool bad_utf8 = false;
  if (decode) scratch_.clear();
  for (;;) {
    pos_ = find_json_string_special(data_, size_, pos_);
    if (pos_ == size_) return fail_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(data_[pos_]);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(data_, size_, pos_);
      // Reported once the string has closed, so a missing quote or a bad escape wins.
      bad_utf8 |= length == 0;
      pos_ += length == 0 ? 1 : length;
      continue;
    }
    if (c == '"') {
      std::string_view out(data_ + start, pos_ - start);
      if (copied) {
        scratch_.append(out);
        out = scratch_;
      }
      ++pos_;
      if (bad_utf8) return fail_here("invalid unicode code point");
      return out;
    }
    if (c == '\\') {
      if (decode) {
        scratch_.append(data_ + start, pos_ - start);
        copied = true;
      }
      ++pos_;
      if (auto escape = scan_escape(decode); !escape) return std::unexpected(escape.error());
      start = pos_;
      continue;
    }
    ++pos_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// At the sign or first digit. Without `convert` only the syntax is checked.
JsonResult<JsonNumber> JsonReader::scan_number(bool convert) {
  const std::size_t start = pos_;
  const bool negative = data_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == size_) return fail_here("EOF while parsing a value");
  const auto first = static_cast<unsigned char>(data_[pos_++]);
  std::uint64_t significand = 0;
  bool too_long = false;
  if (first == '0') {
    if (pos_ < size_ && is_digit(static_cast<unsigned char>(data_[pos_]))) return fail_next("invalid number");
  } else if (is_digit(first)) {
    significand = first - '0';
    while (pos_ < size_ && is_digit(static_cast<unsigned char>(data_[pos_]))) {
      const unsigned digit = static_cast<unsigned char>(data_[pos_]) - '0';
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_long = true;
      if (!too_long) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail_here("invalid number");
  }
  bool fractional = false;
  if (pos_ < size_ && data_[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < size_ && is_digit(static_cast<unsigned char>(data_[pos_]))) ++pos_;
    if (pos_ == digits) return fail_next(pos_ < size_ ? "invalid number" : "EOF while parsing a value");
    fractional = true;
  }
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
    if (pos_ == size_) return fail_here("EOF while parsing a value");
    if (!is_digit(static_cast<unsigned char>(data_[pos_++]))) return fail_here("invalid number");
    while (pos_ < size_ && is_digit(static_cast<unsigned char>(data_[pos_]))) ++pos_;
    fractional = true;
  }
  if (!convert) return JsonNumber{std::uint64_t{0}};
  if (!fractional && !too_long) {
    if (!negative) return JsonNumber{significand};
    // "-0" stays a double (-0.0), as an integer zero has no sign.
    if (significand != 0 && significand <= std::uint64_t{1} << 63) {
      return JsonNumber{static_cast<std::int64_t>(0 - significand)};
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(data_ + start, data_ + pos_, value);
  if (ec == std::errc::result_out_of_range) {
    if (literal_overflows({data_ + start, pos_ - start})) return fail_here("number out of range");
    value = negative ? -0.0 : 0.0;
  }
  return JsonNumber{value};
}

JsonResult<json_errors::Unexpected> JsonReader::read_unexpected() {
  using U = json_errors::Unexpected;
  switch (data_[pos_]) {
    case 'n':
      if (auto ok = literal("ull"); !ok) return std::unexpected(ok.error());
      return U{U::Unit{}};
    case 't':
      if (auto ok = literal("rue"); !ok) return std::unexpected(ok.error());
      return U{U::Bool{true}};
    case 'f':
      if (auto ok = literal("alse"); !ok) return std::unexpected(ok.error());
      return U{U::Bool{false}};
    case '"': {
      ++pos_;
      const auto text = scan_string(true);
      if (!text) return std::unexpected(text.error());
      return U{U::Str{*text}};
    }
    case '[':
      return U{U::Seq{}};
    case '{':
      return U{U::Map{}};
    default:
      if (data_[pos_] == '-' || is_digit(static_cast<unsigned char>(data_[pos_]))) {
        const auto number = scan_number(true);
        if (!number) return std::unexpected(number.error());
        return unexpected_of(*number);
      }
      return fail_next("expected value");
  }
}

JsonError JsonReader::invalid_type(std::string_view expected) {
  if (error_) return *error_;
  if (auto ready = prepare_value(); !ready) return ready.error();
  const auto found = read_unexpected();
  if (!found) return found.error();
  return fail_here(json_errors::invalid_type(*found, expected)).error();
}

JsonResult<JsonKind> JsonReader::peek() {
  if (error_) return sticky();
  if (auto ready = prepare_value(); !ready) return std::unexpected(ready.error());
  switch (data_[pos_]) {
    case 'n':
      return JsonKind::Null;
    case 't':
    case 'f':
      return JsonKind::Bool;
    case '"':
      return JsonKind::String;
    case '[':
      return JsonKind::Array;
    case '{':
      return JsonKind::Object;
    default:
      if (data_[pos_] == '-' || is_digit(static_cast<unsigned char>(data_[pos_]))) return JsonKind::Number;
      return fail_next("expected value");
  }
}

JsonResult<void> JsonReader::read_null(std::string_view expected) {
  if (error_) return sticky();
  if (auto ready = prepare_value(); !ready) return ready;
  if (data_[pos_] != 'n') return std::unexpected(invalid_type(expected));
  if (auto ok = literal("ull"); !ok) return ok;
  value_done();
  return {};
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  if (error_) return sticky();
  if (auto ready = prepare_value(); !ready) return std::unexpected(ready.error());
  const char c = data_[pos_];
  if (c != 't' && c != 'f') return std::unexpected(invalid_type(expected));
  if (auto ok = literal(c == 't' ? "rue" : "alse"); !ok) return std::unexpected(ok.error());
  value_done();
  return c == 't';
}

JsonResult<JsonNumber> JsonReader::read_number(std::string_view expected) {
  if (error_) return sticky();
  if (auto ready = prepare_value(); !ready) return std::unexpected(ready.error());
  if (data_[pos_] != '-' && !is_digit(static_cast<unsigned char>(data_[pos_]))) {
    return std::unexpected(invalid_type(expected));
  }
  auto number = scan_number(true);
  if (number) value_done();
  return number;
}

JsonResult<std::string_view> JsonReader::read_string(std::string_view expected) {
  if (error_) return sticky();
  if (auto ready = prepare_value(); !ready) return std::unexpected(ready.error());
  if (data_[pos_] != '"') return std::unexpected(invalid_type(expected));
  ++pos_;
  auto text = scan_string(true);
  if (text) value_done();
  return text;
}

JsonResult<void> JsonReader::begin_array(std::string_view expected) {
  if (error_) return sticky();
  if (auto ready = prepare_value(); !ready) return ready;
  if (data_[pos_] != '[') return std::unexpected(invalid_type(expected));
  return open(Frame::ArrayFirst);
}

// Skips a value the caller left unread in the top container, checks that container is of the
// kind asked for, and moves to its next separator.
JsonResult<JsonReader::Frame> JsonReader::settle_top(bool object) {
  if (frames_.empty()) return out_of_order();
  const Frame top = frames_.back();
  const bool unread =
      object ? top == Frame::ObjectColon || top == Frame::ObjectValue : top == Frame::ArrayValue;
  if (unread) {
    if (auto skipped = skip_value(); !skipped) return std::unexpected(skipped.error());
  }
  const Frame state = frames_.back();
  const bool expected = object ? state == Frame::ObjectFirst || state == Frame::ObjectNext
                               : state == Frame::ArrayFirst || state == Frame::ArrayNext;
  if (!expected) return out_of_order();
  skip_whitespace();
  return state;
}

// Consumes the closing bracket or brace of the top container.
void JsonReader::close() {
  ++pos_;
  frames_.pop_back();
  value_done();
}

JsonResult<bool> JsonReader::has_next_element() {
  if (error_) return sticky();
  const auto state = settle_top(false);
  if (!state) return std::unexpected(state.error());
  if (pos_ == size_) return fail_next("EOF while parsing a list");
  if (data_[pos_] == ']') {
    close();
    return false;
  }
  if (*state == Frame::ArrayNext) {
    if (data_[pos_] != ',') return fail_next("expected `,` or `]`");
    ++pos_;
    skip_whitespace();
    if (pos_ == size_) return fail_next("EOF while parsing a value");
    if (data_[pos_] == ']') return fail_next("trailing comma");
  }
  frames_.back() = Frame::ArrayValue;
  return true;
}

JsonResult<void> JsonReader::end_array() {
  if (error_) return sticky();
  if (auto state = settle_top(false); !state) return std::unexpected(state.error());
  if (pos_ == size_) return fail_next("EOF while parsing a list");
  if (data_[pos_] == ',') {
    ++pos_;
    skip_whitespace();
    return fail_next(pos_ < size_ && data_[pos_] == ']' ? "trailing comma" : "trailing characters");
  }
  if (data_[pos_] != ']') return fail_next("trailing characters");
  close();
  return {};
}

JsonResult<void> JsonReader::begin_object(std::string_view expected) {
  if (error_) return sticky();
  if (auto ready = prepare_value(); !ready) return ready;
  if (data_[pos_] != '{') return std::unexpected(invalid_type(expected));
  return open(Frame::ObjectFirst);
}

JsonResult<std::optional<std::string_view>> JsonReader::next_key() {
  return next_key_impl(true);
}

JsonResult<std::optional<std::string_view>> JsonReader::next_key_impl(bool decode) {
  if (error_) return sticky();
  const auto state = settle_top(true);
  if (!state) return std::unexpected(state.error());
  if (pos_ == size_) return fail_next("EOF while parsing an object");
  if (data_[pos_] == '}') {
    close();
    return std::nullopt;
  }
  if (*state == Frame::ObjectNext) {
    if (data_[pos_] != ',') return fail_next("expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (pos_ == size_) return fail_next("EOF while parsing a value");
    if (data_[pos_] == '}') return fail_next("trailing comma");
  }
  if (data_[pos_] != '"') return fail_next("key must be a string");
  ++pos_;
  const auto key = scan_string(decode);
  if (!key) return std::unexpected(key.error());
  frames_.back() = Frame::ObjectColon;
  // An error about the key itself (a repeated field) then points past the blanks after it.
  skip_whitespace();
  return *key;
}

JsonResult<void> JsonReader::end_object() {
  if (error_) return sticky();
  if (auto state = settle_top(true); !state) return std::unexpected(state.error());
  if (pos_ == size_) return fail_next("EOF while parsing an object");
  if (data_[pos_] == ',') return fail_next("trailing comma");
  if (data_[pos_] != '}') return fail_next("trailing characters");
  close();
  return {};
}

// One value, or the opening of a container whose contents skip_to_depth() walks.
JsonResult<void> JsonReader::skip_one() {
  if (auto ready = prepare_value(); !ready) return ready;
  switch (data_[pos_]) {
    case 'n':
      if (auto ok = literal("ull"); !ok) return ok;
      break;
    case 't':
      if (auto ok = literal("rue"); !ok) return ok;
      break;
    case 'f':
      if (auto ok = literal("alse"); !ok) return ok;
      break;
    case '"': {
      ++pos_;
      if (auto ok = scan_string(false); !ok) return std::unexpected(ok.error());
      break;
    }
    case '[':
      return open(Frame::ArrayFirst);
    case '{':
      return open(Frame::ObjectFirst);
    default:
      if (data_[pos_] != '-' && !is_digit(static_cast<unsigned char>(data_[pos_]))) {
        return fail_next("expected value");
      }
      if (auto ok = scan_number(false); !ok) return std::unexpected(ok.error());
  }
  value_done();
  return {};
}

// Reads on until only `depth` containers are open; iterative, so nesting costs no stack.
JsonResult<void> JsonReader::skip_to_depth(std::size_t depth) {
  while (frames_.size() > depth) {
    const Frame top = frames_.back();
    if (top == Frame::ArrayFirst || top == Frame::ArrayNext || top == Frame::ArrayValue) {
      const auto more = has_next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) continue;
    } else {
      const auto key = next_key_impl(false);
      if (!key) return std::unexpected(key.error());
      if (!*key) continue;
    }
    if (auto ok = skip_one(); !ok) return ok;
  }
  return {};
}

JsonResult<void> JsonReader::skip_value() {
  if (error_) return sticky();
  const std::size_t depth = frames_.size();
  if (auto ok = skip_one(); !ok) return ok;
  return skip_to_depth(depth);
}

JsonResult<void> JsonReader::finish() {
  if (error_) return sticky();
  if (!root_started_) {
    if (auto ok = skip_one(); !ok) return ok;
  }
  if (auto ok = skip_to_depth(0); !ok) return ok;
  skip_whitespace();
  if (pos_ < size_) return fail_next("trailing characters");
  return {};
}

}  // namespace corvane::base
