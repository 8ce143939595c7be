// The tool table: scenario bundles, workspaces, scenarios and the tool switches.

#include "mcp/tools/table/rows.h"

namespace corvane::mcp::tools::table {

std::expected<void, std::string> add_workspace_tools(ToolRegistry& registry) {
  using H = CorvaneToolHandler;
  constexpr ToolRuns kPool = ToolRuns::BlockingPool;
  return first_failure({
      add_row<&H::export_scenario_bundle>(registry, "corvane_scenarios_export",
                                          bundles::kExportScenarioBundle),
      add_row<&H::preview_scenario_import>(registry, "corvane_scenarios_importPreview",
                                           bundles::kPreviewScenarioImport),
      add_row<&H::import_scenario_bundle>(registry, "corvane_scenarios_import",
                                          bundles::kImportScenarioBundle),
      // Workspaces, scenarios and the tool switches: every change takes the workspace lock and
      // writes files, and a preview reads another workspace's rule files, so they run on the pool.
      add_row<&H::list_workspaces>(registry, "corvane_workspaces_list", workspaces::kListDescription),
      add_row<&H::create_workspace, kPool>(registry, "corvane_workspaces_create",
                                           workspaces::kCreateDescription),
      add_row<&H::rename_workspace, kPool>(registry, "corvane_workspaces_rename",
                                           workspaces::kRenameDescription),
      add_row<&H::delete_workspace, kPool>(registry, "corvane_workspaces_delete",
                                           workspaces::kDeleteDescription),
      add_row<&H::activate_workspace, kPool>(registry, "corvane_workspaces_activate",
                                             workspaces::kActivateDescription),
      add_row<&H::list_scenarios>(registry, "corvane_scenarios_list", scenarios::kListDescription),
      add_row<&H::create_scenario, kPool>(registry, "corvane_scenarios_create",
                                          scenarios::kCreateDescription),
      add_row<&H::update_scenario, kPool>(registry, "corvane_scenarios_update",
                                          scenarios::kUpdateDescription),
      add_row<&H::duplicate_scenario, kPool>(registry, "corvane_scenarios_duplicate",
                                             scenarios::kDuplicateDescription),
      add_row<&H::delete_scenario, kPool>(registry, "corvane_scenarios_delete",
                                          scenarios::kDeleteDescription),
      add_row<&H::preview_scenario_activation, kPool>(registry, "corvane_scenarios_previewActivation",
                                                      scenarios::kPreviewDescription),
      add_row<&H::activate_scenario, kPool>(registry, "corvane_scenarios_activate",
                                            scenarios::kActivateDescription),
      add_row<&H::set_scenario_passthrough, kPool>(registry, "corvane_scenarios_setPassthrough",
                                                   scenarios::kSetPassthroughDescription),
      add_row<&H::set_scenario_ssl_prerequisites, kPool>(registry, "corvane_scenarios_setSslPrerequisites",
                                                         scenarios::kSetSslPrerequisitesDescription),
      add_row<&H::set_scenario_tags, kPool>(registry, "corvane_scenarios_setTags",
                                            scenarios::kSetTagsDescription),
      add_row<&H::get_tools_enabled>(registry, "corvane_tools_getEnabled", tools_enabled::kGetDescription),
      add_row<&H::set_tool_enabled, kPool>(registry, "corvane_tools_setEnabled",
                                           tools_enabled::kSetDescription),
  });
}

}  // namespace corvane::mcp::tools::table
