#pragma once
// The bodies of the bundle IPC commands: export a scenario as a bundle record, preview and import a
// scenario bundle into a workspace, and export or import a whole workspace as a file. Each hands its
// arguments to the engine's bundle operation and answers its value, or its message unchanged; the
// dispatcher reads the arguments before and writes the answer as JSON after.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "models/bundle.h"
#include "models/workspace.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::workspaces {

template <class T>
using Answer = boost::asio::awaitable<std::expected<T, std::string>>;
using State = std::shared_ptr<state::AppState>;

// "workspaceId", "scenarioId": the bundle record, the same shape as a bundle file. Writes nothing.
Answer<models::ScenarioBundle> export_scenario_bundle(State state, std::string workspace_id,
                                                      std::string scenario_id);
// "workspaceId", "bundle", "options" (absent or null: "merge"). A sync command: it runs on the main
// thread, never on a runtime thread, so it may read rule files and compile scripts in place.
std::expected<models::ScenarioImportPreview, std::string> preview_scenario_import(
    const State& state, const std::string& workspace_id, const models::ScenarioBundle& bundle,
    const std::optional<models::ScenarioImportOptions>& options);
// The created scenario (not activated).
Answer<models::Scenario> import_scenario_bundle(State state, std::string workspace_id,
                                                models::ScenarioBundle bundle,
                                                std::optional<models::ScenarioImportOptions> options);
// "workspaceId", "path" (absolute). Null on success.
Answer<void> export_workspace_bundle(State state, std::string workspace_id, std::string path);
// "path", "name" (absent or null: the bundle's name). The new workspace (not activated).
Answer<models::Workspace> import_workspace_bundle(State state, std::string path,
                                                  std::optional<std::string> name);
// "path": the bundle file read and checked against the state on the blocking pool. Writes nothing.
Answer<models::WorkspaceImportPreview> preview_workspace_import(State state, std::string path);

}  // namespace corvane::commands::workspaces
