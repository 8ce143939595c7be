// Scenario registries: rule references, the registry file and its backup, validation.

#include "state/scenarios/scenarios.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/ascii.h"
#include "base/timestamp.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "models/json_form.h"
#include "models/json_text_read.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/settings/settings.h"
#include "state/traffic/breakpoints.h"
#include "state/workspaces/workspaces.h"
#include "storage/persistence/file_ops.h"
#include "storage/persistence/load.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/save.h"

namespace corvane::state {
namespace scenarios {
namespace {

void prune_list(std::vector<std::string>& ids, const std::vector<std::string>& allowed) {
  const std::unordered_set<std::string_view> allow(allowed.begin(), allowed.end());
  std::unordered_set<std::string> kept;
  std::vector<std::string> out;
  for (auto& id : ids)
    if (allow.contains(id) && kept.insert(id).second) out.push_back(std::move(id));
  ids = std::move(out);
}

}  // namespace

RefSet flattened_refs(const models::ScenarioRuleRefs& refs) {
  RefSet out;
  for (auto kind : models::kRuleKinds)
    for (const auto& id : refs.at(kind)) out.emplace(kind, id);
  return out;
}

bool refs_contain_any(const models::ScenarioRuleRefs& refs, const RefSet& set) {
  for (auto kind : models::kRuleKinds)
    for (const auto& id : refs.at(kind))
      if (set.contains(std::pair<models::RuleKind, std::string>(kind, id))) return true;
  return false;
}

bool update_reference(std::vector<std::string>& list, std::string_view rule_id, bool present) {
  if (present) {
    if (std::find(list.begin(), list.end(), rule_id) != list.end()) return false;
    list.emplace_back(rule_id);
    return true;
  }
  return std::erase(list, rule_id) > 0;
}

bool remove_reference_from_registry(models::ScenarioRegistryPayload& registry, models::RuleKind kind,
                                    std::string_view rule_id) {
  bool changed = update_reference(registry.shared_rule_refs.at(kind), rule_id, false);
  for (auto& s : registry.scenarios)
    changed = update_reference(s.rule_refs.at(kind), rule_id, false) || changed;
  return changed;
}

bool remove_references_from_registry(models::ScenarioRegistryPayload& registry, const RefSet& set) {
  if (set.empty()) return false;
  const auto prune = [&](models::ScenarioRuleRefs& refs) {
    bool changed = false;
    for (auto kind : models::kRuleKinds)
      changed = std::erase_if(refs.at(kind),
                              [&](const std::string& id) {
                                return set.contains(std::pair<models::RuleKind, std::string>(kind, id));
                              }) > 0 ||
                changed;
    return changed;
  };
  bool changed = prune(registry.shared_rule_refs);
  for (auto& s : registry.scenarios) changed = prune(s.rule_refs) || changed;
  return changed;
}

std::string name_key(std::string_view name) {
  return base::ascii_lowercase(name);
}

void prune_rule_refs(models::ScenarioRuleRefs& refs, const models::ScenarioRuleRefs& allowed) {
  prune_list(refs.map_local, allowed.map_local);
  prune_list(refs.breakpoints, allowed.breakpoints);
  prune_list(refs.block_list, allowed.block_list);
  prune_list(refs.network_conditioning, allowed.network_conditioning);
  prune_list(refs.scripting, allowed.scripting);
}

std::string corrupt_backup_name(std::chrono::system_clock::time_point now, unsigned attempt) {
  // fmt writes a system_clock time point in local time; the stamp is UTC.
  const std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(now));
  if (attempt == 0) return fmt::format("scenarios.corrupt-{:%Y%m%d%H%M%S}.json", utc);
  return fmt::format("scenarios.corrupt-{:%Y%m%d%H%M%S}-{}.json", utc, attempt);
}

std::string registry_file_text(const models::ScenarioRegistryPayload& registry) {
  return models::json_form::write_pretty(registry);
}

std::expected<models::ScenarioRegistryPayload, std::string> read_registry_file(std::string_view bytes) {
  return models::json_form::from_json_text<models::ScenarioRegistryPayload>(bytes);
}

}  // namespace scenarios

namespace {

namespace persistence = storage::persistence;

using RegistryRead = std::expected<models::ScenarioRegistryPayload, std::string>;

// The registry that the file's bytes hold, or why they hold none.
RegistryRead parse_registry_bytes(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return scenarios::read_registry_file(bytes);
}

}  // namespace

models::ScenarioRegistryPayload AppStateScenarios::migrated_scenario_registry(
    std::string_view workspace_id) const {
  const base::Timestamp now = base::Timestamp::now(fields().clock);
  models::Scenario scenario;
  scenario.id = base::new_uuid_v4();
  scenario.metadata.name = std::string(scenarios::kNewScenarioName);
  scenario.rule_refs = all_workspace_rule_refs(workspace_id);
  auto tools = persistence::load_json_sync(app().workspace_rule_file(workspace_id, kToolsEnabledFile),
                                           read_tools_enabled);
  if (tools) scenario.tool_states = tools->switches;
  scenario.created_at = now;
  scenario.updated_at = now;

  models::ScenarioRegistryPayload registry;
  registry.version = 1;
  registry.active_scenario_id = scenario.id;
  registry.scenarios.push_back(std::move(scenario));
  return registry;
}

