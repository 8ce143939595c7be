#include "state/workspaces.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "base/timestamp.h"
#include "base/uuid.h"
#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/json_form.h"
#include "models/json_text_read.h"
#include "models/map_local.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "storage/persistence/load.h"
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

std::string workspaces_file_text(const WorkspacesPayload& payload) {
  return models::json_form::write_pretty(payload);
}

std::expected<WorkspacesPayload, std::string> read_workspaces_file(std::string_view bytes) {
  return models::json_form::from_json_text<WorkspacesPayload>(bytes);
}

std::string AppState::active_workspace_id() const {
  std::shared_lock lock(f_->active_workspace_mu);
  return f_->active_workspace_id;
}

std::vector<models::Workspace> AppState::workspaces() const {
  std::shared_lock lock(f_->workspaces_mu);
  return f_->workspaces;
}

WorkspacesPayload AppState::workspaces_payload() const {
  WorkspacesPayload payload;
  payload.active_id = active_workspace_id();
  payload.workspaces = workspaces();
  return payload;
}

std::filesystem::path AppState::workspace_folder(std::string_view workspace_id) const {
  return f_->data_dir / kWorkspacesFolder / workspace_id;
}

std::filesystem::path AppState::workspace_rule_file(std::string_view workspace_id,
                                                    std::string_view file_name) const {
  return workspace_folder(workspace_id) / file_name;
}

std::filesystem::path AppState::workspace_dir() const {
  return workspace_folder(active_workspace_id());
}

void AppState::ensure_workspace_dir(std::string_view workspace_id) const {
  const auto dir = workspace_folder(workspace_id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) spdlog::error("Failed to create workspace dir {}: {}", dir.string(), ec.message());
}

void AppState::save_workspaces_registry() const {
  auto written = persistence::write_json_sync(
      f_->data_dir / kWorkspacesFile, workspaces_payload(), "workspaces registry",
      [](const WorkspacesPayload& p) -> persistence::Serialized { return workspaces_file_text(p); });
  if (!written) spdlog::error("{}", written.error());
}

std::optional<models::ScenarioRegistryPayload> AppState::scenario_registry(
    std::string_view workspace_id) const {
  std::shared_lock lock(f_->scenario_registries_mu);
  auto it = f_->scenario_registries.find(workspace_id);
  if (it == f_->scenario_registries.end()) return std::nullopt;
  return it->second;
}

models::ScenarioRuleRefs AppState::all_workspace_rule_refs(std::string_view workspace_id) const {
  models::ScenarioRuleRefs refs;
  refs.map_local = rule_ids_in<models::MapLocalRule>(workspace_rule_file(workspace_id, kMapLocalRulesFile));
  refs.breakpoints = rule_ids_in<models::BreakpointRule>(workspace_rule_file(workspace_id, kBreakpointsFile));
  refs.block_list = rule_ids_in<models::BlockRule>(workspace_rule_file(workspace_id, kBlockRulesFile));
  refs.network_conditioning =
      rule_ids_in<models::ThrottleRule>(workspace_rule_file(workspace_id, kThrottleRulesFile));
  refs.scripting = rule_ids_in<models::ScriptRule>(workspace_rule_file(workspace_id, kScriptRulesFile));
  return refs;
}

void AppState::migrate_legacy_rule_files(std::string_view workspace_id) {
  const auto target = workspace_folder(workspace_id);
  for (std::string_view name : kLegacyRuleFiles) {
    const auto from = f_->data_dir / name;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(from, ec))) continue;
    std::filesystem::rename(from, target / name, ec);
    if (ec) spdlog::warn("Failed to migrate {} into default workspace: {}", name, ec.message());
  }
}

void AppState::create_default_workspace() {
  const base::Timestamp now = base::Timestamp::now(f_->clock);
  models::Workspace workspace{base::new_uuid_v4(), std::string(kDefaultWorkspaceName), now, now};
  {
    std::unique_lock lock(f_->active_workspace_mu);
    f_->active_workspace_id = workspace.id;
  }
  ensure_workspace_dir(workspace.id);
  migrate_legacy_rule_files(workspace.id);
  {
    std::unique_lock lock(f_->workspaces_mu);
    f_->workspaces.push_back(std::move(workspace));
  }
  save_workspaces_registry();
}

void AppState::load_workspace_registry() {
  auto read = persistence::load_json_sync(f_->data_dir / kWorkspacesFile, read_workspaces_file);
  if (!read || read->workspaces.empty()) {
    create_default_workspace();
    return;
  }
  bool repaired = true;
  std::string active = read->workspaces.front().id;
  for (const auto& w : read->workspaces) {
    if (w.id == read->active_id) {
      active = w.id;
      repaired = false;
      break;
    }
  }
  ensure_workspace_dir(active);
  {
    std::unique_lock lock(f_->workspaces_mu);
    f_->workspaces = std::move(read->workspaces);
  }
  {
    std::unique_lock lock(f_->active_workspace_mu);
    f_->active_workspace_id = std::move(active);
  }
  if (repaired) save_workspaces_registry();
}

}  // namespace corvane::state
