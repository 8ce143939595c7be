// The files of a workspace and the workspace registry's file.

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

// Writes now and answers the persistence layer's message.
template <class T>
std::expected<void, std::string> write_now(const std::filesystem::path& path, const T& value,
                                           std::string_view label) {
  return persistence::write_json_sync(path, value, label, [](const T& v) -> persistence::Serialized {
    return models::json_form::write_pretty(v);
  });
}

std::expected<void, std::string> write_registry_file(const std::filesystem::path& data_dir,
                                                     const WorkspacesPayload& payload) {
  return persistence::write_json_sync(
      data_dir / kWorkspacesFile, payload, "workspaces registry",
      [](const WorkspacesPayload& p) -> persistence::Serialized { return workspaces_file_text(p); });
}

}  // namespace

std::expected<std::string, std::string> normalize_workspace_name(std::string_view name) {
  const std::string_view trimmed = base::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(std::string("Workspace name cannot be empty"));
  if (base::count_scalar_values(trimmed) > kMaxWorkspaceNameChars)
    return std::unexpected(fmt::format("Workspace name cannot exceed {} characters", kMaxWorkspaceNameChars));
  if (base::has_control_character(trimmed))
    return std::unexpected(std::string("Workspace name cannot contain control characters"));
  return std::string(trimmed);
}

std::string workspaces_file_text(const WorkspacesPayload& payload) {
  return models::json_form::write_pretty(payload);
}

std::expected<WorkspacesPayload, std::string> read_workspaces_file(std::string_view bytes) {
  return models::json_form::from_json_text<WorkspacesPayload>(bytes);
}

std::string AppStateWorkspaces::active_workspace_id() const {
  std::shared_lock lock(fields().active_workspace_mu);
  return fields().active_workspace_id;
}

std::vector<models::Workspace> AppStateWorkspaces::workspaces() const {
  std::shared_lock lock(fields().workspaces_mu);
  return fields().workspaces;
}

WorkspacesPayload AppStateWorkspaces::workspaces_payload() const {
  WorkspacesPayload payload;
  payload.active_id = active_workspace_id();
  payload.workspaces = workspaces();
  return payload;
}

std::filesystem::path AppStateWorkspaces::workspace_folder(std::string_view workspace_id) const {
  return fields().data_dir / kWorkspacesFolder / workspace_id;
}

std::filesystem::path AppStateWorkspaces::workspace_rule_file(std::string_view workspace_id,
                                                              std::string_view file_name) const {
  return workspace_folder(workspace_id) / file_name;
}

std::filesystem::path AppStateWorkspaces::workspace_dir() const {
  return workspace_folder(active_workspace_id());
}

void AppStateWorkspaces::ensure_workspace_dir(std::string_view workspace_id) const {
  const auto dir = workspace_folder(workspace_id);
  if (const auto ec = persistence::create_private_folders(dir))
    spdlog::error("Failed to create workspace dir {}: {}", dir.string(), ec.message());
}

void AppStateWorkspaces::save_workspaces_registry() const {
  auto written = write_registry_file(fields().data_dir, workspaces_payload());
  if (!written) spdlog::error("{}", written.error());
}

namespace {

void announce_workspaces(const AppState& state) {
  state.events().emit_with("workspaces:updated", [&] { return state.workspaces_payload(); });
  if (auto* sink = state.events().sink()) sink->menus_changed();
}

}  // namespace

