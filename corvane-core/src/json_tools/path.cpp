// Normalized paths as the JSON tools write them.

#include "json_tools/path.h"

#include <fmt/format.h>

namespace corvane::json_tools::path {

// Appends path steps to a string the caller owns, so a child's path grows from a copy of its
// parent's. Keys pass byte by byte; UTF-8 multibyte sequences contain no ASCII bytes, so escaping
// cannot split them. The key it's becomes ['it\'s'].
void append_member(std::string& path, std::string_view key) {
  path += "['";
  for (const char c : key) {
    switch (c) {
      case '\t':
        path += "\\t";
        break;
      case '\n':
        path += "\\n";
        break;
      case '\r':
        path += "\\r";
        break;
      case '\'':
        path += "\\'";
        break;
      case '\\':
        path += "\\\\";
        break;
      default:
        path += c;
    }
  }
  path += "']";
}

std::string escape_member(std::string_view key) {
  std::string out;
  append_member(out, key);
  return out;
}

void append_index(std::string& path, std::size_t index) {
  fmt::format_to(std::back_inserter(path), "[{}]", index);
}

}  // namespace corvane::json_tools::path
