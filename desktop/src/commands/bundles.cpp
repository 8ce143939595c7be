// The bodies of the bundle IPC commands.

#include "commands/bundles.h"

#include <fmt/format.h>

#include "commands/blocking_job.h"
#include "state/app_state_services.h"
#include "state/bundles/scenario_bundles.h"
#include "state/bundles/workspace_bundles.h"

namespace corvane::commands::workspaces {

namespace {

state::AppStateServices& services(const State& state) {
  return state::part_of<state::AppStateServices>(*state);
}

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

std::expected<models::ScenarioImportPreview, std::string> preview_scenario_import(
    const State& state, const std::string& workspace_id, const models::ScenarioBundle& bundle,
    const std::optional<models::ScenarioImportOptions>& options) {
  return state::scenario_bundles::preview_scenario_import(*state, workspace_id, bundle,
                                                          disposition_of(options));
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
  auto reading =
      state::workspace_bundles::read_workspace_bundle(services(state).blocking_pool(), std::move(path));
  auto bundle = co_await std::move(reading);
  if (!bundle) co_return std::unexpected(std::move(bundle.error()));
  auto importing =
      state::workspace_bundles::import_workspace_bundle(state, std::move(*bundle), std::move(name));
  co_return co_await std::move(importing);
}

Answer<models::WorkspaceImportPreview> preview_workspace_import(State state, std::string path) {
  auto reading =
      state::workspace_bundles::read_workspace_bundle(services(state).blocking_pool(), std::move(path));
  auto bundle = co_await std::move(reading);
  if (!bundle) co_return std::unexpected(std::move(bundle.error()));
  auto& pool = services(state).blocking_pool();
  auto validating = run_job(pool, [state = std::move(state), bundle = std::move(*bundle)] {
    return state::workspace_bundles::preview_workspace_import(*state, bundle);
  });
  auto preview = co_await std::move(validating);
  if (!preview)
    co_return std::unexpected(fmt::format("Workspace import validation task failed: {}", preview.error()));
  co_return std::move(*preview);
}

}  // namespace corvane::commands::workspaces