std::expected<models::Workspace, std::string> AppStateWorkspaces::create_workspace(
    std::string_view raw_name) {
  auto name = normalize_workspace_name(raw_name);
  if (!name) return std::unexpected(std::move(name.error()));
  std::lock_guard lock(fields().workspace_write_lock);
  const base::Timestamp now = base::Timestamp::now(fields().clock);
  models::Workspace workspace{base::new_uuid_v4(), std::move(*name), now, now};
  const auto folder = workspace_folder(workspace.id);
  if (const auto ec = persistence::create_private_folders(folder))
    return std::unexpected(
        fmt::format("Failed to create workspace dir {}: {}", folder.string(), ec.message()));
  // Every failure below takes the workspace out again, folder included: a workspace the answer says
  // was not created must not come back at the next start, from the registry or from its folder.
  const auto undo = [&](bool listed) {
    if (listed) {
      std::unique_lock list(fields().workspaces_mu);
      std::erase_if(fields().workspaces, [&](const models::Workspace& w) { return w.id == workspace.id; });
    }
    {
      std::unique_lock registries(fields().scenario_registries_mu);
      fields().scenario_registries.erase(workspace.id);
    }
    persistence::discard_pending_writes(folder);
    if (auto removed = persistence::file_ops().remove_all(folder); removed)
      spdlog::warn("Failed to remove workspace dir {}: {}", folder.string(), removed.message());
  };
  // The folder is new: one active "Current setup" without rules and with every tool off.
  auto registry = app().migrated_scenario_registry(workspace.id);
  if (auto saved = app().write_scenario_registry(workspace.id, registry); !saved) {
    undo(false);
    return std::unexpected(std::move(saved.error()));
  }
  {
    std::unique_lock registries(fields().scenario_registries_mu);
    fields().scenario_registries.insert_or_assign(workspace.id, registry);
  }
  {
    std::unique_lock list(fields().workspaces_mu);
    fields().workspaces.push_back(workspace);
  }
  if (auto written = write_registry_file(fields().data_dir, workspaces_payload()); !written) {
    undo(true);
    return std::unexpected(std::move(written.error()));
  }
  if (auto switched = switch_workspace_locked(lock, workspace.id); !switched) {
    undo(true);
    if (auto rewritten = write_registry_file(fields().data_dir, workspaces_payload()); !rewritten)
      spdlog::error("{}", rewritten.error());
    return std::unexpected(std::move(switched.error()));
  }
  return workspace;
}

std::expected<void, std::string> AppStateWorkspaces::rename_workspace(std::string_view workspace_id,
                                                                      std::string_view raw_name) {
  auto name = normalize_workspace_name(raw_name);
  if (!name) return std::unexpected(std::move(name.error()));
  std::lock_guard lock(fields().workspace_write_lock);
  std::optional<models::Workspace> before;
  {
    std::unique_lock list(fields().workspaces_mu);
    auto it = std::find_if(fields().workspaces.begin(), fields().workspaces.end(),
                           [&](const models::Workspace& w) { return w.id == workspace_id; });
    if (it == fields().workspaces.end()) return std::unexpected(std::string(kWorkspaceNotFound));
    before = *it;
    it->name = std::move(*name);
    it->updated_at = base::Timestamp::now(fields().clock);
  }
  // A name that did not reach the file would be gone at the next start: it is not kept now either.
  if (auto written = write_registry_file(fields().data_dir, workspaces_payload()); !written) {
    std::unique_lock list(fields().workspaces_mu);
    for (auto& w : fields().workspaces)
      if (w.id == workspace_id) w = *before;
    return std::unexpected(std::move(written.error()));
  }
  announce_workspaces(app());
  return {};
}

std::expected<void, std::string> AppStateWorkspaces::delete_workspace(std::string_view workspace_id) {
  std::lock_guard lock(fields().workspace_write_lock);
  std::optional<std::string> switch_target;
  {
    std::shared_lock list(fields().workspaces_mu);
    if (fields().workspaces.size() < 2)
      return std::unexpected(std::string("Cannot delete the last workspace"));
    const auto& all = fields().workspaces;
    if (std::none_of(all.begin(), all.end(),
                     [&](const models::Workspace& w) { return w.id == workspace_id; }))
      return std::unexpected(std::string(kWorkspaceNotFound));
    std::shared_lock active(fields().active_workspace_mu);
    if (fields().active_workspace_id == workspace_id)
      for (const auto& w : all)
        if (w.id != workspace_id) {
          switch_target = w.id;
          break;
        }
  }
  if (switch_target)
    if (auto switched = switch_workspace_locked(lock, *switch_target); !switched) return switched;

  // The registry goes to disk without the workspace before anything is removed: a failed write
  // leaves the workspace whole, in memory and on disk, and it does not come back at the next start
  // as a workspace whose files are gone.
  const std::string id(workspace_id);
  WorkspacesPayload remaining = workspaces_payload();
  std::erase_if(remaining.workspaces, [&](const models::Workspace& w) { return w.id == id; });
  if (auto written = write_registry_file(fields().data_dir, remaining); !written)
    return std::unexpected(std::move(written.error()));
  {
    std::unique_lock list(fields().workspaces_mu);
    std::erase_if(fields().workspaces, [&](const models::Workspace& w) { return w.id == id; });
  }
  {
    std::unique_lock registries(fields().scenario_registries_mu);
    fields().scenario_registries.erase(id);
  }

  const auto folder = workspace_folder(id);
  auto payloads = persistence::load_json_sync(
      folder / kMapLocalRulesFile, models::json_form::from_json_text<std::vector<models::MapLocalRule>>);
  if (payloads)
    for (const auto& rule : *payloads)
      if (rule.source_type == models::MapLocalSourceType::LocalFile)
        remove_managed_map_local_file(fields().data_dir, rule);
  // No save decided earlier may bring a file of the folder back once it is gone.
  persistence::discard_pending_writes(folder);
  if (auto removed = persistence::file_ops().remove_all(folder); removed)
    spdlog::warn("Failed to remove workspace dir {}: {}", folder.string(), removed.message());
  announce_workspaces(app());
  return {};
}

