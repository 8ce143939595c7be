// Formatting a document.

#include "json_tools/format.h"

#include <string>

#include "json_tools/document.h"
#include "json_tools/stats.h"

namespace corvane::json_tools {

JsonToolsResult<FormatResult> format(std::string_view input, const FormatOptions& options) {
  auto root = document::parse(input);
  if (!root) return std::unexpected(root.error());
  // Laid out, a document takes about its own size again (more with deep indents, less minified):
  // one allocation of that size up front spares the copies and fresh pages of a text that doubles
  // its way up to megabytes.
  std::string text;
  text.reserve(input.size() + input.size() / 2 + 64);
  document::render_into(text, *root, document::render_options(options));
  return FormatResult{std::move(text), stats::collect(*root)};
}

}  // namespace corvane::json_tools
