#pragma once
// The document value of the JSON tools. Members keep their document order and every number keeps
// the literal text it was written with, so 1.50 and a 40-digit integer come back as they were
// written: no double ever stands between the input and what the tools show.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::json_tools {

enum class ValueKind : std::uint8_t {
  Null,
  Boolean,
  Integer,  // a number written without fraction or exponent, of any size
  Number,   // any other number
  String,
  Array,
  Object,
};

struct Member;

class Value {
 public:
  Value() = default;  // null

  static Value boolean(bool value);
  // `literal` is JSON number text; Integer when it has no fraction and no exponent.
  static Value number(std::string literal);
  static Value string(std::string text);
  static Value array(std::vector<Value> items);
  // Keys must be unique.
  static Value object(std::vector<Member> members);

  ValueKind kind() const { return kind_; }
  bool is_number() const { return kind_ == ValueKind::Integer || kind_ == ValueKind::Number; }
  bool is_container() const { return kind_ == ValueKind::Array || kind_ == ValueKind::Object; }

  bool as_bool() const { return std::get<bool>(data_); }
  // The string's bytes, or a number's literal text.
  const std::string& text() const { return std::get<std::string>(data_); }
  const std::vector<Value>& items() const { return std::get<std::vector<Value>>(data_); }
  std::vector<Value>& items() { return std::get<std::vector<Value>>(data_); }
  const std::vector<Member>& members() const { return std::get<std::vector<Member>>(data_); }
  std::vector<Member>& members() { return std::get<std::vector<Member>>(data_); }
  // Elements of an array or members of an object; 0 for scalars.
  std::size_t size() const;

  // The member named `key`, or null when there is none (or this is no object).
  const Value* find(std::string_view key) const;

 private:
  using Data = std::variant<std::monostate, bool, std::string, std::vector<Value>, std::vector<Member>>;
  Value(ValueKind kind, Data data) : kind_(kind), data_(std::move(data)) {}

  ValueKind kind_ = ValueKind::Null;
  Data data_;
};

struct Member {
  std::string key;
  Value value;
};

// Equality of the query languages: numbers by numeric value (1 equals 1.0, exactly, whatever the
// number of digits), strings by bytes, arrays element by element, objects by members regardless of
// their order.
bool equal(const Value& a, const Value& b);

}  // namespace corvane::json_tools
