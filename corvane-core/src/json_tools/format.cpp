#include "json_tools/format.h"

#include "json_tools/document.h"
#include "json_tools/stats.h"

namespace corvane::json_tools {

JsonToolsResult<FormatResult> format(std::string_view input, const FormatOptions& options) {
  auto root = document::parse(input);
  if (!root) return std::unexpected(root.error());
  return FormatResult{document::render(*root, document::render_options(options)), stats::collect(*root)};
}

}  // namespace corvane::json_tools
