// Reads arbitrary JSON values into records; every record that reads must write text that reads back as
// the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/block_rule.h"
#include "models/bundle.h"
#include "models/exchange.h"
#include "models/map_local.h"
#include "models/rule_common.h"
#include "models/scenario_tools.h"
#include "models/sources.h"

namespace {

using namespace corvane::models;

// A value that T refuses ends the check quietly, so only records that were read are held to the
// round trip.
template <class T>
void round_trip(const nlohmann::json& value) {
  const auto first = json_form::from_value_tree<T>(value);
  if (!first) return;
  const auto text = json_form::write_compact(*first);
  // This parse may throw, and nothing here catches it, so compact text that is not valid JSON also
  // stops the run.
  const auto again = json_form::from_value_tree<T>(nlohmann::json::parse(text));
  if (!again || !(*again == *first)) std::abort();
  // Comparing parsed trees rather than strings lets the two layouts differ in whitespace and
  // member order, but not in content.
  if (nlohmann::json::parse(json_form::write_pretty(*first)) != nlohmann::json::parse(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without exceptions, malformed input comes back as a discarded value, which must be turned away
  // before any record reads it.
  const auto value = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  round_trip<RuleKind>(value);
  round_trip<RuleAssignmentTarget>(value);
  round_trip<BreakpointAction>(value);
  round_trip<SimulatorDevice>(value);
  round_trip<TimingInfo>(value);
  round_trip<MapLocalMatch>(value);
  round_trip<BlockAction>(value);
  round_trip<BlockClientTarget>(value);
  round_trip<ScenarioToolStates>(value);
  round_trip<ScenarioPassthrough>(value);
  round_trip<ScenarioRuleRefs>(value);
  round_trip<WorkspaceBundleScenario>(value);
  round_trip<ScenarioImportOptions>(value);
  return 0;
}
