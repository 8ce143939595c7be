// Workspaces and their rule library, scenarios, and the scenario and workspace bundles.
#include <memory>
#include <string>

#include "commands/bundles.h"
#include "commands/scenarios.h"
#include "commands/workspaces.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "state/app_state.h"
#include "state/scenarios/scenarios.h"

namespace corvane::ipc {

void bind_workspaces(Dispatcher& d) {
  using namespace commands::workspaces;
  d.bind<"get_workspaces">(get_workspaces);
  d.bind<"create_workspace">(create_workspace);
  d.bind<"rename_workspace">(rename_workspace);
  d.bind<"delete_workspace">(delete_workspace);
  d.bind<"set_active_workspace">(set_active_workspace);
  d.bind<"get_workspace_rules">(get_workspace_rules);
  d.bind<"set_workspace_rule">(set_workspace_rule);
  d.bind<"remove_workspace_rule">(remove_workspace_rule);
  d.bind<"set_workspace_tool_enabled">(set_workspace_tool_enabled);
  d.bind<"set_rule_annotations">(set_rule_annotations);
  d.bind<"copy_rule_to_workspace">(copy_rule_to_workspace);
  d.bind<"duplicate_workspace_map_local_rule">(duplicate_workspace_map_local_rule);
  d.bind<"import_workspace_map_local_rule">(import_workspace_map_local_rule);

  d.bind<"export_scenario_bundle">(export_scenario_bundle);
  d.bind<"preview_scenario_import">(preview_scenario_import);
  d.bind<"import_scenario_bundle">(import_scenario_bundle);
  d.bind<"export_workspace_bundle">(export_workspace_bundle);
  d.bind<"import_workspace_bundle">(import_workspace_bundle);
  d.bind<"preview_workspace_import">(preview_workspace_import);
}

void bind_scenarios(Dispatcher& d) {
  using namespace commands::scenarios;
  d.bind<"get_scenarios">(get_scenarios);
  d.bind<"create_scenario">(create_scenario);
  d.bind<"update_scenario">(update_scenario);
  d.bind<"delete_scenario">(delete_scenario);
  d.bind<"duplicate_scenario">(duplicate_scenario);
  d.bind<"activate_scenario">(activate_scenario);
  d.bind<"preview_scenario_activation">(preview_scenario_activation);
  d.bind<"set_scenario_tags">(set_scenario_tags);
  d.bind<"set_scenario_tool_enabled">(set_scenario_tool_enabled);
  d.bind<"set_scenario_passthrough">(set_scenario_passthrough);
  d.bind<"set_scenario_ssl_prerequisites">(set_scenario_ssl_prerequisites);
  d.bind<"make_scenario_rule_independent">([](State s, std::string workspace_id, std::string scenario_id,
                                              models::RuleKind kind, std::string rule_id) {
    return s->make_scenario_rule_independent(std::move(workspace_id), std::move(scenario_id), kind,
                                             std::move(rule_id));
  });
}

}  // namespace corvane::ipc
