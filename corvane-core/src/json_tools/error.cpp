// The one error record of the JSON tools and the formatting options every rendering tool takes.

#include "json_tools/error.h"

#include <array>

#include "base/json_errors.h"
#include "models/json_writer.h"

namespace corvane::json_tools {

// Each factory fills only the fields its kind uses, and to_json() picks fields by the same kind,
// so a new field has to be added in both places.
JsonToolsError JsonToolsError::invalid_input(std::string message, std::uint64_t line, std::uint64_t column) {
  JsonToolsError e;
  e.kind = Kind::InvalidInput;
  e.message = std::move(message);
  e.line = line;
  e.column = column;
  return e;
}

// `offset` stays empty when the place in the query is unknown, and is then left out of the JSON.
JsonToolsError JsonToolsError::invalid_query(std::string message, std::optional<std::uint64_t> offset) {
  JsonToolsError e;
  e.kind = Kind::InvalidQuery;
  e.message = std::move(message);
  e.offset = offset;
  return e;
}

JsonToolsError JsonToolsError::query_failed(std::string message) {
  JsonToolsError e;
  e.kind = Kind::QueryFailed;
  e.message = std::move(message);
  return e;
}

JsonToolsError JsonToolsError::input_too_large(std::uint64_t bytes, std::uint64_t limit) {
  JsonToolsError e;
  e.kind = Kind::InputTooLarge;
  e.bytes = bytes;
  e.limit = limit;
  return e;
}

JsonToolsError JsonToolsError::nesting_too_deep(std::uint64_t depth, std::uint64_t limit) {
  JsonToolsError e;
  e.kind = Kind::NestingTooDeep;
  // The depth travels in `bytes`, the field input_too_large() uses for the size; to_json() writes
  // it under "depth" for this kind. Code reading `bytes` has to look at `kind` first.
  e.bytes = depth;
  e.limit = limit;
  return e;
}

JsonToolsError JsonToolsError::timed_out() {
  JsonToolsError e;
  e.kind = Kind::TimedOut;
  // A fixed figure used for reporting; nothing here measures or enforces time.
  e.seconds = 5;
  return e;
}

JsonToolsError JsonToolsError::busy() {
  JsonToolsError e;
  e.kind = Kind::Busy;
  return e;
}

std::string_view kind_name(JsonToolsError::Kind kind) {
  using K = JsonToolsError::Kind;
  switch (kind) {
    case K::InvalidInput:
      return "invalidInput";
    case K::InvalidQuery:
      return "invalidQuery";
    case K::QueryFailed:
      return "queryFailed";
    case K::InputTooLarge:
      return "inputTooLarge";
    case K::NestingTooDeep:
      return "nestingTooDeep";
    case K::TimedOut:
      return "timedOut";
    case K::Busy:
      return "busy";
  }
  // Reached only for a value outside the enumerators, so that the function still returns a name.
  return "queryFailed";
}

// Writes "kind" first and then just the fields of that kind. timed_out() gives
// {"kind":"timedOut","seconds":5}, and busy() gives the kind alone.
std::string JsonToolsError::to_json() const {
  using K = Kind;
  std::string out;
  models::JsonWriter w(out);
  // Shared by all key() calls and by end_object(), so the lambda below must capture it by
  // reference.
  bool first = true;
  w.begin_object();
  w.key("kind", first);
  w.string(kind_name(kind));
  const auto number = [&](std::string_view key, std::uint64_t value) {
    w.key(key, first);
    w.unsigned_integer(value);
  };
  switch (kind) {
    case K::InvalidInput:
      w.key("message", first);
      w.string(message);
      number("line", line);
      number("column", column);
      break;
    case K::InvalidQuery:
      w.key("message", first);
      w.string(message);
      if (offset) number("offset", *offset);
      break;
    case K::QueryFailed:
      w.key("message", first);
      w.string(message);
      break;
    case K::InputTooLarge:
      number("bytes", bytes);
      number("limit", limit);
      break;
    case K::NestingTooDeep:
      number("depth", bytes);
      number("limit", limit);
      break;
    case K::TimedOut:
      number("seconds", seconds);
      break;
    case K::Busy:
      break;
  }
  w.end_object(first);
  return out;
}

// Accepts either an array in the order minify, indent, useTabs, sortKeys, or an object with those
// names. Options that are not given keep their defaults, and the first fault ends the reading with
// an error instead of partly filled options.
base::JsonResult<FormatOptions> read_format_options(std::string_view json) {
  using base::JsonKind;
  base::JsonReader reader(json);
  FormatOptions options;
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  const auto read_indent = [&]() -> base::JsonResult<void> {
    const auto n = reader.read_number("u32");
    if (!n) return std::unexpected(n.error());
    // Only the unsigned alternative is accepted, and only up to 4294967295. Large values pass here
    // and are clamped to 8 later by indent_unit().
    const auto* u = std::get_if<std::uint64_t>(&*n);
    if (u == nullptr || *u > UINT32_MAX) {
      return std::unexpected(
          reader.error_here(base::json_errors::invalid_value(base::unexpected_of(*n), "u32")));
    }
    options.indent = static_cast<std::uint32_t>(*u);
    return {};
  };
  const auto read_flag = [&](bool& into) -> base::JsonResult<void> {
    const auto b = reader.read_bool();
    if (!b) return std::unexpected(b.error());
    // The target is written only after a successful read.
    into = *b;
    return {};
  };
  if (*kind == JsonKind::Array) {
    if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
    std::size_t index = 0;
    // A short array is fine: [true] sets minify and leaves the rest, and [] changes nothing.
    for (;; ++index) {
      const auto more = reader.has_next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      base::JsonResult<void> r;
      switch (index) {
        case 0:
          r = read_flag(options.minify);
          break;
        case 1:
          r = read_indent();
          break;
        case 2:
          r = read_flag(options.use_tabs);
          break;
        case 3:
          r = read_flag(options.sort_keys);
          break;
        default:
          // The fifth element has index 4 and is reported as length 5.
          return std::unexpected(
              reader.error_here(base::json_errors::invalid_length(index + 1, "fewer elements in array")));
      }
      if (!r) return std::unexpected(r.error());
    }
  } else {
    // Anything that is not an array goes this way, so begin_object() also answers for a bare
    // number or string.
    if (auto r = reader.begin_object("struct FormatOptions"); !r) return std::unexpected(r.error());
    // One flag per known key, in the order of kKeys; the numbers tested below follow that order
    // too.
    std::array<bool, 4> seen{};
    for (;;) {
      const auto key = reader.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      const std::string name(**key);
      constexpr std::array<std::string_view, 4> kKeys = {"minify", "indent", "useTabs", "sortKeys"};
      // The array's size, 4, stands for "not a known key".
      std::size_t which = kKeys.size();
      for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i] == name) which = i;
      }
      if (which == kKeys.size()) continue;  // unknown keys are skipped with their values
      // Tested before the value is read, so {"indent":2,"indent":4} fails at the second key.
      // Unknown keys have already been passed over and may repeat.
      if (seen[which]) return std::unexpected(reader.error_here(base::json_errors::duplicate_field(name)));
      seen[which] = true;
      base::JsonResult<void> r;
      if (which == 0) r = read_flag(options.minify);
      if (which == 1) r = read_indent();
      if (which == 2) r = read_flag(options.use_tabs);
      if (which == 3) r = read_flag(options.sort_keys);
      if (!r) return std::unexpected(r.error());
    }
  }
  // Text after the closing bracket is an error, even when the options themselves were read well.
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return options;
}

}  // namespace corvane::json_tools
