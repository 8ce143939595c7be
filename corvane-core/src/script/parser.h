#pragma once
// fuzz-target: script_parser
// Parses script source into a Program: resolves variables to frame slots, closures to their
// captures and calls to the functions they name.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/ast.h"
#include "script/lexer.h"

namespace corvane::script {

struct ParseOptions {
  // Nesting of expressions and blocks, at the top level and inside function bodies.
  uint32_t max_expr_depth = 64;
  uint32_t max_function_expr_depth = 32;
  // Names refused wherever they appear (for instance "eval").
  std::vector<std::string> disabled_symbols;
};

std::expected<std::shared_ptr<Program>, ParseError> parse_program(std::string_view source,
                                                                  const ParseOptions& options);

}  // namespace corvane::script
