#pragma once
// The MCP tool handler: what one MCP session asks of the engine's tools. It lists the advertised
// catalog, finds a tool by name and runs a call: the transport arguments are taken from the call's
// arguments text, the tool's input record is read from that text (so a key given twice is refused),
// the handler method runs, and its output record comes back shaped as the agent asked. The route
// table is built once per process and shared; a handler adds only the session's AppState handle.

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/identity.h"
#include "mcp/tools/breakpoint_hits.h"
#include "mcp/tools/bundles.h"
#include "mcp/tools/ca_certs.h"
#include "mcp/tools/passthrough.h"
#include "mcp/tools/proxy_control.h"
#include "mcp/tools/registry.h"
#include "mcp/tools/replay.h"
#include "mcp/tools/response.h"
#include "mcp/tools/rule_batch.h"
#include "mcp/tools/rule_common.h"
#include "mcp/tools/rules/records.h"
#include "mcp/tools/saved_filters/saved_filters.h"
#include "mcp/tools/saved_requests.h"
#include "mcp/tools/scenarios.h"
#include "mcp/tools/sessions.h"
#include "mcp/tools/ssl_hosts.h"
#include "mcp/tools/tools_enabled.h"
#include "mcp/tools/traffic/traffic_log.h"
#include "mcp/tools/traffic/unmatched.h"
#include "mcp/tools/traffic_sessions/sessions.h"
#include "mcp/tools/workspaces.h"

