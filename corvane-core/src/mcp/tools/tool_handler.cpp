// The MCP tool handler.

#include "mcp/tools/tool_handler.h"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "base/blocking_pool.h"
#include "mcp/tools/catalog.h"
#include "mcp/tools/table/rows.h"
#include "state/app_state.h"
#include "state/scenarios/scenarios.h"
#include "state/traffic/breakpoints.h"
#include "state/traffic/saved_filters.h"

namespace corvane::mcp::tools {

using boost::asio::awaitable;

namespace {

// The rows live with their tool groups under table/.
std::expected<ToolRegistry, std::string> build_registry() {
  ToolRegistry registry;
  for (auto add :
       {&table::add_capture_tools, &table::add_rule_tools, &table::add_throttle_script_and_rule_set_tools,
        &table::add_workspace_tools, &table::add_runtime_tools}) {
    if (auto added = add(registry); !added) return std::unexpected(std::move(added.error()));
  }
  return registry;
}

}  // namespace

namespace table {

// The six rule listings answer a failure as an error: -32602 for a Workspace, or a filter's
// Scenario, that does not exist (the caller's to mend), -32603 for anything else.
JsonRpcError listing_error(JsonRpcError error) {
  const bool unknown = error.message == "Workspace not found" ||
                       error.message == "scenarioId cannot be empty" ||
                       error.message.starts_with("Scenario not found in Workspace ");
  error.code = unknown ? kInvalidParams : kInternalError;
  return error;
}

}  // namespace table

namespace async_road {

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace async_road

nlohmann::json ToolAttributes::to_json() const {
  return {{"name", std::string(name)},
          {"description", std::string(description)},
          {"inputSchema", *input_schema},
          {"outputSchema", *output_schema}};
}

void ToolRegistry::add(ToolRoute route) {
  std::string key(route.attributes.name);
  routes_.insert_or_assign(std::move(key), std::move(route));
}

const ToolRoute* ToolRegistry::find(std::string_view name) const {
  const auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<const ToolAttributes*> ToolRegistry::list() const {
  std::vector<const ToolAttributes*> out;
  out.reserve(routes_.size());
  for (const auto& [name, route] : routes_) out.push_back(&route.attributes);
  return out;
}

const std::expected<ToolRegistry, std::string>& tool_registry() {
  static const std::expected<ToolRegistry, std::string> kRegistry = build_registry();
  return kRegistry;
}

CorvaneToolHandler::CorvaneToolHandler(std::shared_ptr<state::AppState> state, const ToolRegistry& registry,
                                       base::BlockingPool& pool)
    : state_(std::move(state)), registry_(registry), pool_(pool) {}

std::expected<std::shared_ptr<CorvaneToolHandler>, std::string> CorvaneToolHandler::create(
    std::shared_ptr<state::AppState> state, base::BlockingPool* pool) {
  const auto& registry = tool_registry();
  if (!registry) return std::unexpected(registry.error());
  return std::make_shared<CorvaneToolHandler>(std::move(state), *registry,
                                              pool != nullptr ? *pool : base::blocking_pool());
}

nlohmann::json CorvaneToolHandler::list_tools() const {
  return {{"tools", catalog::advertised_tools(registry_)}};
}

std::optional<ToolAttributes> CorvaneToolHandler::get_tool(std::string_view name) const {
  const ToolRoute* route = registry_.find(name);
  if (route == nullptr) return std::nullopt;
  return route->attributes;
}

awaitable<ToolOutcome> CorvaneToolHandler::call_tool(std::string name, std::optional<std::string> arguments,
                                                     RequestContext context) const {
  (void)context;  // no tool of this table reads it
  std::optional<std::string_view> text;
  if (arguments) text = *arguments;
  auto transport = response::read_transport_arguments(text);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  const auto shape = response::take_response_shape(*transport);
  if (!shape) co_return std::unexpected(shape.error());
  const auto include_schema = response::take_include_output_schema(*transport);
  if (!include_schema) co_return std::unexpected(include_schema.error());

  const ToolRoute* route = registry_.find(name);
  std::optional<TextContent> schema_block;
  if (*include_schema)
    schema_block =
        response::output_schema_content(name, route ? route->attributes.output_schema.get() : nullptr);
  if (route == nullptr) co_return std::unexpected(invalid_params("tool not found"));

  // The tool reads its input from the same text: the transport keys are keys it does not define.
  const std::string_view input = arguments ? std::string_view(*arguments) : std::string_view("{}");
  auto pending = route->call(shared_from_this(), input);  // named: see call_route
  ToolOutcome outcome = co_await std::move(pending);
  if (!outcome) co_return outcome;
  apply(*shape, *outcome);
  if (schema_block) outcome->content.push_back(std::move(*schema_block));
  co_return outcome;
}

// --- handler methods ---

ssl_hosts::AddSslHostOutput CorvaneToolHandler::add_ssl_host(ssl_hosts::AddSslHostInput input) const {
  return ssl_hosts::add(*state_, input);
}
ssl_hosts::UpdateSslHostOutput CorvaneToolHandler::update_ssl_host(
    ssl_hosts::UpdateSslHostInput input) const {
  return ssl_hosts::update(*state_, input);
}
ssl_hosts::RemoveSslHostOutput CorvaneToolHandler::remove_ssl_host(
    ssl_hosts::RemoveSslHostInput input) const {
  return ssl_hosts::remove(*state_, input);
}
ssl_hosts::ListSslHostsOutput CorvaneToolHandler::list_ssl_hosts(ssl_hosts::ListSslHostsInput) const {
  return ssl_hosts::list(*state_);
}
passthrough::PassthroughModeOutput CorvaneToolHandler::set_passthrough_mode(
    passthrough::SetPassthroughModeInput input) const {
  return passthrough::set_mode(*state_, input);
}
passthrough::PassthroughModeOutput CorvaneToolHandler::get_passthrough_mode(
    passthrough::GetPassthroughModeInput) const {
  return passthrough::get_mode(*state_);
}
sessions::StartSessionOutput CorvaneToolHandler::start_session(sessions::StartSessionInput input) const {
  return sessions::start(*state_, input);
}
sessions::EndSessionOutput CorvaneToolHandler::end_session(sessions::EndSessionInput input) const {
  return sessions::end(*state_, input);
}
sessions::EndSessionOutput CorvaneToolHandler::summarize_session(sessions::SessionSummaryInput input) const {
  return sessions::summary(*state_, input);
}

traffic::ListCapturedRequestsOutput CorvaneToolHandler::list_captured_requests(
    traffic::ListCapturedRequestsInput input) const {
  return traffic::list_captured_requests(*state_, input);
}
traffic::ClearCapturedRequestsOutput CorvaneToolHandler::clear_captured_requests(
    traffic::ClearCapturedRequestsInput) const {
  return traffic::clear_captured_requests(*state_);
}
traffic::GetCapturedRequestOutput CorvaneToolHandler::get_captured_request(
    traffic::GetCapturedTrafficInput input) const {
  return traffic::get_captured_request(*state_, input);
}
traffic::GetCapturedResponseOutput CorvaneToolHandler::get_captured_response(
    traffic::GetCapturedTrafficInput input) const {
  return traffic::get_captured_response(*state_, input);
}

traffic::ListUnmatchedRequestsOutput CorvaneToolHandler::list_unmatched_requests(
    traffic::ListUnmatchedRequestsInput input) const {
  return traffic::list_unmatched_requests(*state_, input);
}
saved_filters::ListSavedFiltersOutput CorvaneToolHandler::list_saved_filters(
    saved_filters::ListSavedFiltersInput input) const {
  return saved_filters::list(*state_, input.view.value_or(McpListView::Full));
}
saved_filters::SavedFilterOutput CorvaneToolHandler::create_saved_filter(
    saved_filters::CreateSavedFilterInput input) const {
  return saved_filters::create(*state_, input);
}
saved_filters::SavedFilterOutput CorvaneToolHandler::update_saved_filter(
    saved_filters::UpdateSavedFilterInput input) const {
  return saved_filters::update(*state_, input);
}
saved_filters::RemoveSavedFilterOutput CorvaneToolHandler::remove_saved_filter(
    saved_filters::RemoveSavedFilterInput input) const {
  saved_filters::RemoveSavedFilterOutput out{false, input.id, std::nullopt};
  auto removed = state_->remove_saved_filter(input.id);
  if (!removed) {
    out.error = std::move(removed.error());
  } else if (!*removed) {
    out.error = fmt::format("Saved filter '{}' was not found", input.id);
  } else {
    out.success = true;
  }
  return out;
}
breakpoint_hits::ListPendingBreakpointsOutput CorvaneToolHandler::list_pending_breakpoints(
    breakpoint_hits::ListPendingBreakpointsInput input) const {
  return breakpoint_hits::list_pending(*state_, input);
}
breakpoint_hits::BreakpointActionOutput CorvaneToolHandler::resolve_breakpoint(
    breakpoint_hits::ResolveBreakpointInput input) const {
  return breakpoint_hits::resolve(*state_, input);
}
breakpoint_hits::BreakpointActionOutput CorvaneToolHandler::cancel_breakpoint(
    breakpoint_hits::CancelBreakpointInput input) const {
  return breakpoint_hits::cancel(*state_, input);
}

awaitable<bundles::ExportScenarioBundleOutput> CorvaneToolHandler::export_scenario_bundle(
    bundles::ExportScenarioBundleInput input) const {
  return bundles::export_inner(state_, pool_, std::move(input));
}
awaitable<bundles::PreviewScenarioImportOutput> CorvaneToolHandler::preview_scenario_import(
    bundles::ImportScenarioBundleInput input) const {
  return bundles::preview_import(state_, pool_, std::move(input));
}
awaitable<bundles::ImportScenarioBundleOutput> CorvaneToolHandler::import_scenario_bundle(
    bundles::ImportScenarioBundleInput input) const {
  return bundles::import(state_, pool_, std::move(input));
}

// --- workspaces, scenarios and the tool switches ---

workspaces::ListWorkspacesOutput CorvaneToolHandler::list_workspaces(
    workspaces::ListWorkspacesInput input) const {
  return workspaces::list(*state_, input);
}
workspaces::CreateWorkspaceOutput CorvaneToolHandler::create_workspace(
    workspaces::CreateWorkspaceInput input) const {
  return workspaces::create(*state_, input);
}
workspaces::WorkspaceOperationOutput CorvaneToolHandler::rename_workspace(
    workspaces::RenameWorkspaceInput input) const {
  return workspaces::rename(*state_, input);
}
workspaces::WorkspaceOperationOutput CorvaneToolHandler::delete_workspace(
    workspaces::DeleteWorkspaceInput input) const {
  return workspaces::delete_workspace(*state_, input);
}
workspaces::WorkspaceOperationOutput CorvaneToolHandler::activate_workspace(
    workspaces::ActivateWorkspaceInput input) const {
  return workspaces::activate(*state_, input);
}
scenarios::ListScenariosOutput CorvaneToolHandler::list_scenarios(scenarios::ListScenariosInput input) const {
  return scenarios::list(*state_, input);
}
scenarios::ScenarioMutationOutput CorvaneToolHandler::create_scenario(
    scenarios::CreateScenarioInput input) const {
  return scenarios::create(*state_, std::move(input));
}
scenarios::ScenarioMutationOutput CorvaneToolHandler::update_scenario(
    scenarios::UpdateScenarioInput input) const {
  return scenarios::update(*state_, input);
}
scenarios::ScenarioMutationOutput CorvaneToolHandler::duplicate_scenario(
    scenarios::DuplicateScenarioInput input) const {
  return scenarios::duplicate(*state_, input);
}
scenarios::ScenarioOperationOutput CorvaneToolHandler::delete_scenario(
    scenarios::ScenarioTargetInput input) const {
  return scenarios::delete_scenario(*state_, input);
}
scenarios::PreviewScenarioActivationOutput CorvaneToolHandler::preview_scenario_activation(
    scenarios::ScenarioTargetInput input) const {
  return scenarios::preview_activation(*state_, input);
}
scenarios::ScenarioOperationOutput CorvaneToolHandler::activate_scenario(
    scenarios::ScenarioTargetInput input) const {
  return scenarios::activate(*state_, input);
}
scenarios::ScenarioMutationOutput CorvaneToolHandler::set_scenario_passthrough(
    scenarios::SetScenarioPassthroughInput input) const {
  return scenarios::set_passthrough(*state_, std::move(input));
}
scenarios::ScenarioMutationOutput CorvaneToolHandler::set_scenario_ssl_prerequisites(
    scenarios::SetScenarioSslPrerequisitesInput input) const {
  return scenarios::set_ssl_prerequisites(*state_, input);
}
scenarios::ScenarioMutationOutput CorvaneToolHandler::set_scenario_tags(
    scenarios::SetScenarioTagsInput input) const {
  return scenarios::set_tags(*state_, input);
}
tools_enabled::GetToolsEnabledOutput CorvaneToolHandler::get_tools_enabled(
    tools_enabled::GetToolsEnabledInput) const {
  return tools_enabled::get(*state_);
}
tools_enabled::SetToolEnabledOutput CorvaneToolHandler::set_tool_enabled(
    tools_enabled::SetToolEnabledInput input) const {
  return tools_enabled::set(*state_, input);
}
rule_batch::CreateRuleBatchOutput CorvaneToolHandler::create_rule_batch(
    rule_batch::CreateRuleBatchInput input) const {
  return rule_batch::create_batch(*state_, std::move(input));
}
awaitable<replay::ReplayRequestOutput> CorvaneToolHandler::replay_request(
    replay::ReplayRequestInput input) const {
  return replay::replay_request(state_, std::move(input));
}
awaitable<proxy_control::ProxyStartOutput> CorvaneToolHandler::proxy_start(
    proxy_control::ProxyStartInput input) const {
  return proxy_control::start(state_, input);
}
awaitable<proxy_control::ProxyStopOutput> CorvaneToolHandler::proxy_stop(
    proxy_control::ProxyStopInput) const {
  return proxy_control::stop(state_);
}
proxy_control::ProxyStatusOutput CorvaneToolHandler::proxy_status(proxy_control::ProxyStatusInput) const {
  return proxy_control::status(*state_);
}
awaitable<ca_certs::GetCaInfoOutput> CorvaneToolHandler::get_ca_info(ca_certs::GetCaInfoInput) const {
  return ca_certs::get_ca_info(state_);
}
awaitable<ca_certs::InstallCaToIosSimulatorOutput> CorvaneToolHandler::install_ca_to_ios_simulator(
    ca_certs::InstallCaToIosSimulatorInput input) const {
  return ca_certs::install_to_ios_simulator(state_, std::move(input));
}

awaitable<saved_requests::ListSavedRequestsOutput> CorvaneToolHandler::list_saved_requests(
    saved_requests::ListSavedRequestsInput input) const {
  return saved_requests::list(state_, input);
}
awaitable<saved_requests::SaveRequestOutput> CorvaneToolHandler::save_request(
    saved_requests::SaveRequestInput input) const {
  return saved_requests::save(state_, std::move(input));
}
awaitable<saved_requests::GetSavedRequestOutput> CorvaneToolHandler::get_saved_request(
    saved_requests::GetSavedTrafficInput input) const {
  return saved_requests::get_request(state_, std::move(input));
}
awaitable<saved_requests::GetSavedResponseOutput> CorvaneToolHandler::get_saved_response(
    saved_requests::GetSavedTrafficInput input) const {
  return saved_requests::get_response(state_, std::move(input));
}
awaitable<saved_requests::RemoveSavedRequestOutput> CorvaneToolHandler::remove_saved_request(
    saved_requests::RemoveSavedRequestInput input) const {
  return saved_requests::remove(state_, std::move(input));
}

awaitable<traffic_sessions::types::ListTrafficSessionsOutput> CorvaneToolHandler::list_traffic_sessions(
    traffic_sessions::types::ListTrafficSessionsInput input) const {
  return traffic_sessions::list(state_, std::move(input));
}
awaitable<traffic_sessions::types::TrafficSessionOutput> CorvaneToolHandler::create_traffic_session(
    traffic_sessions::types::CreateTrafficSessionInput input) const {
  return traffic_sessions::create(state_, std::move(input));
}
awaitable<traffic_sessions::types::TrafficSessionOutput> CorvaneToolHandler::rename_traffic_session(
    traffic_sessions::types::RenameTrafficSessionInput input) const {
  return traffic_sessions::rename(state_, std::move(input));
}
awaitable<traffic_sessions::types::DeleteTrafficSessionOutput> CorvaneToolHandler::delete_traffic_session(
    traffic_sessions::types::TrafficSessionTargetInput input) const {
  return traffic_sessions::delete_session(state_, std::move(input));
}
awaitable<traffic_sessions::types::TrafficSessionOutput> CorvaneToolHandler::start_traffic_session_recording(
    traffic_sessions::types::StartTrafficSessionRecordingInput input) const {
  return traffic_sessions::start_recording(state_, std::move(input));
}
awaitable<traffic_sessions::types::TrafficSessionOutput> CorvaneToolHandler::stop_traffic_session_recording(
    traffic_sessions::types::TrafficSessionTargetInput input) const {
  return traffic_sessions::stop_recording(state_, std::move(input));
}
awaitable<traffic_sessions::types::ListTrafficSessionRequestsOutput>
CorvaneToolHandler::list_traffic_session_requests(
    traffic_sessions::types::ListTrafficSessionRequestsInput input) const {
  return traffic_sessions::list_requests(state_, std::move(input));
}
awaitable<traffic::GetCapturedRequestOutput> CorvaneToolHandler::get_traffic_session_request(
    traffic_sessions::types::GetTrafficSessionRequestInput input) const {
  return traffic_sessions::get_request(state_, std::move(input));
}
awaitable<traffic::GetCapturedResponseOutput> CorvaneToolHandler::get_traffic_session_response(
    traffic_sessions::types::GetTrafficSessionRequestInput input) const {
  return traffic_sessions::get_response(state_, std::move(input));
}
awaitable<traffic_sessions::types::ExportTrafficSessionHarOutput>
CorvaneToolHandler::export_traffic_session_har(
    traffic_sessions::types::ExportTrafficSessionHarInput input) const {
  return traffic_sessions::export_har(state_, std::move(input));
}

}  // namespace corvane::mcp::tools