bool AppState::back_up_corrupt_scenario_registry(const std::filesystem::path& path) {
  const auto now = f_->clock.wall_now();
  std::error_code failure;
  // A name taken by an earlier backup (two corruptions within one second) is never replaced.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const auto target = path.parent_path() / scenarios::corrupt_backup_name(now, attempt);
    failure = persistence::file_ops().rename_noreplace(path, target);
    if (!failure) return true;
    if (failure != std::errc::file_exists) break;
  }
  spdlog::warn("Failed to back up corrupt Scenario registry {}: {}", path.string(), failure.message());
  return false;
}

models::ScenarioRegistryPayload AppState::repair_scenario_registry(std::string_view workspace_id,
                                                                   models::ScenarioRegistryPayload registry) {
  // The version stays as read: a file written by a later format keeps saying so.
  const models::ScenarioRuleRefs allowed = all_workspace_rule_refs(workspace_id);
  scenarios::prune_rule_refs(registry.shared_rule_refs, allowed);

  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> names;
  std::vector<models::Scenario> kept;
  for (auto& s : registry.scenarios) {
    s.metadata.name = std::string(base::trim_white_space(s.metadata.name));
    if (s.id.empty() || s.metadata.name.empty()) continue;
    if (!ids.insert(s.id).second) continue;
    if (!names.insert(scenarios::name_key(s.metadata.name)).second) continue;
    scenarios::prune_rule_refs(s.rule_refs, allowed);
    kept.push_back(std::move(s));
  }
  if (kept.empty()) return migrated_scenario_registry(workspace_id);
  registry.scenarios = std::move(kept);
  bool active_found = false;
  for (const auto& s : registry.scenarios) active_found = active_found || s.id == registry.active_scenario_id;
  if (!active_found) registry.active_scenario_id = registry.scenarios.front().id;
  return registry;
}

models::ScenarioRegistryPayload AppState::load_or_create_scenario_registry(std::string_view workspace_id) {
  const auto path = workspace_rule_file(workspace_id, kScenariosFile);
  std::optional<models::ScenarioRegistryPayload> result;
  bool may_write = true;
  {
    // Read under the path's writer: a file left in place because it could not be used is marked so,
    // and every later write of the path moves it aside first, or fails. No save of this run can
    // destroy it.
    auto hold = persistence::path_writer(path)->hold();
    persistence::Unusable left = persistence::Unusable::No;
    const auto bytes = persistence::read_state_file(path);
    if (bytes || !persistence::is_absence(bytes.error())) {
      // Unreadable is not absent: like a file that does not parse, what is there is backed up and the
      // rebuilt registry takes its place, so the next start loads that one instead of rebuilding again.
      auto parsed =
          bytes ? parse_registry_bytes(*bytes) : RegistryRead(std::unexpect, bytes.error().message());
      if (!parsed) {
        spdlog::warn("Scenario registry is corrupt for Workspace {}: {}", workspace_id, parsed.error());
        // A corrupt file that could not be moved aside stays as it is: the user's only copy of
        // their scenarios is never overwritten. The rebuilt registry serves this run from memory.
        may_write = back_up_corrupt_scenario_registry(path);
        if (!may_write) left = bytes ? persistence::Unusable::Corrupt : persistence::Unusable::Unreadable;
      } else if (!parsed->scenarios.empty()) {
        result = repair_scenario_registry(workspace_id, std::move(*parsed));
      }
    }
    hold.mark_unusable(left);
  }
  if (!result) result = migrated_scenario_registry(workspace_id);
  if (may_write) save_scenario_registry(workspace_id, *result);
  return std::move(*result);
}

std::expected<void, std::string> AppStateScenarios::write_scenario_registry(
    std::string_view workspace_id, const models::ScenarioRegistryPayload& registry) const {
  return persistence::write_json_sync(
      app().workspace_rule_file(workspace_id, kScenariosFile), registry, scenarios::kRegistryLabel,
      [](const models::ScenarioRegistryPayload& r) -> persistence::Serialized {
        return scenarios::registry_file_text(r);
      });
}

void AppStateScenarios::save_scenario_registry(std::string_view workspace_id,
                                               const models::ScenarioRegistryPayload& registry) const {
  auto written = write_scenario_registry(workspace_id, registry);
  if (!written) spdlog::error("{}", written.error());
}

std::expected<models::ScenarioRegistryPayload, std::string> AppStateScenarios::scenario_registry(
    std::string_view workspace_id) const {
  std::shared_lock lock(fields().scenario_registries_mu);
  auto it = fields().scenario_registries.find(workspace_id);
  if (it == fields().scenario_registries.end()) return std::unexpected(std::string(kWorkspaceNotFound));
  return it->second;
}

std::optional<std::string> AppStateScenarios::workspace_active_scenario_id(
    std::string_view workspace_id) const {
  std::shared_lock lock(fields().scenario_registries_mu);
  auto it = fields().scenario_registries.find(workspace_id);
  if (it == fields().scenario_registries.end()) return std::nullopt;
  return it->second.active_scenario_id;
}

void AppState::load_scenario_registries() {
  const auto list = workspaces();
  std::unique_lock lock(f_->scenario_registries_mu);
  f_->scenario_registries.clear();
  for (const auto& w : list) {
    ensure_workspace_dir(w.id);
    auto registry = load_or_create_scenario_registry(w.id);
    f_->scenario_registries.insert_or_assign(w.id, std::move(registry));
  }
}

}  // namespace corvane::state
