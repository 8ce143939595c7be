// The rule ids in a workspace's rule files.

#include "state/workspaces/workspaces.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

#include "base/escape.h"
#include "base/timestamp.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/json_form.h"
#include "models/json_text_read.h"
#include "models/map_local.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/scenarios/scenarios.h"
#include "state/settings/settings.h"
#include "state/traffic/breakpoints.h"
#include "state/workspaces/managed_payloads.h"
#include "storage/persistence/file_ops.h"
#include "storage/persistence/load.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/private_paths.h"
#include "storage/persistence/save.h"

namespace corvane::state {
namespace {

namespace persistence = storage::persistence;

template <class Rule>
std::vector<std::string> rule_ids_in(const std::filesystem::path& file) {
  auto rules = persistence::load_json_sync(file, models::json_form::from_json_text<std::vector<Rule>>);
  std::vector<std::string> ids;
  if (!rules) return ids;
  ids.reserve(rules->size());
  for (auto& rule : *rules) ids.push_back(std::move(rule.common.id));
  return ids;
}

}  // namespace

models::ScenarioRuleRefs AppStateScenarios::all_workspace_rule_refs(std::string_view workspace_id) const {
  models::ScenarioRuleRefs refs;
  // Folders are named only from registered ids: other text ("../x") names no files of ours, and a
  // load could quarantine whatever lies there.
  if (!app().workspace_exists(workspace_id)) return refs;
  refs.map_local =
      rule_ids_in<models::MapLocalRule>(app().workspace_rule_file(workspace_id, kMapLocalRulesFile));
  refs.breakpoints =
      rule_ids_in<models::BreakpointRule>(app().workspace_rule_file(workspace_id, kBreakpointsFile));
  refs.block_list = rule_ids_in<models::BlockRule>(app().workspace_rule_file(workspace_id, kBlockRulesFile));
  refs.network_conditioning =
      rule_ids_in<models::ThrottleRule>(app().workspace_rule_file(workspace_id, kThrottleRulesFile));
  refs.scripting = rule_ids_in<models::ScriptRule>(app().workspace_rule_file(workspace_id, kScriptRulesFile));
  return refs;
}

}  // namespace corvane::state
