// The bodies of the bundle IPC commands.

#include "commands/bundles.h"

#include "base/run_blocking.h"
#include "state/app_state.h"
#include "state/bundles/scenario_bundles.h"
#include "state/bundles/workspace_bundles.h"

namespace corvane::commands::workspaces {

namespace {

models::SharedRuleDisposition disposition_of(const std::optional<models::ScenarioImportOptions>& options) {
  return options ? options->shared_rules : models::SharedRuleDisposition::Merge;
}

}  // namespace

Answer<models::ScenarioBundle> export_scenario_bundle(State state, std::string workspace_id,
                                                      std::string scenario_id) {
  auto exporting =
      state::scenario_bundles::export_scenario_bundle(state, std::move(workspace_id), std::move(scenario_id));
  co_return co_await std::move(exporting);
}

Answer<models::ScenarioImportPreview> preview_scenario_import(
    State state, std::string workspace_id, models::ScenarioBundle bundle,
    std::optional<models::ScenarioImportOptions> options) {
  const auto disposition = disposition_of(options);
  // The preview may read rule files and compile scripts: never on a runtime thread.
  auto work = [state, workspace_id = std::move(workspace_id), bundle = std::move(bundle), disposition] {
    return state::scenario_bundles::preview_scenario_import(*state, workspace_id, bundle, disposition);
  };
  auto previewing = base::run_blocking(state->blocking_pool(), std::move(work));
  co_return co_await std::move(previewing);
}

Answer<models::Scenario> import_scenario_bundle(State state, std::string workspace_id,
                                                models::ScenarioBundle bundle,
                                                std::optional<models::ScenarioImportOptions> options) {
  auto importing = state::scenario_bundles::import_scenario_bundle(
      state, std::move(workspace_id), std::move(bundle), disposition_of(options));
  auto imported = co_await std::move(importing);
  if (!imported) co_return std::unexpected(std::move(imported.error()));
  co_return std::move(imported->first);
}

Answer<void> export_workspace_bundle(State state, std::string workspace_id, std::string path) {
  auto exporting =
      state::workspace_bundles::export_workspace_bundle(state, std::move(workspace_id), std::move(path));
  co_return co_await std::move(exporting);
}

Answer<models::Workspace> import_workspace_bundle(State state, std::string path,
                                                  std::optional<std::string> name) {
  auto reading = state::workspace_bundles::read_workspace_bundle(state->blocking_pool(), std::move(path));
  auto bundle = co_await std::move(reading);
  if (!bundle) co_return std::unexpected(std::move(bundle.error()));
  auto importing =
      state::workspace_bundles::import_workspace_bundle(state, std::move(*bundle), std::move(name));
  co_return co_await std::move(importing);
}

}  // namespace corvane::commands::workspaces