namespace corvane::base {
class BlockingPool;
}
namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools {

// What travels with a call unchanged: the JSON-RPC id as the client wrote it, for the tools that log it.
struct RequestContext {
  std::string request_id;
};

// The process's route table, built on first use. Fails only when a generated output schema is not an
// object schema, which is a fault of the build, never of input.
const std::expected<ToolRegistry, std::string>& tool_registry();

class CorvaneToolHandler : public std::enable_shared_from_this<CorvaneToolHandler> {
 public:
  // Blocking-pool tools run on `pool`; the process's pool when none is given.
  static std::expected<std::shared_ptr<CorvaneToolHandler>, std::string> create(
      std::shared_ptr<state::AppState> state, base::BlockingPool* pool = nullptr);

  // The `initialize` result with the server's own revision: a new identity and instructions text
  // on every call. Never fails.
  identity::ServerInformation get_info() const;
  // The tools/list result: {"tools": the advertised catalog}.
  nlohmann::json list_tools() const;
  // A copy of the registered attributes (both schemas), or none for an unknown name.
  std::optional<ToolAttributes> get_tool(std::string_view name) const;
  // The tools/call answer. `arguments` is the text of params.arguments, none when it was absent.
  boost::asio::awaitable<ToolOutcome> call_tool(std::string name, std::optional<std::string> arguments,
                                                RequestContext context) const;

  const ToolRegistry& registry() const { return registry_; }
  state::AppState& state() const { return *state_; }
  base::BlockingPool& blocking_pool() const { return pool_; }

  // --- handler methods, one per tool ---
  ssl_hosts::AddSslHostOutput add_ssl_host(ssl_hosts::AddSslHostInput input) const;
  ssl_hosts::UpdateSslHostOutput update_ssl_host(ssl_hosts::UpdateSslHostInput input) const;
  ssl_hosts::RemoveSslHostOutput remove_ssl_host(ssl_hosts::RemoveSslHostInput input) const;
  ssl_hosts::ListSslHostsOutput list_ssl_hosts(ssl_hosts::ListSslHostsInput input) const;
  passthrough::PassthroughModeOutput set_passthrough_mode(passthrough::SetPassthroughModeInput input) const;
  passthrough::PassthroughModeOutput get_passthrough_mode(passthrough::GetPassthroughModeInput input) const;
  sessions::StartSessionOutput start_session(sessions::StartSessionInput input) const;
  sessions::EndSessionOutput end_session(sessions::EndSessionInput input) const;
  sessions::EndSessionOutput summarize_session(sessions::SessionSummaryInput input) const;
  traffic::ListCapturedRequestsOutput list_captured_requests(traffic::ListCapturedRequestsInput input) const;
  traffic::ClearCapturedRequestsOutput clear_captured_requests(
      traffic::ClearCapturedRequestsInput input) const;
  traffic::GetCapturedRequestOutput get_captured_request(traffic::GetCapturedTrafficInput input) const;
  traffic::GetCapturedResponseOutput get_captured_response(traffic::GetCapturedTrafficInput input) const;
  traffic::ListUnmatchedRequestsOutput list_unmatched_requests(
      traffic::ListUnmatchedRequestsInput input) const;
  saved_filters::ListSavedFiltersOutput list_saved_filters(saved_filters::ListSavedFiltersInput input) const;
  saved_filters::SavedFilterOutput create_saved_filter(saved_filters::CreateSavedFilterInput input) const;
  saved_filters::SavedFilterOutput update_saved_filter(saved_filters::UpdateSavedFilterInput input) const;
  saved_filters::RemoveSavedFilterOutput remove_saved_filter(
      saved_filters::RemoveSavedFilterInput input) const;
  breakpoint_hits::ListPendingBreakpointsOutput list_pending_breakpoints(
      breakpoint_hits::ListPendingBreakpointsInput input) const;
  breakpoint_hits::BreakpointActionOutput resolve_breakpoint(
      breakpoint_hits::ResolveBreakpointInput input) const;
  breakpoint_hits::BreakpointActionOutput cancel_breakpoint(
      breakpoint_hits::CancelBreakpointInput input) const;
  // Scenario bundles: export to a file, dry-run import and import.
  boost::asio::awaitable<bundles::ExportScenarioBundleOutput> export_scenario_bundle(
      bundles::ExportScenarioBundleInput input) const;
  boost::asio::awaitable<bundles::PreviewScenarioImportOutput> preview_scenario_import(
      bundles::ImportScenarioBundleInput input) const;
  boost::asio::awaitable<bundles::ImportScenarioBundleOutput> import_scenario_bundle(
      bundles::ImportScenarioBundleInput input) const;

  // The single-rule tools of the five rule kinds, their listings, priority, assignment and annotations.
  // One set per rule record; the tool table binds each kind's tool names.
  template <class Rule>
  rule_tools::AddOutputOf<Rule> add_rule(typename rule_tools::RuleNames<Rule>::AddInput input) const;
  template <class Rule>
  rule_tools::UpdateOutputOf<Rule> update_rule(typename rule_tools::RuleNames<Rule>::UpdateInput input) const;
  template <class Rule>
  rule_tools::RemoveOutputOf<Rule> remove_rule(rule_tools::RemoveInputOf<Rule> input) const;
  template <class Rule>
  std::expected<rule_tools::ListOutputOf<Rule>, JsonRpcError> list_kind_rules(
      rule_tools::ListInputOf<Rule> input) const;
  std::expected<rule_tools::ListRulesOutput, JsonRpcError> list_rules(rule_tools::ListRulesInput input) const;
  rule_common::SetRulePriorityOutput set_rule_priority(rule_common::SetRulePriorityInput input) const;
  rule_common::AssignRuleOutput assign_rule(rule_common::AssignRuleInput input) const;
  rule_common::AnnotateRuleOutput annotate_rule(rule_common::AnnotateRuleInput input) const;
  // One kind's rules of one workspace in matcher order, filtered and annotated for the view: the one
  // listing routine per kind behind its list tool and corvane_rules_list.
  template <class Rule>
  std::vector<rule_tools::InfoOf<Rule>> rule_infos(std::string_view workspace_id, std::vector<Rule> rules,
                                                   const rule_common::McpRuleFilterInput& filter,
                                                   McpListView view) const;
  std::vector<rule_tools::ThrottleRuleInfo> throttle_rule_infos(std::string_view workspace_id,
                                                                std::vector<models::ThrottleRule> rules,
                                                                const rule_common::McpRuleFilterInput& filter,
                                                                McpListView view) const {
    return rule_infos(workspace_id, std::move(rules), filter, view);
  }
  // Workspaces, scenarios and the tool switches.
  workspaces::ListWorkspacesOutput list_workspaces(workspaces::ListWorkspacesInput input) const;
  workspaces::CreateWorkspaceOutput create_workspace(workspaces::CreateWorkspaceInput input) const;
  workspaces::WorkspaceOperationOutput rename_workspace(workspaces::RenameWorkspaceInput input) const;
  workspaces::WorkspaceOperationOutput delete_workspace(workspaces::DeleteWorkspaceInput input) const;
  workspaces::WorkspaceOperationOutput activate_workspace(workspaces::ActivateWorkspaceInput input) const;
  scenarios::ListScenariosOutput list_scenarios(scenarios::ListScenariosInput input) const;
  scenarios::ScenarioMutationOutput create_scenario(scenarios::CreateScenarioInput input) const;
  scenarios::ScenarioMutationOutput update_scenario(scenarios::UpdateScenarioInput input) const;
  scenarios::ScenarioMutationOutput duplicate_scenario(scenarios::DuplicateScenarioInput input) const;
  scenarios::ScenarioOperationOutput delete_scenario(scenarios::ScenarioTargetInput input) const;
  scenarios::PreviewScenarioActivationOutput preview_scenario_activation(
      scenarios::ScenarioTargetInput input) const;
  scenarios::ScenarioOperationOutput activate_scenario(scenarios::ScenarioTargetInput input) const;
  scenarios::ScenarioMutationOutput set_scenario_passthrough(
      scenarios::SetScenarioPassthroughInput input) const;
  scenarios::ScenarioMutationOutput set_scenario_ssl_prerequisites(
      scenarios::SetScenarioSslPrerequisitesInput input) const;
  scenarios::ScenarioMutationOutput set_scenario_tags(scenarios::SetScenarioTagsInput input) const;
  tools_enabled::GetToolsEnabledOutput get_tools_enabled(tools_enabled::GetToolsEnabledInput input) const;
  tools_enabled::SetToolEnabledOutput set_tool_enabled(tools_enabled::SetToolEnabledInput input) const;
  rule_batch::CreateRuleBatchOutput create_rule_batch(rule_batch::CreateRuleBatchInput input) const;
  // Replay, proxy control, the CA, saved requests and traffic sessions (asynchronous).
  boost::asio::awaitable<replay::ReplayRequestOutput> replay_request(replay::ReplayRequestInput input) const;
  boost::asio::awaitable<proxy_control::ProxyStartOutput> proxy_start(
      proxy_control::ProxyStartInput input) const;
  boost::asio::awaitable<proxy_control::ProxyStopOutput> proxy_stop(
      proxy_control::ProxyStopInput input) const;
  proxy_control::ProxyStatusOutput proxy_status(proxy_control::ProxyStatusInput input) const;
  boost::asio::awaitable<ca_certs::GetCaInfoOutput> get_ca_info(ca_certs::GetCaInfoInput input) const;
  boost::asio::awaitable<ca_certs::InstallCaToIosSimulatorOutput> install_ca_to_ios_simulator(
      ca_certs::InstallCaToIosSimulatorInput input) const;
  boost::asio::awaitable<saved_requests::ListSavedRequestsOutput> list_saved_requests(
      saved_requests::ListSavedRequestsInput input) const;
  boost::asio::awaitable<saved_requests::SaveRequestOutput> save_request(
      saved_requests::SaveRequestInput input) const;
  boost::asio::awaitable<saved_requests::GetSavedRequestOutput> get_saved_request(
      saved_requests::GetSavedTrafficInput input) const;
  boost::asio::awaitable<saved_requests::GetSavedResponseOutput> get_saved_response(
      saved_requests::GetSavedTrafficInput input) const;
  boost::asio::awaitable<saved_requests::RemoveSavedRequestOutput> remove_saved_request(
      saved_requests::RemoveSavedRequestInput input) const;
  boost::asio::awaitable<traffic_sessions::types::ListTrafficSessionsOutput> list_traffic_sessions(
      traffic_sessions::types::ListTrafficSessionsInput input) const;
  boost::asio::awaitable<traffic_sessions::types::TrafficSessionOutput> create_traffic_session(
      traffic_sessions::types::CreateTrafficSessionInput input) const;
  boost::asio::awaitable<traffic_sessions::types::TrafficSessionOutput> rename_traffic_session(
      traffic_sessions::types::RenameTrafficSessionInput input) const;
  boost::asio::awaitable<traffic_sessions::types::DeleteTrafficSessionOutput> delete_traffic_session(
      traffic_sessions::types::TrafficSessionTargetInput input) const;
  boost::asio::awaitable<traffic_sessions::types::TrafficSessionOutput> start_traffic_session_recording(
      traffic_sessions::types::StartTrafficSessionRecordingInput input) const;
  boost::asio::awaitable<traffic_sessions::types::TrafficSessionOutput> stop_traffic_session_recording(
      traffic_sessions::types::TrafficSessionTargetInput input) const;
  boost::asio::awaitable<traffic_sessions::types::ListTrafficSessionRequestsOutput>
  list_traffic_session_requests(traffic_sessions::types::ListTrafficSessionRequestsInput input) const;
  boost::asio::awaitable<traffic::GetCapturedRequestOutput> get_traffic_session_request(
      traffic_sessions::types::GetTrafficSessionRequestInput input) const;
  boost::asio::awaitable<traffic::GetCapturedResponseOutput> get_traffic_session_response(
      traffic_sessions::types::GetTrafficSessionRequestInput input) const;
  boost::asio::awaitable<traffic_sessions::types::ExportTrafficSessionHarOutput> export_traffic_session_har(
      traffic_sessions::types::ExportTrafficSessionHarInput input) const;

  CorvaneToolHandler(std::shared_ptr<state::AppState> state, const ToolRegistry& registry,
                     base::BlockingPool& pool);

 private:
  std::shared_ptr<state::AppState> state_;
  const ToolRegistry& registry_;
  base::BlockingPool& pool_;
};

}  // namespace corvane::mcp::tools
