#pragma once
// Workspace bundles: a whole workspace (its scenarios, shared references, every rule and the Map
// Local files) as one pretty JSON file, imported as a new workspace. The import builds the complete
// folder of the new workspace inside its own staging folder in the data directory, moves it into
// place by one rename and registers it; a failure after the move takes the folder away again.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/bundle.h"
#include "models/scenario_tools.h"
#include "state/bundles/rule_bundles.h"

namespace corvane::base {
class BlockingPool;
}

namespace corvane::state {
class AppState;
}

namespace corvane::state::workspace_bundles {

namespace fs = std::filesystem;

// Metadata (following links), a regular file of at most 128 MiB, read bounded, then parsed.
std::expected<models::WorkspaceBundle, std::string> read_workspace_bundle_sync(const fs::path& path);
boost::asio::awaitable<std::expected<models::WorkspaceBundle, std::string>> read_workspace_bundle(
    base::BlockingPool& pool, std::string path);
// A scenario bundle offered instead is named as such.
std::expected<models::WorkspaceBundle, std::string> parse_workspace_bundle(std::string_view bytes);
bool looks_like_scenario_bundle(std::string_view bytes);

// Never fails: every finding is an entry. Blocking (it compiles scripts).
models::WorkspaceImportPreview preview_workspace_import(const AppState& state,
                                                        const models::WorkspaceBundle& bundle);
void validate_bundle_scenarios(const models::WorkspaceBundle& bundle, std::vector<std::string>& errors);
std::vector<std::string> declared_ssl_hosts(const models::WorkspaceBundle& bundle);
std::vector<std::string> disabled_tool_warnings_by_scenario(const models::WorkspaceBundle& bundle);

std::expected<models::Scenario, std::string> imported_scenario(
    const models::WorkspaceBundleScenario& scenario, const rule_bundles::RuleIdMaps& maps,
    base::Timestamp base);

struct PreparedWorkspaceImport {
  models::Workspace workspace;
  models::ScenarioRegistryPayload registry;
  fs::path staged_folder;
  std::vector<rule_bundles::StagedPayload> staged_payloads;
};

// The seven files of a workspace folder, each written durably.
std::expected<void, std::string> write_staged_workspace(const fs::path& folder,
                                                        const rule_bundles::ImportedRules& rules,
                                                        const models::ScenarioRegistryPayload& registry,
                                                        const models::ScenarioToolStates& tools);
// Blocking: fresh copies of every rule and scenario, staged in `staging_folder`.
std::expected<PreparedWorkspaceImport, std::string> prepare_imported_workspace(
    AppState& state, const models::WorkspaceBundle& bundle, std::string name, const fs::path& staging_folder);
// The caller holds the workspace mutation lock.
std::expected<models::Workspace, std::string> commit_imported_workspace(AppState& state,
                                                                        PreparedWorkspaceImport prepared);
// The new workspace (not activated), named `name` when one is given, else after the bundle.
boost::asio::awaitable<std::expected<models::Workspace, std::string>> import_workspace_bundle(
    std::shared_ptr<AppState> state, models::WorkspaceBundle bundle, std::optional<std::string> name);

// The size-bounded write: "This Workspace is too large to export: ..." over 128 MiB, writing nothing.
std::expected<void, std::string> write_workspace_bundle(const fs::path& path,
                                                        const models::WorkspaceBundle& bundle);
std::expected<models::WorkspaceBundle, std::string> build_workspace_bundle(AppState& state,
                                                                           std::string_view workspace_id);
boost::asio::awaitable<std::expected<void, std::string>> export_workspace_bundle(
    std::shared_ptr<AppState> state, std::string workspace_id, std::string path);

}  // namespace corvane::state::workspace_bundles
