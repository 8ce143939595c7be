// Reads arbitrary text as each rule record, rule list and settings file. A text that reads must read the
// same from its parsed value, and the record written back must read back as itself. The records read from
// parsed values only (the replay request) must never crash on any value.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "models/mcp_rule_inputs.h"
#include "models/repeat_request.h"
#include "models/rule_readers.h"
#include "models/scenario_tools.h"
#include "models/settings_files.h"

namespace {

using namespace corvane::models;

template <class T>
void check(std::string_view text) {
  const auto first = json_form::from_json_text<T>(text);
  if (!first) return;
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range&) {
    // A skipped number is checked for syntax only, so text whose skipped value is beyond a double's
    // range reads while the tree parser refuses the number.
    return;
  } catch (const nlohmann::json::exception&) {
    std::abort();  // any other refusal of text we read is a reader fault
  }
  const auto from_value = json_form::from_value_tree<T>(parsed);
  if (!from_value || !(*from_value == *first)) std::abort();
  const auto again = json_form::from_json_text<T>(json_form::write_compact(*first));
  if (!again || !(*again == *first)) std::abort();
}

// MCP tool arguments, read as buffered content from their text: what reads must read the same from the
// parsed value (which differs only in refusing no repeated key) and back from its own written form.
template <class T>
void check_buffered(std::string_view text, const nlohmann::json* parsed) {
  const auto first = json_form::from_buffered<T>(text);
  if (!first || !parsed) return;
  const auto from_value = json_form::from_value_tree<T>(*parsed);
  if (!from_value || !(*from_value == *first)) std::abort();
  const auto buffered_value = json_form::from_buffered_value<T>(*parsed);
  if (!buffered_value || !(*buffered_value == *first)) std::abort();
  const auto again = json_form::from_buffered<T>(std::string_view(json_form::write_compact(*first)));
  if (!again || !(*again == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<MapLocalRule>(text);
  check<BlockRule>(text);
  check<ThrottleRule>(text);
  check<BreakpointRule>(text);
  check<ScriptRule>(text);
  check<std::vector<MapLocalRule>>(text);
  check<ScenarioBundleRules>(text);
  check<ProxySettingsConfig>(text);
  check<McpSettingsConfig>(text);
  check<ToolsEnabledConfig>(text);
  const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) {
    (void)json_form::from_value_tree<RepeatRequest>(parsed);
    (void)json_form::from_value_tree<NewBlockRuleInput>(parsed);
  }
  const nlohmann::json* value = parsed.is_discarded() ? nullptr : &parsed;
  check_buffered<AddBlockRuleInput>(text, value);
  check_buffered<AddMapLocalRuleInput>(text, value);
  check_buffered<UpdateMapLocalRuleInput>(text, value);
  return 0;
}
