// One description per record drives every JSON form of it.

#include "models/json_form.h"

namespace corvane::models::json_form {

namespace {

void write_scalar(JsonWriter& w, const nlohmann::json& v) {
  using V = nlohmann::json::value_t;
  switch (v.type()) {
    case V::boolean:
      w.boolean(v.get<bool>());
      return;
    case V::number_integer:
      w.signed_integer(v.get<int64_t>());
      return;
    // Kept apart from the signed case because large values do not fit int64_t:
    // 18446744073709551615 would come out as -1.
    case V::number_unsigned:
      w.unsigned_integer(v.get<uint64_t>());
      return;
    case V::number_float:
      w.number(v.get<double>());
      return;
    case V::string:
      w.string(v.get_ref<const std::string&>());
      return;
    // JSON has no binary type, so the bytes 1 and 255 become [1,255], the same form as a Bytes
    // member.
    case V::binary: {
      w.begin_array();
      bool first = true;
      for (const uint8_t b : v.get_binary()) {
        w.element(first);
        w.unsigned_integer(b);
      }
      w.end_array(first);
      return;
    }
    default:
      w.null();
      return;
  }
}

}  // namespace

// Iterative, so that a deeply nested value from outside cannot exhaust the stack.
void write_any(JsonWriter& w, const nlohmann::json& v) {
  // One open container. The iterators point into the tree being written, so it must not change
  // until write_any returns.
  struct Frame {
    nlohmann::json::const_iterator it, end;
    bool object;
    bool first = true;
  };
  std::vector<Frame> stack;
  const auto open = [&](const nlohmann::json& c) {
    if (c.is_object()) {
      w.begin_object();
    } else if (c.is_array()) {
      w.begin_array();
    } else {
      write_scalar(w, c);
      return;
    }
    stack.push_back({c.cbegin(), c.cend(), c.is_object()});
  };
  // A scalar root is written here and pushes no frame, so the loop does not run.
  open(v);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.end) {
      // Copied out first, since pop_back destroys the frame that top refers to.
      const bool first = top.first;
      const bool object = top.object;
      stack.pop_back();
      object ? w.end_object(first) : w.end_array(first);
      continue;
    }
    // Advances before the child is opened, so this frame later resumes at the next entry: in
    // {"a":[1],"b":2} the array is closed before key b is written.
    const auto current = top.it++;
    if (top.object) {
      w.key(current.key(), top.first);
    } else {
      w.element(top.first);
    }
    open(*current);  // may grow the stack: `top` is not used after this
  }
}

base::json_errors::Unexpected unexpected_of(const nlohmann::json& v) {
  using U = base::json_errors::Unexpected;
  using V = nlohmann::json::value_t;
  switch (v.type()) {
    case V::boolean:
      return {U::Bool{v.get<bool>()}};
    case V::number_unsigned:
      return {U::Unsigned{v.get<uint64_t>()}};
    case V::number_integer: {
      const auto s = v.get<int64_t>();
      // Makes 5 read the same in an error whether nlohmann stored it as signed or unsigned.
      if (s >= 0) return {U::Unsigned{static_cast<uint64_t>(s)}};
      return {U::Signed{s}};
    }
    case V::number_float:
      return {U::Float{v.get<double>()}};
    case V::string:
      return {U::Str{v.get_ref<const std::string&>()}};
    case V::array:
    case V::binary:
      return {U::Seq{}};
    case V::object:
      return {U::Map{}};
    case V::null:
    case V::discarded:
      break;
  }
  return {U::Unit{}};
}

// Covers a wrong kind of value, such as a string where read_integer expects "u16"; 70000 there is
// out of range and goes through invalid_value instead.
std::string invalid_type_of(const nlohmann::json& v, std::string_view expected) {
  return base::json_errors::invalid_type(unexpected_of(v), expected);
}

}  // namespace corvane::models::json_form
