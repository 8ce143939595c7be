#pragma once
// fuzz-target: json_reader
//
// A streaming pull reader of JSON text. Record readers walk a document with it in one pass,
// straight from their field descriptions, without building a tree: they see every key in
// document order (so a repeated key can be refused), and every error carries the line and
// column where reading stopped.
//
// Positions: lines count from 1; the column counts bytes within the line and points at the
// last byte consumed (0 right after a line feed). Syntax errors about the next byte ("expected
// value", "trailing characters", "EOF while parsing ...") point at that byte, or at the last
// byte of the text when there is none. A type error points just past the offending scalar, or
// just before an offending array or object (which is left unread).
//
// Strings must be valid UTF-8, in skipped values too, and \u escapes must pair surrogates.
// Numbers: an integer literal reads as u64 when it is not negative and fits, as i64 when it is
// negative and fits; everything else (a fraction, an exponent, an integer too large for both,
// and "-0") reads as a double, correctly rounded; a double beyond the finite range is "number
// out of range", one too small becomes 0. Skipped numbers are checked for syntax only.
//
// Usage: peek() tells the next value's kind without consuming it; read_* consume a scalar;
// begin_object() then next_key() until it gives no key; begin_array() then has_next_element()
// until it gives false. A key's value left unread is skipped by the next next_key(), an element
// left unread by the next has_next_element(). finish() reads over whatever is left of the
// document and requires that only whitespace follows. After the first error every call returns
// that same error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_errors.h"

namespace corvane::base {

// Arrays and objects nested deeper than this are refused with "recursion limit exceeded".
inline constexpr std::size_t kJsonMaxDepth = 127;

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message followed by " at line L column C".
  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

template <typename T>
using JsonResult = std::expected<T, JsonError>;

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

using JsonNumber = std::variant<std::uint64_t, std::int64_t, double>;

// The number as a type error names it: "integer `5`", "floating point `1.5`".
json_errors::Unexpected unexpected_of(const JsonNumber& number);

struct JsonReaderOptions {
  // 0 disables the limit (a syntax check of a whole text needs no nesting bound).
  std::size_t max_depth = kJsonMaxDepth;
};

class JsonReader {
 public:
  // The reader borrows the text, which must outlive it.
  explicit JsonReader(std::string_view text, JsonReaderOptions options = {});
  explicit JsonReader(const char* text, JsonReaderOptions options = {})
      : JsonReader(std::string_view(text), options) {}
  JsonReader(std::string&& text, JsonReaderOptions options = {}) = delete;

  // The kind of the next value, told by its first byte; nothing of the value is consumed.
  JsonResult<JsonKind> peek();

  // Each reads one value of its kind; any other value fails with the invalid-type error naming
  // `expected`. A returned view stays valid until the next call on the reader.
  JsonResult<void> read_null(std::string_view expected = "unit");
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  JsonResult<JsonNumber> read_number(std::string_view expected);
  JsonResult<std::string_view> read_string(std::string_view expected = "a string");

  JsonResult<void> begin_array(std::string_view expected = "a sequence");
  // True when an element follows (read it next), false once the closing bracket is consumed.
  JsonResult<bool> has_next_element();
  // Requires the array to close here; for positional records that stop before the end.
  // "trailing characters" (or "trailing comma" when only a comma precedes the bracket).
  JsonResult<void> end_array();

  JsonResult<void> begin_object(std::string_view expected = "a map");
  // The next key, or none once the closing brace is consumed. The value is read next.
  JsonResult<std::optional<std::string_view>> next_key();
  // Requires the object to close here.
  JsonResult<void> end_object();

  // Reads over one whole value, checking its syntax and the nesting limit.
  JsonResult<void> skip_value();
  // Reads over the rest of the document, then requires that only whitespace follows.
  JsonResult<void> finish();

  // Consumes the next scalar (an array or object is left unread) and returns the
  // invalid-type error for it: "invalid type: string \"x\", expected a boolean".
  JsonError invalid_type(std::string_view expected);
  // An error of the caller's at the last byte consumed ("missing field `id`" after the
  // closing brace, "duplicate field `x`" after the key) or at the next byte.
  JsonError error_here(std::string message);
  JsonError error_at_next(std::string message);

  // Arrays and objects open around the reading point.
  std::size_t depth() const { return frames_.size(); }
  // Bytes consumed so far.
  std::size_t offset() const { return pos_; }
  // The whole text being read; with offset(), the text of a value read over.
  std::string_view source() const { return {data_, size_}; }
  // The text consumed from `start` (an earlier offset()) up to now: a value already read over, to be
  // read again by a reader of its own.
  std::string_view consumed_since(std::size_t start) const { return source().substr(start, pos_ - start); }

 private:
  enum class Frame : std::uint8_t {
    ArrayFirst,   // after '[': an element or ']'
    ArrayNext,    // after an element: ',' or ']'
    ArrayValue,   // an element is due
    ObjectFirst,  // after '{': a key or '}'
    ObjectNext,   // after a value: ',' or '}'
    ObjectColon,  // after a key: ':' then the value
    ObjectValue,  // after ':': the value is due
  };

  std::unexpected<JsonError> fail_at(std::size_t index, std::string message);
  std::unexpected<JsonError> fail_here(std::string message) { return fail_at(pos_, std::move(message)); }
  std::unexpected<JsonError> fail_next(std::string message);
  std::unexpected<JsonError> sticky() const { return std::unexpected(*error_); }
  std::unexpected<JsonError> out_of_order();

  void skip_whitespace();
  JsonResult<void> prepare_value();
  void value_done();
  JsonResult<void> open(Frame frame);
  JsonResult<Frame> settle_top(bool object);
  void close();
  JsonResult<void> literal(std::string_view rest);
  JsonResult<std::string_view> scan_string(bool decode);
  JsonResult<void> scan_escape(bool decode);
  JsonResult<std::uint16_t> scan_hex4();
  JsonResult<JsonNumber> scan_number(bool convert);
  JsonResult<json_errors::Unexpected> read_unexpected();
  JsonResult<std::optional<std::string_view>> next_key_impl(bool decode);
  JsonResult<void> skip_one();
  JsonResult<void> skip_to_depth(std::size_t depth);

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  bool root_started_ = false;
  std::vector<Frame> frames_;
  std::string scratch_;
  std::optional<JsonError> error_;
};

}  // namespace corvane::base
