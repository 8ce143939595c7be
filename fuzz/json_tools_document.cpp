// Reads arbitrary text through the JSON tools' document pipeline. A document that parses must render
// to text that parses again to the same rendering, compact and indented, and the relayout of its
// compact text must equal its indented rendering; the tree, statistics and schema must not fail.
// The one-pass builder must accept exactly what the positioned reader accepts, and the check
// without building must agree with the parse.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.h"
#include "json_tools/document.h"
#include "json_tools/schema.h"
#include "json_tools/stats.h"
#include "json_tools/tree.h"

namespace jt = corvane::json_tools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = jt::document::parse(text);
  const auto checked = jt::document::check(text);
  if (value.has_value() == checked.has_value()) std::abort();
  if (!value && !(*checked == value.error())) std::abort();
  if (text.size() <= jt::document::kMaxInputBytes) {
    corvane::base::JsonReader reader(text, corvane::base::JsonReaderOptions{.max_depth = 0});
    const bool reader_ok = reader.skip_value() && reader.finish();
    if (value.has_value() && !reader_ok) std::abort();
    if (!value && reader_ok && value.error().kind != jt::JsonToolsError::Kind::NestingTooDeep) std::abort();
  }
  if (!value) return 0;
  const jt::document::RenderOptions compact{};
  const jt::document::RenderOptions pretty{jt::document::IndentUnit{'\t', 2}, false};
  const std::string once = jt::document::render(*value, compact);
  const auto again = jt::document::parse(once);
  if (!again || jt::document::render(*again, compact) != once) std::abort();
  if (!jt::equal(*value, *again)) std::abort();
  const std::string indented = jt::document::render(*value, pretty);
  const auto reread = jt::document::parse(indented);
  if (!reread || jt::document::render(*reread, compact) != once) std::abort();
  if (jt::document::relayout(once, pretty.indent) != indented) std::abort();
  const auto tree = jt::tree::build(*value);
  if (tree.node_count == 0 || tree.node_count > jt::kMaxTreeNodes) std::abort();
  const auto stats = jt::stats::collect(*value);
  if (stats.nodes < tree.node_count) std::abort();
  (void)jt::schema::infer(*value);
  return 0;
}
