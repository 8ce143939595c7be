// The character check of a file path named from outside the program.

#include "base/path_input.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace corvane::base {

std::expected<void, std::string> check_path_input(std::string_view path, std::string_view label) {
  if (!has_control_character(path)) return {};
  return std::unexpected(
      fmt::format("{} path must not contain control characters: {}", label, debug_quoted(path)));
}

}  // namespace corvane::base
