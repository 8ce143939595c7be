// JSON text as state files hold it, for callers whose values are nlohmann value trees.

#include "storage/persistence/json_text.h"

#include "base/json_reader.h"

#include <nlohmann/json.hpp>

namespace corvane::storage::persistence {

namespace {

// Turns JSON text into a value tree and a tree back into indented text, handing failures back as a
// message instead of an exception. Both parse entry points go through parse_text and differ only
// in the duplicate-key rule they pass. The recursive read_tree pulls values from one shared
// JsonReader, carries that rule into nested arrays and objects, and stops at the first error, so a
// partly built tree is never returned.
enum class DuplicateKeys { KeepLater, Refuse };

using base::JsonKind;
using base::JsonReader;
using base::JsonResult;

// One value as a tree. Depth is bounded by the reader's nesting limit.
JsonResult<nlohmann::json> read_tree(JsonReader& reader, DuplicateKeys duplicates) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case JsonKind::Null: {
      if (auto r = reader.read_null(); !r) return std::unexpected(r.error());
      return nullptr;
    }
    case JsonKind::Bool: {
      const auto b = reader.read_bool();
      if (!b) return std::unexpected(b.error());
      return *b;
    }
    case JsonKind::Number: {
      const auto n = reader.read_number("a number");
      if (!n) return std::unexpected(n.error());
      return std::visit([](auto v) { return nlohmann::json(v); }, *n);
    }
    case JsonKind::String: {
      const auto s = reader.read_string();
      if (!s) return std::unexpected(s.error());
      return std::string(*s);
    }
    case JsonKind::Array: {
      if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
      nlohmann::json list = nlohmann::json::array();
      for (;;) {
        const auto more = reader.has_next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return list;
        auto element = read_tree(reader, duplicates);
        if (!element) return element;
        list.push_back(std::move(*element));
      }
    }
    case JsonKind::Object: {
      if (auto r = reader.begin_object(); !r) return std::unexpected(r.error());
      nlohmann::json object = nlohmann::json::object();
      for (;;) {
        const auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return object;
        std::string name(**key);  // the view lasts only until the next call
        // Checked before the value is read, while the reader is still at the key. Only keys of the
        // same object clash: {"a":{"a":1}} passes, {"a":1,"a":2} is refused.
        if (duplicates == DuplicateKeys::Refuse && object.contains(name))
          return std::unexpected(reader.error_here(base::json_errors::duplicate_field(name)));
        auto value = read_tree(reader, duplicates);
        if (!value) return value;
        // Under KeepLater this assignment replaces the earlier value, so {"a":1,"a":2} becomes
        // {"a":2}.
        object[std::move(name)] = std::move(*value);
      }
    }
  }
  // Every case above returns, so control gets here only for a kind without a case.
  return std::unexpected(reader.error_at_next("expected value"));
}

}  // namespace

Serialized to_pretty_json(const nlohmann::json& value) {
  try {
    // With its default error handler, dump throws on a string that is not UTF-8.
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // nlohmann prefixes its messages with "[json.exception.kind.id] ".
    std::string_view what = e.what();
    if (const auto end = what.find("] ");
        what.starts_with("[json.exception.") && end != std::string_view::npos) {
      // The 2 covers the bracket and the space, so "[json.exception.type_error.316] invalid"
      // becomes "invalid".
      what.remove_prefix(end + 2);
    }
    // The view points into the exception's own buffer, so the text is copied before the handler
    // ends.
    return std::unexpected(std::string(what));
  }
}

static std::expected<nlohmann::json, std::string> parse_text(std::string_view bytes,
                                                             DuplicateKeys duplicates) {
  JsonReader reader(bytes);
  auto value = read_tree(reader, duplicates);
  if (!value) return std::unexpected(value.error().text());
  // read_tree stops after one value; without this step, text such as {} {} would be accepted.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().text());
  return std::move(*value);
}

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view bytes) {
  return parse_text(bytes, DuplicateKeys::KeepLater);
}

std::expected<nlohmann::json, std::string> parse_json_text_unique_keys(std::string_view bytes) {
  return parse_text(bytes, DuplicateKeys::Refuse);
}

}  // namespace corvane::storage::persistence
