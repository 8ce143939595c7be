// The MCP tool handler.

#include "mcp/tools/tool_handler.h"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <type_traits>
#include <utility>

#include "base/blocking_pool.h"
#include "base/run_blocking.h"
#include "mcp/tools/catalog.h"
#include "mcp/tools/rules/descriptions.h"
#include "models/json_schema.h"
#include "models/json_text_read.h"
#include "state/app_state.h"

namespace corvane::mcp::tools {

namespace {

namespace jf = models::json_form;
using boost::asio::awaitable;

// What a handler method's signature says about its tool.
template <class M>
struct HandlerTraits;

template <class Out, class In>
struct HandlerTraits<Out (CorvaneToolHandler::*)(In) const> {
  using Input = In;
  using Output = Out;
  static constexpr ToolKind kKind = ToolKind::Sync;
};

template <class Out, class In>
struct HandlerTraits<awaitable<Out> (CorvaneToolHandler::*)(In) const> {
  using Input = In;
  using Output = Out;
  static constexpr ToolKind kKind = ToolKind::Async;
};

template <class Out, class In>
struct HandlerTraits<std::expected<Out, JsonRpcError> (CorvaneToolHandler::*)(In) const> {
  using Input = In;
  using Output = Out;
  static constexpr ToolKind kKind = ToolKind::SyncOrError;
};

// Each record's schema is generated once and shared by every tool that uses the record.
template <class R>
const SharedSchema& input_schema_of() {
  static const SharedSchema kSchema =
      std::make_shared<const nlohmann::json>(jf::document_schema<R>(jf::SchemaMode::Input));
  return kSchema;
}

template <class R>
const SharedSchema& output_schema_of() {
  static const SharedSchema kSchema =
      std::make_shared<const nlohmann::json>(jf::document_schema<R>(jf::SchemaMode::Output));
  return kSchema;
}

// The six rule listings answer a failure as an error: -32602 for a Workspace, or a filter's
// Scenario, that does not exist (the caller's to mend), -32603 for anything else.
JsonRpcError listing_error(JsonRpcError error) {
  const bool unknown = error.message == "Workspace not found" ||
                       error.message == "scenarioId cannot be empty" ||
                       error.message.starts_with("Scenario not found in Workspace ");
  error.code = unknown ? kInvalidParams : kInternalError;
  return error;
}

template <auto Method, ToolRuns Runs>
awaitable<ToolOutcome> call_route(std::shared_ptr<const CorvaneToolHandler> handler,
                                  std::string_view arguments) {
  using Traits = HandlerTraits<decltype(Method)>;
  using Input = typename Traits::Input;
  using Output = typename Traits::Output;
  auto input = jf::from_buffered<Input>(arguments);
  if (!input) co_return std::unexpected(deserialize_error(input.error()));

  std::optional<Output> output;
  // Every awaitable is named before its co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  if constexpr (Traits::kKind == ToolKind::Async) {
    auto pending = ((*handler).*Method)(std::move(*input));
    auto awaited = await_async_body(std::move(pending));
    auto result = co_await std::move(awaited);
    if (!result) co_return std::unexpected(std::move(result.error()));
    output = std::move(*result);
  } else {
    using Result = std::invoke_result_t<decltype(Method), const CorvaneToolHandler&, Input>;
    std::optional<Result> result;
    if constexpr (Runs == ToolRuns::BlockingPool) {
      auto work = [handler, in = std::move(*input)]() mutable { return ((*handler).*Method)(std::move(in)); };
      auto pending = base::run_blocking(handler->blocking_pool(), std::move(work));
      result = co_await std::move(pending);
    } else {
      result = ((*handler).*Method)(std::move(*input));
    }
    if constexpr (Traits::kKind == ToolKind::SyncOrError) {
      if (!*result) co_return std::unexpected(listing_error(std::move(result->error())));
      output = std::move(**result);
    } else {
      output = std::move(*result);
    }
  }
  co_return response::unshaped_answer(jf::to_value_tree(*output));
}

// The record's namespace-qualified name, as the compiler spells T in this function's signature.
template <class T>
std::string qualified_name() {
  const std::string_view signature = __PRETTY_FUNCTION__;
  const std::size_t start = signature.find("T = ") + 4;
  return std::string(signature.substr(start, signature.find_first_of(";]", start) - start));
}

// One row of the table: the name an agent calls, the description it reads, the handler method (whose
// signature names the input and output records and the kind) and where a synchronous body runs.
template <auto Method, ToolRuns Runs = ToolRuns::Runtime>
std::expected<void, std::string> add_row(ToolRegistry& registry, std::string_view name,
                                         std::string_view description) {
  using Traits = HandlerTraits<decltype(Method)>;
  using Input = typename Traits::Input;
  using Output = typename Traits::Output;
  static_assert(Runs == ToolRuns::Runtime || Traits::kKind != ToolKind::Async,
                "an asynchronous body places its own blocking work");
  const SharedSchema& output = output_schema_of<Output>();
  const auto type = output->find("type");
  if (type == output->end() || *type != "object") {
    const std::string_view wrapper =
        Traits::kKind == ToolKind::SyncOrError ? "Result<Json<{}>, E>" : "Json<{}>";
    return std::unexpected(fmt::format("Invalid output schema for {}: {}",
                                       fmt::format(fmt::runtime(wrapper), qualified_name<Output>()),
                                       "the top-level \"type\" is not \"object\""));
  }
  registry.add(ToolRoute{ToolAttributes{name, description, input_schema_of<Input>(), output, Input::kName,
                                        Output::kName, Traits::kKind, Runs},
                         &call_route<Method, Runs>});
  return {};
}

// Descriptions, exactly as agents read them.
constexpr std::string_view kAddSslHost =
    "Add an SSL host for HTTPS interception (requires CA certificate to be trusted). A host already in the "
    "list is not added again: its entry is returned, and enabled when `enabled` is true.";
constexpr std::string_view kUpdateSslHost = "Update an existing SSL host";
constexpr std::string_view kRemoveSslHost = "Remove an SSL host by its ID";
constexpr std::string_view kListSslHosts = "List all SSL hosts configured for HTTPS interception";
constexpr std::string_view kSetPassthroughMode =
    "Set what the proxy does with a request that matched no Map Local rule. 'allow' forwards upstream "
    "(default, current behavior). 'denyUnmatched' returns a synthetic error without contacting the origin. "
    "'denyAll' blocks every request regardless of matching. Use denyUnmatched during exploration so a "
    "missing mock cannot reach production. Accepts an optional allowHosts list for hosts that must stay "
    "reachable. The mode resets to 'allow' when Corvane restarts.";
constexpr std::string_view kGetPassthroughMode =
    "Return the current pass-through mode, its source (default, manual, or scenario), and any host "
    "allowlist. Call before a run to confirm containment is active.";
constexpr std::string_view kStartSession =
    "Open a named capture session and tag all subsequent captures with its id. Use instead of "
    "corvane_requests_clear when you need to compare runs rather than discard the previous one. Any session "
    "still open is closed first. Returns sessionId.";
constexpr std::string_view kEndSession =
    "Close a capture session and return its request count, duration, answeredByOriginCount false-pass "
    "signal, and overlapping response-tool breakdown. Defaults to the open session. Pass-Through denials are "
    "counted under passthrough. Accepts the same optional filter as corvane_session_summary; Corvane's own "
    "traffic is always reported separately as corvaneInternalCount.";
constexpr std::string_view kSummarizeSession =
    "Return a capture session's current request count, duration, answeredByOriginCount false-pass signal, "
    "and overlapping response-tool breakdown without closing it. Defaults to the open session. Pass-Through "
    "denials are counted under passthrough. Pass an optional filter (same shape as corvane_requests_list) to "
    "scope the counts to the app under test \xE2\x80\x94 on a machine-wide proxy an unscoped "
    "answeredByOriginCount includes every other process on the host. Corvane's own MCP and certificate "
    "traffic is always excluded and reported as corvaneInternalCount.";

constexpr std::string_view kListRequests =
    "List captured HTTP requests. Supports Corvane advanced query filters, newest/oldest ordering, and "
    "bounded pagination; response bodies are never included. Filterable fields include client, simulatorId "
    "(an iOS Simulator's UDID), sessionId, scenarioId, answeredByOrigin, answeringRuleId, answeringRuleKey, "
    "responseTool, and corvaneInternal \xE2\x80\x94 use them to scope a machine-wide capture to the app "
    "under test. A replay keeps the client and simulatorId of the request it resends, so it matches both; "
    "its requestTools holds repeat.";
constexpr std::string_view kClearRequests =
    "Delete all captured requests from the traffic log. Call at the start of every exploration pass so "
    "captured traffic reflects only the current run. Returns the number of records cleared.";
constexpr std::string_view kGetRequest =
    "Get one captured HTTP request by ID, including headers and a bounded body. Sensitive values are "
    "redacted when MCP privacy protection is enabled.";
constexpr std::string_view kGetResponse =
    "Get the captured HTTP response for a request ID, including headers and a bounded body. Sensitive values "
    "are redacted when MCP privacy protection is enabled.";

constexpr std::string_view kListUnmatched =
    "List captured requests that matched no Map Local rule, deduplicated by method and URL pattern. This is "
    "the work queue for fixture generation: each entry is an endpoint the app asked for that you have not "
    "mocked yet, with a glob you can pass straight to corvane_mapLocal_addRule.";
constexpr std::string_view kListSavedFilters =
    "List the saved filters the request list offers the user under Filters. Each query has the shape "
    "corvane_requests_list takes as its filter, so pass it there to apply one yourself.";
constexpr std::string_view kCreateSavedFilter =
    "Save a named filter the user can pick in the request list. The query is held to what the list can run: "
    "no sessionId, scenarioId, simulatorId, answeredByOrigin, answeringRuleId, answeringRuleKey, "
    "responseTool, or corvaneInternal; each field takes only its own operators; method, protocol, "
    "statusCode, and contentType take only the values their selects offer, such as statusCode '404' or '4xx' "
    "with equals, notEquals, in, or notIn. A rejected query names the condition at fault.";
constexpr std::string_view kUpdateSavedFilter =
    "Replace a saved filter's name and query, held to the same rules as corvane_savedFilters_create";
constexpr std::string_view kRemoveSavedFilter = "Permanently remove a saved filter by its ID";
constexpr std::string_view kListPendingBreakpoints =
    "List the requests and responses Breakpoint rules are holding paused right now, oldest first. Poll this "
    "after arming a rule: a paused request blocks its client until something releases it, and each entry "
    "reports the deadline after which Corvane releases it as aborted. Act on an entry with "
    "corvane_breakpoints_resolve or corvane_breakpoints_cancel. Values are redacted when MCP privacy "
    "protection is enabled, which is why the resolve tool takes header edits as a patch.";
constexpr std::string_view kResolveBreakpoint =
    "Release a paused request or response, optionally rewriting it first \xE2\x80\x94 this is the "
    "intercept-and-modify loop. Headers are a patch (setHeaders / removeHeaders) applied to the paused "
    "message, so you never restate the ones you are not changing and never echo back a redacted value. A "
    "request hit takes url; a response hit takes statusCode; both take body. Naming a field the paused phase "
    "cannot apply is rejected and leaves the request paused. A replacement body is sent as given: Corvane "
    "restates Content-Length and drops the Content-Encoding that described the bytes it replaced.";
constexpr std::string_view kCancelBreakpoint =
    "Abort a paused request or response. Its client receives a 499, exactly as it would from the Abort "
    "button in the breakpoint editor. Use it to test how a client handles a dropped call; use "
    "corvane_breakpoints_resolve to let one through.";

std::expected<ToolRegistry, std::string> build_registry() {
  using H = CorvaneToolHandler;
  constexpr ToolRuns kPool = ToolRuns::BlockingPool;
  ToolRegistry registry;
  // The capture session tools and the traffic listing walk the whole traffic store, a filter on bodies
  // reads spooled bodies back from disk, and a get copies a body that may sit in the spool: they run on
  // the blocking pool.
  for (auto row : {
           add_row<&H::add_ssl_host>(registry, "corvane_ssl_addHost", kAddSslHost),
           add_row<&H::update_ssl_host>(registry, "corvane_ssl_updateHost", kUpdateSslHost),
           add_row<&H::remove_ssl_host>(registry, "corvane_ssl_removeHost", kRemoveSslHost),
           add_row<&H::list_ssl_hosts>(registry, "corvane_ssl_listHosts", kListSslHosts),
           add_row<&H::set_passthrough_mode>(registry, "corvane_passthrough_setMode", kSetPassthroughMode),
           add_row<&H::get_passthrough_mode>(registry, "corvane_passthrough_getMode", kGetPassthroughMode),
           add_row<&H::start_session, kPool>(registry, "corvane_session_start", kStartSession),
           add_row<&H::end_session, kPool>(registry, "corvane_session_end", kEndSession),
           add_row<&H::summarize_session, kPool>(registry, "corvane_session_summary", kSummarizeSession),
           add_row<&H::list_captured_requests, kPool>(registry, "corvane_requests_list", kListRequests),
           add_row<&H::clear_captured_requests>(registry, "corvane_requests_clear", kClearRequests),
           add_row<&H::get_captured_request, kPool>(registry, "corvane_requests_getRequest", kGetRequest),
           add_row<&H::get_captured_response, kPool>(registry, "corvane_requests_getResponse", kGetResponse),
           add_row<&H::list_unmatched_requests, kPool>(registry, "corvane_requests_listUnmatched",
                                                       kListUnmatched),
           add_row<&H::list_saved_filters>(registry, "corvane_savedFilters_list", kListSavedFilters),
           add_row<&H::create_saved_filter, kPool>(registry, "corvane_savedFilters_create",
                                                   kCreateSavedFilter),
           add_row<&H::update_saved_filter, kPool>(registry, "corvane_savedFilters_update",
                                                   kUpdateSavedFilter),
           add_row<&H::remove_saved_filter, kPool>(registry, "corvane_savedFilters_remove",
                                                   kRemoveSavedFilter),
           add_row<&H::list_pending_breakpoints>(registry, "corvane_breakpoints_listPending",
                                                 kListPendingBreakpoints),
           add_row<&H::resolve_breakpoint>(registry, "corvane_breakpoints_resolve", kResolveBreakpoint),
           add_row<&H::cancel_breakpoint>(registry, "corvane_breakpoints_cancel", kCancelBreakpoint),
           // The rule tools: listings and every add, remove, priority, assignment and annotation change
           // hold the workspace mutation lock, and updates write rule files.
           add_row<&H::add_map_local_rule, kPool>(registry, "corvane_mapLocal_addRule",
                                                  rule_tools::kAddMapLocalRule),
           add_row<&H::update_map_local_rule, kPool>(registry, "corvane_mapLocal_updateRule",
                                                     rule_tools::kUpdateMapLocalRule),
           add_row<&H::remove_map_local_rule, kPool>(registry, "corvane_mapLocal_removeRule",
                                                     rule_tools::kRemoveMapLocalRule),
           add_row<&H::list_map_local_rules, kPool>(registry, "corvane_mapLocal_listRules",
                                                    rule_tools::kListMapLocalRules),
           add_row<&H::add_breakpoint, kPool>(registry, "corvane_breakpoints_addRule",
                                              rule_tools::kAddBreakpoint),
           add_row<&H::update_breakpoint, kPool>(registry, "corvane_breakpoints_updateRule",
                                                 rule_tools::kUpdateBreakpoint),
           add_row<&H::remove_breakpoint, kPool>(registry, "corvane_breakpoints_removeRule",
                                                 rule_tools::kRemoveBreakpoint),
           add_row<&H::list_breakpoints, kPool>(registry, "corvane_breakpoints_listRules",
                                                rule_tools::kListBreakpoints),
           add_row<&H::add_block_rule, kPool>(registry, "corvane_blockList_addRule",
                                              rule_tools::kAddBlockRule),
           add_row<&H::update_block_rule, kPool>(registry, "corvane_blockList_updateRule",
                                                 rule_tools::kUpdateBlockRule),
           add_row<&H::remove_block_rule, kPool>(registry, "corvane_blockList_removeRule",
                                                 rule_tools::kRemoveBlockRule),
           add_row<&H::list_block_rules, kPool>(registry, "corvane_blockList_listRules",
                                                rule_tools::kListBlockRules),
           add_row<&H::add_throttle_rule, kPool>(registry, "corvane_networkConditioning_addRule",
                                                 rule_tools::kAddThrottleRule),
           add_row<&H::update_throttle_rule, kPool>(registry, "corvane_networkConditioning_updateRule",
                                                    rule_tools::kUpdateThrottleRule),
           add_row<&H::remove_throttle_rule, kPool>(registry, "corvane_networkConditioning_removeRule",
                                                    rule_tools::kRemoveThrottleRule),
           add_row<&H::list_throttle_rules, kPool>(registry, "corvane_networkConditioning_listRules",
                                                   rule_tools::kListThrottleRules),
           add_row<&H::add_script_rule, kPool>(registry, "corvane_scripting_addRule",
                                               rule_tools::kAddScriptRule),
           add_row<&H::update_script_rule, kPool>(registry, "corvane_scripting_updateRule",
                                                  rule_tools::kUpdateScriptRule),
           add_row<&H::remove_script_rule, kPool>(registry, "corvane_scripting_removeRule",
                                                  rule_tools::kRemoveScriptRule),
           add_row<&H::list_script_rules, kPool>(registry, "corvane_scripting_listRules",
                                                 rule_tools::kListScriptRules),
           add_row<&H::list_rules, kPool>(registry, "corvane_rules_list", rule_tools::kListRules),
           add_row<&H::set_rule_priority, kPool>(registry, "corvane_rules_setPriority",
                                                 rule_tools::kSetPriority),
           add_row<&H::assign_rule, kPool>(registry, "corvane_rules_assign", rule_tools::kAssign),
           add_row<&H::annotate_rule, kPool>(registry, "corvane_rules_annotate", rule_tools::kAnnotate),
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
           add_row<&H::set_scenario_ssl_prerequisites, kPool>(
               registry, "corvane_scenarios_setSslPrerequisites", scenarios::kSetSslPrerequisitesDescription),
           add_row<&H::set_scenario_tags, kPool>(registry, "corvane_scenarios_setTags",
                                                 scenarios::kSetTagsDescription),
           add_row<&H::get_tools_enabled>(registry, "corvane_tools_getEnabled",
                                          tools_enabled::kGetDescription),
           add_row<&H::set_tool_enabled, kPool>(registry, "corvane_tools_setEnabled",
                                                tools_enabled::kSetDescription),
           add_row<&H::create_rule_batch, kPool>(registry, "corvane_rules_createBatch",
                                                 rule_batch::kCreateBatchDescription),
           // Replay, proxy control, the CA, saved requests and traffic sessions.
           add_row<&H::replay_request>(registry, "corvane_requests_replay", replay::kDescription),
           add_row<&H::proxy_start>(registry, "corvane_proxy_start", proxy_control::kStartDescription),
           add_row<&H::proxy_stop>(registry, "corvane_proxy_stop", proxy_control::kStopDescription),
           add_row<&H::proxy_status>(registry, "corvane_proxy_status", proxy_control::kStatusDescription),
           add_row<&H::get_ca_info>(registry, "corvane_certs_getCaInfo", ca_certs::kGetCaInfoDescription),
           add_row<&H::install_ca_to_ios_simulator>(registry, "corvane_certs_installToIosSimulator",
                                                    ca_certs::kInstallDescription),
           add_row<&H::list_saved_requests>(registry, "corvane_savedRequests_list",
                                            saved_requests::kListDescription),
           add_row<&H::save_request>(registry, "corvane_savedRequests_save",
                                     saved_requests::kSaveDescription),
           add_row<&H::get_saved_request>(registry, "corvane_savedRequests_getRequest",
                                          saved_requests::kGetRequestDescription),
           add_row<&H::get_saved_response>(registry, "corvane_savedRequests_getResponse",
                                           saved_requests::kGetResponseDescription),
           add_row<&H::remove_saved_request>(registry, "corvane_savedRequests_remove",
                                             saved_requests::kRemoveDescription),
           add_row<&H::list_traffic_sessions>(registry, "corvane_trafficSessions_list",
                                              traffic_sessions::kListDescription),
           add_row<&H::create_traffic_session>(registry, "corvane_trafficSessions_create",
                                               traffic_sessions::kCreateDescription),
           add_row<&H::rename_traffic_session>(registry, "corvane_trafficSessions_rename",
                                               traffic_sessions::kRenameDescription),
           add_row<&H::delete_traffic_session>(registry, "corvane_trafficSessions_delete",
                                               traffic_sessions::kDeleteDescription),
           add_row<&H::start_traffic_session_recording>(registry, "corvane_trafficSessions_startRecording",
                                                        traffic_sessions::kStartRecordingDescription),
           add_row<&H::stop_traffic_session_recording>(registry, "corvane_trafficSessions_stopRecording",
                                                       traffic_sessions::kStopRecordingDescription),
           add_row<&H::list_traffic_session_requests>(registry, "corvane_trafficSessions_listRequests",
                                                      traffic_sessions::kListRequestsDescription),
           add_row<&H::get_traffic_session_request>(registry, "corvane_trafficSessions_getRequest",
                                                    traffic_sessions::kGetRequestDescription),
           add_row<&H::get_traffic_session_response>(registry, "corvane_trafficSessions_getResponse",
                                                     traffic_sessions::kGetResponseDescription),
           add_row<&H::export_traffic_session_har>(registry, "corvane_trafficSessions_exportHar",
                                                   traffic_sessions::kExportHarDescription),
       }) {
    if (!row) return std::unexpected(std::move(row.error()));
  }
  return registry;
}

}  // namespace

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

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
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
