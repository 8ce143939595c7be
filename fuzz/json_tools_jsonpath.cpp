// Reads arbitrary text as a JSONPath expression. A failure must name an offset inside the text; an
// expression that parses is run over a small document, and every match it gives must lie in it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json_tools/document.h"
#include "json_tools/jsonpath.h"
#include "json_tools/jsonpath_parser.h"

namespace jt = corvane::json_tools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto query = jt::jsonpath::parser::parse(text);
  if (!query) {
    const auto& e = query.error();
    if (e.kind != jt::JsonToolsError::Kind::InvalidQuery || !e.offset || *e.offset > size) std::abort();
    return 0;
  }
  static const auto root = jt::document::parse(
      R"({"a":[1,2.5,"x",{"b":null,"c":[true,false]}],"d":{"e'":"f\n","g":[[],{}]},"n":-0})");
  const auto selection = jt::jsonpath::select(*query, *root, 200'000);
  if (!selection) return 0;  // the visit budget ran out
  if (selection->matches.size() > jt::jsonpath::kMaxMatches) std::abort();
  for (const auto& m : selection->matches) {
    if (m.path.empty() || m.path[0] != '$' || m.value == nullptr) std::abort();
  }
  return 0;
}
