#pragma once
// Scenario bundles: one scenario of a workspace with every rule it uses and its Map Local files, as
// one record. The export builds it from copies of the workspace's state; the preview checks a bundle
// against a workspace and writes nothing; the import stages everything in its own folder in the data
// directory and commits under the workspace mutation lock, backing up and replacing the workspace's
// six files in order and putting them back in reverse on any failure. Memory and events change only
// after every file is in place.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/bundle.h"
#include "state/app_state_part.h"
#include "state/bundles/rule_bundles.h"

namespace corvane::base {
class BlockingPool;
}

namespace corvane::state {
class AppState;
}

namespace corvane::state::scenario_bundles {

namespace fs = std::filesystem;

// The rules of a scenario bundle an import takes: for "merge" the shared references, then the
// scenario's not yet listed; for "omit" the scenario's alone.
class BundleSelection final : public rule_bundles::RefsSelection {
 public:
  static BundleSelection resolve(const models::ScenarioBundle& bundle,
                                 models::SharedRuleDisposition disposition);
  // Every rule of the bundle not retained, kind by kind, each in bundle order.
  std::vector<models::OmittedSharedRule> omitted_shared_rules(const models::ScenarioBundle& bundle) const;

 private:
  using RefsSelection::RefsSelection;
};

// The compact text of the bundle is at most 128 MiB: "Scenario bundle exceeds the 128 MiB limit".
std::expected<void, std::string> ensure_bundle_size(const models::ScenarioBundle& bundle);

// The blocking body of read_scenario_bundle: metadata (following links), a regular file of at most
// 128 MiB, read bounded, then parsed. The version is not checked here.
std::expected<models::ScenarioBundle, std::string> read_scenario_bundle_sync(const fs::path& path);
boost::asio::awaitable<std::expected<models::ScenarioBundle, std::string>> read_scenario_bundle(
    base::BlockingPool& pool, fs::path path);

// Every check of a bundle against the workspace, collected; fails only when the workspace cannot be
// read. Reads only. Blocking (it may read rule files and compile scripts).
std::expected<models::ScenarioImportPreview, std::string> preview_scenario_import(
    AppState& state, std::string_view workspace_id, const models::ScenarioBundle& bundle,
    models::SharedRuleDisposition disposition);

struct PreparedScenarioImport {
  models::Scenario scenario;
  rule_bundles::ImportedRules rules;
};

struct FileReplacement {
  fs::path staged;
  fs::path target;
};

// Stages one workspace file, pretty JSON written durably, in the staging folder.
template <class T>
std::expected<FileReplacement, std::string> json_replacement(const AppState& state,
                                                             std::string_view workspace_id,
                                                             const fs::path& staging_folder,
                                                             std::string_view file_name, const T& value);
// Backs up and replaces every target in order; on failure puts back what it replaced, in reverse.
std::expected<void, std::string> commit_replacements(const std::vector<FileReplacement>& replacements,
                                                     const fs::path& staging_folder);
struct AppliedReplacement {
  const FileReplacement* replacement;
  std::optional<fs::path> backup;  // none: the target did not exist
};
void rollback_replacements(const std::vector<AppliedReplacement>& applied);

// Blocking: fresh rule copies with their payloads staged, and the new scenario over them.
std::expected<PreparedScenarioImport, std::string> prepare_imported_scenario(
    AppState& state, const models::ScenarioBundle& bundle, const BundleSelection& selection,
    const fs::path& staging_folder);
// The caller holds the workspace lock. On success the staging folder is gone; on failure
// nothing in memory or in the workspace has changed and the folder is the caller's to remove.
std::expected<models::Scenario, std::string> commit_imported_scenario(
    AppState& state, const WorkspaceWriteGuard& workspace_lock, std::string_view workspace_id,
    PreparedScenarioImport prepared, const fs::path& staging_folder);

// The scenario as committed (not activated) and the preview its validation ran.
boost::asio::awaitable<std::expected<std::pair<models::Scenario, models::ScenarioImportPreview>, std::string>>
import_scenario_bundle(std::shared_ptr<AppState> state, std::string workspace_id,
                       models::ScenarioBundle bundle, models::SharedRuleDisposition disposition);

// The bundle of one scenario: its own and the workspace's shared rules, Map Local files embedded.
std::expected<models::ScenarioBundle, std::string> export_scenario_bundle_sync(AppState& state,
                                                                               std::string_view workspace_id,
                                                                               std::string_view scenario_id);
boost::asio::awaitable<std::expected<models::ScenarioBundle, std::string>> export_scenario_bundle(
    std::shared_ptr<AppState> state, std::string workspace_id, std::string scenario_id);

// ".scenario-import-{uuid}" directly in the data directory.
fs::path new_staging_folder(const fs::path& data_dir);

}  // namespace corvane::state::scenario_bundles
