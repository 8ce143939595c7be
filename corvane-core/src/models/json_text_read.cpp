// Readers of records straight from JSON text, driven by the same field lists as the writers and the value-
// tree readers.

#include "models/json_text_read.h"

namespace corvane::models::json_form {

// Builds a JSON tree from the value at the reading point: peek() picks the branch, scalars are
// read directly, and arrays and objects call the function again for each element or member value.
// The first error from the reader or a nested call ends the whole read, so a half-filled container
// is never returned.
base::JsonResult<nlohmann::json> read_text_any(base::JsonReader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case base::JsonKind::Null: {
      if (auto v = r.read_null(); !v) return std::unexpected(v.error());
      return nlohmann::json(nullptr);
    }
    case base::JsonKind::Bool: {
      auto v = r.read_bool();
      if (!v) return std::unexpected(v.error());
      return nlohmann::json(*v);
    }
    case base::JsonKind::Number: {
      auto v = r.read_number("a number");
      if (!v) return std::unexpected(v.error());
      // The visitor keeps the alternative the reader chose, so an unsigned 2 stays unsigned in the
      // tree; the positional tagged reader relies on that when it tests is_number_unsigned().
      return std::visit([](auto n) { return nlohmann::json(n); }, *v);
    }
    case base::JsonKind::String: {
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      return nlohmann::json(std::string(*v));
    }
    case base::JsonKind::Array: {
      if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
      auto out = nlohmann::json::array();
      for (;;) {
        auto more = r.has_next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto e = read_text_any(r);
        if (!e) return e;
        out.push_back(std::move(*e));
      }
    }
    case base::JsonKind::Object: {
      if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
      auto out = nlohmann::json::object();
      for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return out;
        // Copied before the value is read, because the key's view is only valid until the next
        // call on the reader.
        std::string name(**key);
        auto e = read_text_any(r);
        if (!e) return e;
        out[std::move(name)] =
            std::move(*e);  // a repeated key keeps its later value, as a parsed object does
      }
    }
  }
  return std::unexpected(r.error_at_next("expected value"));
}

}  // namespace corvane::models::json_form
