#pragma once
// fuzz-target: json_tools_document
//
// The document pipeline every JSON tool shares: a pasted text is checked for size, syntax,
// trailing text and depth, in that order, before a value is built; values are rendered back with
// the indentation options.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "json_tools/error.h"
#include "json_tools/value.h"

namespace corvane::json_tools::document {

inline constexpr std::size_t kMaxInputBytes = 16'777'216;
inline constexpr std::size_t kMaxDepth = 256;

// Size ("inputTooLarge"), syntax and trailing text ("invalidInput" at the reader's position), depth
// ("nestingTooDeep"), then the value. One pass checks and builds at once and stops at the depth
// limit, so a deep paste cannot exhaust the stack; a text it refuses is read again by the
// positioned reader (which does not recurse) for the error and its place.
JsonToolsResult<Value> parse(std::string_view text);
// The same steps after the size check, for measuring the pipeline on larger texts.
JsonToolsResult<Value> parse_any_size(std::string_view text);

// The checks of parse() alone, building nothing: the error parse() would give, if any.
std::optional<JsonToolsError> check(std::string_view text);

// The reader's error as "invalidInput": its message without the " at line " suffix, and its place.
JsonToolsError invalid_input(const base::JsonError& error);

// One level of indentation: `count` spaces or tabs.
struct IndentUnit {
  char character = ' ';
  std::uint32_t count = 2;
  bool operator==(const IndentUnit&) const = default;
};

// None when minifying; otherwise one space (or tab) per level for indent 0 and 1, up to eight.
std::optional<IndentUnit> indent_unit(const FormatOptions& options);

struct RenderOptions {
  std::optional<IndentUnit> indent;  // none: compact
  bool sort_keys = false;
};

RenderOptions render_options(const FormatOptions& options);

// Compact text, or every element and member on its own line indented one unit per level, ": "
// after keys, "[]" and "{}" for empty containers. Numbers as written (an integer minus zero as 0).
std::string render(const Value& value, const RenderOptions& options);
void render_into(std::string& out, const Value& value, const RenderOptions& options);

// Lays out JSON text that another writer produced compactly (jq's outputs) exactly as render()
// would lay out its value, in one pass without a tree, so any depth costs nothing. Bytes that are
// not valid UTF-8 become U+FFFD.
std::string relayout(std::string_view json, const std::optional<IndentUnit>& indent);

}  // namespace corvane::json_tools::document