std::expected<void, std::string> AppStateWorkspaces::switch_workspace(std::string_view workspace_id) {
  std::lock_guard lock(fields().workspace_write_lock);
  return switch_workspace_locked(lock, workspace_id);
}

std::expected<void, std::string> AppStateWorkspaces::switch_workspace_locked(
    const WorkspaceWriteGuard& workspace_lock, std::string_view workspace_id) {
  if (!workspace_exists(workspace_id)) return std::unexpected(std::string(kWorkspaceNotFound));
  const std::string outgoing = active_workspace_id();
  if (outgoing == workspace_id) return {};

  // The engine holds the only copy of every edit since the last landed save: the outgoing files are
  // written now, and a switch whose write failed changes nothing, so the engine keeps those rules.
  ensure_workspace_dir(outgoing);
  const auto dir = workspace_folder(outgoing);
  const auto& engine = *fields().rule_engine;
  std::expected<void, std::string> saved;
  models::for_each_rule_kind_while([&]<class Rule>(std::type_identity<Rule>) {
    using Traits = models::RuleKindTraits<Rule>;
    saved = write_now(dir / Traits::kFile, engine.list<Rule>(), Traits::kLabel);
    return saved.has_value();
  });
  if (saved)
    saved = write_now(dir / kToolsEnabledFile, models::ToolsEnabledConfig{app().tool_states()},
                      "tools enabled state");
  if (!saved) return saved;
  // The registry names the incoming workspace before anything switches, so a switch the answer
  // reports is the one the next start resumes in.
  WorkspacesPayload registry = workspaces_payload();
  registry.active_id = std::string(workspace_id);
  if (auto written = write_registry_file(fields().data_dir, registry); !written) return written;

  cancel_all_breakpoints();
  ensure_workspace_dir(workspace_id);
  {
    std::unique_lock active(fields().active_workspace_mu);
    fields().active_workspace_id = std::string(workspace_id);
  }
  app().reload_active_workspace_rules_locked(workspace_lock);
  std::optional<models::ScenarioPassthrough> declaration;
  {
    std::shared_lock registries(fields().scenario_registries_mu);
    if (auto it = fields().scenario_registries.find(workspace_id); it != fields().scenario_registries.end())
      for (const auto& s : it->second.scenarios)
        if (s.id == it->second.active_scenario_id) {
          declaration = s.passthrough;
          break;
        }
  }
  fields().passthrough.apply_scenario_passthrough(declaration);
  if (fields().events.is_connected()) {
    app().emit_active_tool_lists();
    fields().events.emit("tools:enabled-updated", models::ToolsEnabledConfig{app().tool_states()});
    announce_workspaces(app());
  }
  return {};
}

void AppStateWorkspaces::touch_workspace(std::string_view workspace_id) {
  {
    std::unique_lock list(fields().workspaces_mu);
    auto it = std::find_if(fields().workspaces.begin(), fields().workspaces.end(),
                           [&](const models::Workspace& w) { return w.id == workspace_id; });
    if (it != fields().workspaces.end()) it->updated_at = base::Timestamp::now(fields().clock);
  }
  save_workspaces_registry();
  announce_workspaces(app());
}

