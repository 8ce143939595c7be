// Reads arbitrary text as a filter query and as a saved-filter file. A text that reads must read the
// same from its parsed value, and what is written back must read back as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "filter/types.h"
#include "state/saved_filters.h"

namespace {

namespace jf = corvane::models::json_form;

template <class T>
void check(std::string_view text) {
  const auto first = jf::from_json_text<T>(text);
  if (!first) return;
  const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) std::abort();
  const auto from_value = jf::from_value_tree<T>(parsed);
  if (!from_value || !(*from_value == *first)) std::abort();
  const auto again = jf::from_json_text<T>(jf::write_pretty(*first));
  if (!again || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<corvane::filter::types::QueryRuleGroup>(text);
  check<std::vector<corvane::state::SavedFilter>>(text);
  return 0;
}
