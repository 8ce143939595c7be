// The readers of the record arguments of commands whose bodies are not bound yet, by the record
// names of the command table, so such a command refuses a malformed argument in the same words a
// bound body's decoding would use.
#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "filter/types.h"
#include "health/types.h"
#include "ipc/decode.h"
#include "models/block_rule.h"
#include "models/bundle.h"
#include "models/conditioning_rules.h"
#include "models/exchange.h"
#include "models/map_local.h"
#include "models/repeat_request.h"
#include "models/rule_common.h"
#include "models/scenario_tools.h"
#include "models/sources.h"
#include "models/workspace.h"
#include "state/sessions/sessions.h"
#include "state/workspaces/workspace_rules.h"

namespace corvane::ipc {

namespace {

using Check = std::expected<void, std::string> (*)(const nlohmann::json&);

template <class T>
std::expected<void, std::string> check(const nlohmann::json& value) {
  auto read = ArgReader<T>::read(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

struct Entry {
  std::string_view name;
  Check one;
  Check list;
};

template <class T>
constexpr Entry entry(std::string_view name) {
  return {name, &check<T>, &check<std::vector<T>>};
}

constexpr Entry kEntries[] = {
    entry<filter::types::QueryRuleGroup>("QueryRuleGroup"),
    entry<models::RequestOrigin>("RequestOrigin"),
    entry<models::RepeatRequest>("RepeatRequest"),
    entry<state::sessions::CreateSessionInput>("CreateSessionInput"),
    entry<state::sessions::RecordSessionInput>("RecordSessionInput"),
    entry<state::sessions::HarExportInput>("HarExportInput"),
    entry<models::SslHost>("SslHost"),
    entry<models::MapLocalRule>("MapLocalRule"),
    entry<models::BreakpointRule>("BreakpointRule"),
    entry<models::BlockRule>("BlockRule"),
    entry<models::ThrottleRule>("ThrottleRule"),
    entry<models::ScriptRule>("ScriptRule"),
    entry<models::BreakpointAction>("BreakpointAction"),
    entry<models::RuleKind>("RuleKind"),
    entry<models::RuleAssignmentTarget>("RuleAssignmentTarget"),
    entry<state::MapLocalRuleImport>("MapLocalRuleImport"),
    entry<models::ScenarioMetadata>("ScenarioMetadata"),
    entry<models::ScenarioPassthrough>("ScenarioPassthrough"),
    entry<models::ScenarioBundle>("ScenarioBundle"),
    entry<models::ScenarioImportOptions>("ScenarioImportOptions"),
    entry<health::HealthSetting>("HealthSetting"),
};

}  // namespace

std::expected<void, std::string> check_record(std::string_view record, const nlohmann::json& value,
                                              bool array) {
  for (const auto& e : kEntries)
    if (e.name == record) return array ? e.list(value) : e.one(value);
  // A record whose reader has not landed yet: at least its shape.
  if (array && !value.is_array())
    return std::unexpected(models::json_form::invalid_type_of(value, "a sequence"));
  if (!array && !value.is_object())
    return std::unexpected(models::json_form::invalid_type_of(value, fmt::format("struct {}", record)));
  return {};
}

}  // namespace corvane::ipc
