#include "json_tools/value.h"

#include <algorithm>

#include "json_tools/number.h"

namespace corvane::json_tools {

Value Value::boolean(bool value) {
  return Value(ValueKind::Boolean, value);
}

Value Value::number(std::string literal) {
  const bool integer = literal.find_first_of(".eE") == std::string::npos;
  return Value(integer ? ValueKind::Integer : ValueKind::Number, std::move(literal));
}

Value Value::string(std::string text) {
  return Value(ValueKind::String, std::move(text));
}

Value Value::array(std::vector<Value> items) {
  return Value(ValueKind::Array, std::move(items));
}

Value Value::object(std::vector<Member> members) {
  return Value(ValueKind::Object, std::move(members));
}

std::size_t Value::size() const {
  if (kind_ == ValueKind::Array) return items().size();
  if (kind_ == ValueKind::Object) return members().size();
  return 0;
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != ValueKind::Object) return nullptr;
  for (const Member& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a.text(), b.text()) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null:
      return true;
    case ValueKind::Boolean:
      return a.as_bool() == b.as_bool();
    case ValueKind::String:
      return a.text() == b.text();
    case ValueKind::Array:
      return std::ranges::equal(a.items(), b.items(),
                                [](const Value& x, const Value& y) { return equal(x, y); });
    case ValueKind::Object: {
      if (a.members().size() != b.members().size()) return false;
      for (const Member& m : a.members()) {
        const Value* other = b.find(m.key);
        if (other == nullptr || !equal(m.value, *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace corvane::json_tools