void AppStateWorkspaces::cancel_all_breakpoints() {
  for (const auto& pending : fields().breakpoints.pending()) {
    (void)app().cancel_pending_breakpoint(pending.hit.id);
    if (auto* sink = fields().events.sink()) sink->close_breakpoint_editor(pending.hit.id);
  }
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

namespace {

// The newest modification time of the folder and of what lies directly in it.
base::Timestamp last_change_in(const std::filesystem::path& folder) {
  base::Timestamp newest;
  auto consider = [&](const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    const auto at = base::Timestamp::from_unix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    if (at && *at > newest) newest = *at;
  };
  consider(folder);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    consider(it->path());
  return newest;
}

// The names of the folder's scenarios other than the one every workspace starts with, joined while
// they fit a workspace name; empty when none tells the workspace apart. The file is only read: the
// scenario load that follows repairs or sets it aside as it does for any workspace.
std::string name_from_scenarios(const std::filesystem::path& folder) {
  const auto bytes = persistence::read_state_file(folder / kScenariosFile);
  if (!bytes) return {};
  const auto registry = scenarios::read_registry_file(*bytes);
  if (!registry) return {};
  std::string name;
  std::set<std::string> seen{scenarios::name_key(scenarios::kNewScenarioName)};
  for (const auto& scenario : registry->scenarios) {
    auto trimmed = normalize_workspace_name(scenario.metadata.name);
    if (!trimmed || !seen.insert(scenarios::name_key(*trimmed)).second) continue;
    std::string joined = name.empty() ? *trimmed : name + ", " + *trimmed;
    if (base::count_scalar_values(joined) > kMaxWorkspaceNameChars) break;
    name = std::move(joined);
  }
  return name;
}

// Whether the folder holds any of a workspace's files. A reset leaves the folders of the workspaces
// it kept in memory empty, and a folder with nothing in it has nothing to recover.
bool holds_workspace_files(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder / kScenariosFile, ec)) return true;
  for (const auto name : kLegacyRuleFiles)
    if (std::filesystem::exists(folder / name, ec)) return true;
  return false;
}

}  // namespace

bool AppState::recover_workspace_registry(bool registry_missing) {
  std::vector<models::Workspace> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(f_->data_dir / kWorkspacesFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind) || !holds_workspace_files(it->path())) continue;
    // A workspace id is UUID text; a folder whose name is not even UTF-8 cannot be written into
    // the registry, and taking it would make every later registry unreadable.
    const std::string folder = it->path().filename().string();
    if (!base::is_valid_utf8(folder)) {
      spdlog::warn("Skipped the workspace folder {}: its name is not UTF-8",
                   base::escape::quoted(folder, base::escape::kErrorText));
      continue;
    }
    const base::Timestamp changed = last_change_in(it->path());
    found.push_back({it->path().filename().string(), name_from_scenarios(it->path()), changed, changed});
  }
  if (found.empty()) return false;
  // Oldest change first, as workspaces are appended when made; the one changed last is what the
  // user was working in.
  std::sort(found.begin(), found.end(), [](const models::Workspace& a, const models::Workspace& b) {
    return std::tie(a.updated_at, a.id) < std::tie(b.updated_at, b.id);
  });
  std::size_t unnamed = 0;
  for (auto& w : found)
    if (w.name.empty()) w.name = fmt::format("Recovered workspace {}", ++unnamed);
  const models::Workspace& active = found.back();
  spdlog::warn("The workspace registry {}; rebuilt it from {} workspace folders, with \"{}\" ({}) active",
               registry_missing ? "is missing" : "could not be read", found.size(), active.name, active.id);
  {
    std::unique_lock lock(f_->active_workspace_mu);
    f_->active_workspace_id = active.id;
  }
  {
    std::unique_lock lock(f_->workspaces_mu);
    f_->workspaces = std::move(found);
  }
  save_workspaces_registry();
  return true;
}

void AppState::load_workspace_registry() {
  auto read = persistence::load_json_sync(f_->data_dir / kWorkspacesFile, read_workspaces_file);
  if (!read || read->workspaces.empty()) {
    // The registry is lost but the workspaces are not: their folders make it again, and only a
    // data directory without any is a first start.
    std::error_code ec;
    const bool missing = !read && !std::filesystem::exists(f_->data_dir / kWorkspacesFile, ec);
    if (!recover_workspace_registry(missing)) create_default_workspace();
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

std::mutex& AppStateWorkspaces::workspace_write_lock() const {
  return fields().workspace_write_lock;
}

}  // namespace corvane::state
