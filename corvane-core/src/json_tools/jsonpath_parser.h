#pragma once
// fuzz-target: json_tools_jsonpath
//
// A hand-written recursive-descent parser of JSONPath expressions over bytes. Every failure is
// "invalidQuery" with the byte offset, counted from 0 in the text as given, where parsing stopped.
// Nesting (parentheses, negation, function arguments, filters inside filters) is refused past
// kMaxNesting levels, so no expression can exhaust the stack.

#include <cstddef>
#include <string_view>

#include "json_tools/error.h"
#include "json_tools/jsonpath_ast.h"

namespace corvane::json_tools::jsonpath::parser {

inline constexpr std::size_t kMaxNesting = 256;

JsonToolsResult<Query> parse(std::string_view text);

}  // namespace corvane::json_tools::jsonpath::parser
