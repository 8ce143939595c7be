#pragma once
// The fixed table of every IPC command the front end may call: its exact name, whether it runs on
// the main thread (sync) or as a task on the shared runtime (async), the JSON keys it decodes in
// order with their types, and the shared values it is handed. The table is constant data; a lookup
// is one binary search over an index sorted at compile time, so it costs no allocation.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::ipc {

enum class Kind : uint8_t { Sync, Async };

// The JSON type of one decoded argument.
enum class ArgType : uint8_t {
  String,
  Boolean,
  Number,           // any JSON number
  Integer,          // a JSON integer
  UnsignedInteger,  // a JSON integer, not negative
  Port,             // an integer from 0 to 65535
  StringArray,
  Array,         // a JSON array, its elements read by the body
  ObjectOfTags,  // tag name -> text
  AnyJson,       // taken unchanged, null included
  JsonToolsOptions,
  Record,       // a record named by `record`
  RecordArray,  // an array of the record named by `record`
};

// The shared values a command is handed besides its arguments.
enum class Inject : uint8_t {
  None = 0,
  A = 1,   // the shared AppState
  D = 2,   // the DesktopState
  Q = 4,   // the DeepLinkQueue
  H = 8,   // the application handle (the shell)
  W = 16,  // the calling window
};
constexpr Inject operator|(Inject a, Inject b) {
  return static_cast<Inject>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool has(Inject set, Inject one) {
  return (static_cast<uint8_t>(set) & static_cast<uint8_t>(one)) != 0;
}

struct Param {
  std::string_view key;
  ArgType type = ArgType::String;
  bool optional = false;
  std::string_view record = {};
};

inline constexpr std::size_t kMaxParams = 6;

struct CommandRow {
  std::string_view name;
  Kind kind = Kind::Sync;
  Inject inject = Inject::None;
  std::array<Param, kMaxParams> params{};
  std::size_t param_count = 0;
  // The success answer is the body's bytes as they are, not their JSON form.
  bool binary_answer = false;
};

namespace rows {

constexpr Param req(std::string_view key, ArgType type, std::string_view record = {}) {
  return {key, type, false, record};
}
constexpr Param opt(std::string_view key, ArgType type, std::string_view record = {}) {
  return {key, type, true, record};
}
template <class... P>
constexpr CommandRow row(std::string_view name, Kind kind, Inject inject, P... params) {
  static_assert(sizeof...(P) <= kMaxParams);
  return {name, kind, inject, {params...}, sizeof...(P)};
}
template <class... P>
constexpr CommandRow sync_row(std::string_view name, Inject inject, P... params) {
  return row(name, Kind::Sync, inject, params...);
}
template <class... P>
constexpr CommandRow async_row(std::string_view name, Inject inject, P... params) {
  return row(name, Kind::Async, inject, params...);
}

constexpr CommandRow binary(CommandRow r) {
  r.binary_answer = true;
  return r;
}

using T = ArgType;
using I = Inject;

// Grouped by area, each command's keys in decoding order.
inline constexpr std::array kCommands = {
    // Proxy, network, clients
    async_row("start_proxy", I::A, req("port", T::Port), opt("configureSystemProxy", T::Boolean)),
    async_row("stop_proxy", I::A),
    sync_row("get_proxy_status", I::A),
    sync_row("set_proxy_port", I::A, req("port", T::Port)),
    sync_row("get_allow_lan", I::A),
    sync_row("set_allow_lan", I::A, req("allow", T::Boolean)),
    async_row("configure_system_proxy", I::A, req("host", T::String), req("port", T::Port)),
    async_row("reset_system_proxy", I::A),
    async_row("open_proxy_terminal", I::None, req("port", T::Port)),
    sync_row("get_local_ip", I::None),
    sync_row("get_network_config", I::A),
    sync_row("set_network_config", I::A, req("config", T::Record, "NetworkConfig")),
    sync_row("get_sources", I::A),
    sync_row("get_client_catalog", I::A),
    sync_row("get_remote_devices", I::A),
    sync_row("clear_remote_devices", I::A),
    sync_row("get_tls_passthrough_hosts", I::A),
    sync_row("set_tls_passthrough_hosts", I::A, req("hosts", T::StringArray)),
    // Live traffic, diff, repeat, markers
    sync_row("get_requests", I::A),
    async_row("filter_requests", I::A, req("query", T::Record, "QueryRuleGroup")),
    async_row("count_filter_matches", I::A, req("queries", T::RecordArray, "QueryRuleGroup")),
    // A body spooled to disk is read back: on the blocking pool, never on the main thread.
    async_row("get_request_details", I::A, req("id", T::String)),
    sync_row("get_request_details_preview", I::A, req("id", T::String),
             opt("bodySizeLimit", T::UnsignedInteger)),
    async_row("get_details_body_text", I::A, req("id", T::String), req("bodyKind", T::String),
              opt("origin", T::Record, "RequestOrigin")),
    async_row("get_details_body_bytes", I::A, req("id", T::String), req("bodyKind", T::String),
              opt("origin", T::Record, "RequestOrigin")),
    async_row("search_body_content", I::A, req("searchTerm", T::String), req("searchRequest", T::Boolean),
              req("searchResponse", T::Boolean)),
    async_row("save_response_body", I::A | I::H, req("requestId", T::String)),
    sync_row("clear_requests", I::A),
    sync_row("remove_requests", I::A, req("ids", T::StringArray)),
    sync_row("get_websocket_frames", I::A, req("id", T::String)),
    async_row("export_requests_har", I::A, req("requestIds", T::StringArray), req("path", T::String),
              opt("options", T::Record, "HarExportInput")),
    async_row("repeat_request", I::A, req("request", T::Record, "RepeatRequest")),
    sync_row("decode_repeat_body", I::None, req("body", T::Array), opt("encoding", T::String)),
    sync_row("encode_repeat_body", I::None, req("body", T::Array), req("encoding", T::String)),
    async_row("add_to_diff", I::A, req("id", T::String), req("origin", T::Record, "RequestOrigin")),
    sync_row("update_diff_pool", I::A, req("action", T::Record, "DiffPoolAction")),
    sync_row("get_diff_pool", I::A),
    async_row("get_diff_entry_details", I::A, req("id", T::String), req("bodySizeLimit", T::UnsignedInteger)),
    sync_row("get_request_markers", I::A),
    sync_row("add_request_marker", I::A),
    sync_row("remove_request_marker", I::A, req("id", T::String)),
    // Capture sessions
    async_row("get_sessions", I::A),
    async_row("create_session", I::A, req("input", T::Record, "CreateSessionInput")),
    async_row("rename_session", I::A, req("id", T::String), req("name", T::String)),
    async_row("delete_session", I::A, req("id", T::String)),
    async_row("get_session_requests", I::A, req("sessionId", T::String)),
    async_row("get_session_request_details", I::A, req("id", T::String)),
    async_row("get_session_request_details_preview", I::A, req("id", T::String),
              opt("bodySizeLimit", T::UnsignedInteger)),
    async_row("start_session_recording", I::A, req("id", T::String),
              req("input", T::Record, "RecordSessionInput")),
    async_row("stop_session_recording", I::A, req("id", T::String)),
    async_row("export_session_har", I::A, req("id", T::String), req("path", T::String),
              opt("options", T::Record, "HarExportInput")),
    // Saved requests and saved filters
    async_row("get_saved_requests", I::A),
    async_row("save_saved_request", I::A, req("id", T::String)),
    async_row("remove_saved_request", I::A, req("id", T::String)),
    async_row("get_saved_request_details", I::A, req("id", T::String)),
    async_row("get_saved_request_details_preview", I::A, req("id", T::String),
              opt("bodySizeLimit", T::UnsignedInteger)),
    sync_row("get_saved_filters", I::A),
    sync_row("create_saved_filter", I::A, req("name", T::String), req("query", T::Record, "QueryRuleGroup")),
    sync_row("update_saved_filter", I::A, req("id", T::String), req("name", T::String),
             req("query", T::Record, "QueryRuleGroup")),
    sync_row("clone_saved_filter", I::A, req("id", T::String), req("name", T::String)),
    sync_row("remove_saved_filter", I::A, req("id", T::String)),
    // Certificates, certificate server, SSL hosts
    sync_row("get_ca_cert_path", I::A),
    async_row("get_ca_certificate_info", I::A),
    async_row("get_ca_trust_status", I::A),
    async_row("get_browser_trust_status", I::A),
    async_row("install_ca_certificate", I::A),
    async_row("remove_ca_certificate", I::A),
    async_row("import_ca_certificate", I::A, req("certificatePath", T::String), opt("keyPath", T::String)),
    async_row("remove_imported_ca_certificate", I::A),
    async_row("regenerate_ca_certificate", I::A),
    async_row("install_ca_to_ios_simulator", I::A),
    async_row("start_cert_server", I::A, opt("port", T::Port)),
    async_row("stop_cert_server", I::A),
    sync_row("get_cert_server_url", I::A),
    sync_row("get_pac_url", I::A),
    sync_row("generate_cert_qr_code", I::A),
    sync_row("get_ssl_hosts", I::A),
    sync_row("add_ssl_host", I::A, req("host", T::Record, "SslHost")),
    sync_row("update_ssl_host", I::A, req("host", T::Record, "SslHost")),
    sync_row("remove_ssl_host", I::A, req("id", T::String)),
    sync_row("is_ssl_enabled_for_host", I::A, req("host", T::String)),
    // Rules (tools) of the active workspace
    sync_row("get_tools_enabled", I::A),
    sync_row("set_map_local_enabled", I::A, req("enabled", T::Boolean)),
    sync_row("set_breakpoints_enabled", I::A, req("enabled", T::Boolean)),
    sync_row("set_block_list_enabled", I::A, req("enabled", T::Boolean)),
    sync_row("set_network_conditioning_enabled", I::A, req("enabled", T::Boolean)),
    sync_row("set_scripting_enabled", I::A, req("enabled", T::Boolean)),
    sync_row("get_map_local_rules", I::A),
    sync_row("add_map_local_rule", I::A, req("rule", T::Record, "MapLocalRule"),
             opt("assignmentTarget", T::Record, "RuleAssignmentTarget")),
    sync_row("update_map_local_rule", I::A, req("rule", T::Record, "MapLocalRule")),
    sync_row("remove_map_local_rule", I::A, req("id", T::String)),
    async_row("duplicate_map_local_rule", I::A, req("id", T::String)),
    async_row("read_map_local_file", I::None, req("path", T::String)),
    binary(async_row("read_map_local_file_bytes", I::None, req("path", T::String))),
    async_row("write_map_local_file", I::None, req("path", T::String), req("content", T::String)),
    sync_row("get_breakpoints", I::A),
    sync_row("add_breakpoint", I::A, req("rule", T::Record, "BreakpointRule"),
             opt("assignmentTarget", T::Record, "RuleAssignmentTarget")),
    sync_row("update_breakpoint", I::A, req("rule", T::Record, "BreakpointRule")),
    sync_row("remove_breakpoint", I::A, req("id", T::String)),
    sync_row("continue_breakpoint", I::A, req("action", T::Record, "BreakpointAction")),
    sync_row("cancel_breakpoint", I::A, req("hitId", T::String)),
    sync_row("get_block_rules", I::A),
    sync_row("add_block_rule", I::A, req("rule", T::Record, "BlockRule"),
             opt("assignmentTarget", T::Record, "RuleAssignmentTarget")),
    sync_row("update_block_rule", I::A, req("rule", T::Record, "BlockRule")),
    sync_row("remove_block_rule", I::A, req("id", T::String)),
    sync_row("check_block_rule_tunnel_gap", I::A, req("urlPattern", T::String), opt("method", T::String)),
    sync_row("get_throttle_rules", I::A),
    sync_row("add_throttle_rule", I::A, req("rule", T::Record, "ThrottleRule"),
             opt("assignmentTarget", T::Record, "RuleAssignmentTarget")),
    sync_row("update_throttle_rule", I::A, req("rule", T::Record, "ThrottleRule")),
    sync_row("remove_throttle_rule", I::A, req("id", T::String)),
    sync_row("get_script_rules", I::A),
    sync_row("add_script_rule", I::A, req("rule", T::Record, "ScriptRule"),
             opt("assignmentTarget", T::Record, "RuleAssignmentTarget")),
    sync_row("update_script_rule", I::A, req("rule", T::Record, "ScriptRule")),
    sync_row("remove_script_rule", I::A, req("id", T::String)),
    sync_row("validate_rule_url_pattern", I::None, req("urlPattern", T::String)),
    sync_row("set_rule_priority", I::A, req("workspaceId", T::String), req("kind", T::Record, "RuleKind"),
             req("ruleId", T::String), opt("priority", T::Integer)),
    sync_row("set_rule_annotations", I::A, req("workspaceId", T::String), req("kind", T::Record, "RuleKind"),
             req("ruleId", T::String), opt("externalKey", T::String), opt("tags", T::ObjectOfTags)),
    sync_row("set_rule_assignment", I::A, req("workspaceId", T::String), req("kind", T::Record, "RuleKind"),
             req("ruleId", T::String), req("target", T::Record, "RuleAssignmentTarget"),
             req("assigned", T::Boolean)),
    // Workspaces and rule library
    sync_row("get_workspaces", I::A),
    sync_row("create_workspace", I::A, req("name", T::String)),
    sync_row("rename_workspace", I::A, req("id", T::String), req("name", T::String)),
    sync_row("delete_workspace", I::A, req("id", T::String)),
    sync_row("set_active_workspace", I::A, req("id", T::String)),
    sync_row("get_workspace_rules", I::A, req("workspaceId", T::String)),
    sync_row("set_workspace_rule", I::A, req("workspaceId", T::String), req("kind", T::Record, "RuleKind"),
             req("rule", T::AnyJson), opt("assignmentTarget", T::Record, "RuleAssignmentTarget")),
    sync_row("remove_workspace_rule", I::A, req("workspaceId", T::String), req("kind", T::Record, "RuleKind"),
             req("ruleId", T::String)),
    async_row("duplicate_workspace_map_local_rule", I::A, req("workspaceId", T::String),
              req("ruleId", T::String), opt("assignmentTarget", T::Record, "RuleAssignmentTarget")),
    async_row("copy_rule_to_workspace", I::A, req("kind", T::Record, "RuleKind"), req("ruleId", T::String),
              req("sourceWorkspaceId", T::String), req("targetWorkspaceId", T::String),
              opt("assignmentTarget", T::Record, "RuleAssignmentTarget")),
    async_row("import_workspace_map_local_rule", I::A, req("workspaceId", T::String),
              req("rule", T::Record, "MapLocalRuleImport"), req("fileContent", T::String),
              opt("fileContentBase64", T::String), opt("fileExtension", T::String),
              opt("assignmentTarget", T::Record, "RuleAssignmentTarget")),
    sync_row("set_workspace_tool_enabled", I::A, req("workspaceId", T::String),
             req("kind", T::Record, "RuleKind"), req("enabled", T::Boolean)),
    async_row("export_workspace_bundle", I::A, req("workspaceId", T::String), req("path", T::String)),
    async_row("import_workspace_bundle", I::A, req("path", T::String), opt("name", T::String)),
    async_row("preview_workspace_import", I::A, req("path", T::String)),
    // Scenarios
    sync_row("get_scenarios", I::A, req("workspaceId", T::String)),
    sync_row("create_scenario", I::A, req("workspaceId", T::String),
             req("metadata", T::Record, "ScenarioMetadata")),
    sync_row("update_scenario", I::A, req("workspaceId", T::String), req("scenarioId", T::String),
             req("metadata", T::Record, "ScenarioMetadata")),
    sync_row("delete_scenario", I::A, req("workspaceId", T::String), req("scenarioId", T::String)),
    sync_row("duplicate_scenario", I::A, req("workspaceId", T::String), req("scenarioId", T::String),
             req("name", T::String)),
    sync_row("activate_scenario", I::A, req("workspaceId", T::String), req("scenarioId", T::String)),
    sync_row("preview_scenario_activation", I::A, req("workspaceId", T::String),
             req("scenarioId", T::String)),
    sync_row("set_scenario_tags", I::A, req("workspaceId", T::String), req("scenarioId", T::String),
             req("tags", T::ObjectOfTags)),
    sync_row("set_scenario_tool_enabled", I::A, req("workspaceId", T::String), req("scenarioId", T::String),
             req("kind", T::Record, "RuleKind"), req("enabled", T::Boolean)),
    sync_row("set_scenario_passthrough", I::A, req("workspaceId", T::String), req("scenarioId", T::String),
             opt("passthrough", T::Record, "ScenarioPassthrough")),
    sync_row("set_scenario_ssl_prerequisites", I::A, req("workspaceId", T::String),
             req("scenarioId", T::String), req("hosts", T::StringArray)),
    async_row("make_scenario_rule_independent", I::A, req("workspaceId", T::String),
              req("scenarioId", T::String), req("kind", T::Record, "RuleKind"), req("ruleId", T::String)),
    async_row("export_scenario_bundle", I::A, req("workspaceId", T::String), req("scenarioId", T::String)),
    async_row("import_scenario_bundle", I::A, req("workspaceId", T::String),
              req("bundle", T::Record, "ScenarioBundle"), opt("options", T::Record, "ScenarioImportOptions")),
    sync_row("preview_scenario_import", I::A, req("workspaceId", T::String),
             req("bundle", T::Record, "ScenarioBundle"), opt("options", T::Record, "ScenarioImportOptions")),
    // MCP server
    async_row("start_mcp_server", I::A),
    sync_row("stop_mcp_server", I::A),
    sync_row("force_stop_mcp_server", I::A),
    sync_row("get_mcp_endpoint_info", I::A),
    sync_row("get_mcp_privacy_settings", I::A),
    sync_row("set_mcp_hide_sensitive_data", I::A, req("hideSensitiveData", T::Boolean)),
    sync_row("get_mcp_command_status", I::None),
    async_row("install_mcp_command", I::None),
    // App, windows, settings, health
    async_row("open_tool_window", I::H | I::D, req("options", T::Record, "ToolWindowOptions")),
    async_row("show_tool_window", I::H, req("label", T::String)),
    async_row("focus_tool_window", I::H, req("label", T::String)),
    async_row("close_tool_window", I::H, req("label", T::String)),
    async_row("set_window_backdrop_color", I::W, req("color", T::String)),
    async_row("center_window_traffic_lights", I::W, req("titleBarHeight", T::Number)),
    sync_row("get_appearance_settings", I::D),
    sync_row("set_app_language", I::D, req("language", T::String)),
    sync_row("set_app_theme_mode", I::D, req("mode", T::String)),
    sync_row("set_tray_icon_visible", I::D, req("visible", T::Boolean)),
    sync_row("get_marker_shortcut", I::D),
    sync_row("set_marker_shortcut", I::D, req("enabled", T::Boolean), req("accelerator", T::String)),
    async_row("get_notification_permission", I::None),
    async_row("request_notification_permission", I::None),
    async_row("send_health_test_notification", I::A | I::H),
    sync_row("get_health_snapshot", I::A),
    async_row("set_health_settings", I::A, req("key", T::Record, "HealthSetting"), req("value", T::Boolean)),
    sync_row("reset_all_settings", I::A | I::D),
    sync_row("take_pending_deep_links", I::Q),
    async_row("get_feature_flags", I::A),
    async_row("check_feature_flag", I::A, req("key", T::String)),
    async_row("get_analytics_identity", I::A),
    // Updater
    async_row("check_for_update", I::A | I::D | I::H),
    sync_row("start_update", I::D),
    sync_row("cancel_update", I::D),
    sync_row("retry_update_now", I::D),
    sync_row("get_update_state", I::D),
    async_row("restart_to_update", I::D | I::H),
    // JSON tools
    async_row("json_tools_format", I::None, req("input", T::String), req("options", T::JsonToolsOptions)),
    async_row("json_tools_jq", I::None, req("input", T::String), req("filter", T::String),
              req("options", T::JsonToolsOptions)),
    async_row("json_tools_jsonpath", I::None, req("input", T::String), req("expression", T::String),
              req("options", T::JsonToolsOptions)),
    async_row("json_tools_schema", I::None, req("input", T::String), req("options", T::JsonToolsOptions)),
    async_row("json_tools_tree", I::None, req("input", T::String)),
    // Debug-build hooks (e2e)
    async_row("e2e_allow_file_path", I::None),
    sync_row("e2e_expire_breakpoint", I::None),
    sync_row("e2e_get_blocked_request_rule", I::None),
    async_row("e2e_graceful_quit", I::None),
    sync_row("e2e_switch_scenario_from_native_menu", I::H, req("scenarioId", T::String)),
};

}  // namespace rows

inline constexpr auto& kCommands = rows::kCommands;
inline constexpr std::size_t kCommandCount = kCommands.size();

namespace detail {

constexpr std::array<uint8_t, kCommandCount> sorted_index() {
  std::array<uint8_t, kCommandCount> index{};
  for (std::size_t i = 0; i < kCommandCount; ++i) index[i] = static_cast<uint8_t>(i);
  std::sort(index.begin(), index.end(),
            [](uint8_t a, uint8_t b) { return kCommands[a].name < kCommands[b].name; });
  return index;
}

inline constexpr auto kSortedIndex = sorted_index();

constexpr bool names_unique() {
  for (std::size_t i = 1; i < kCommandCount; ++i)
    if (kCommands[kSortedIndex[i - 1]].name == kCommands[kSortedIndex[i]].name) return false;
  return true;
}

constexpr std::size_t count_kind(Kind kind) {
  std::size_t n = 0;
  for (const auto& row : kCommands) n += row.kind == kind ? 1 : 0;
  return n;
}

}  // namespace detail

static_assert(kCommandCount == 194);
static_assert(detail::count_kind(Kind::Sync) == 115 && detail::count_kind(Kind::Async) == 79);
static_assert(detail::names_unique());

// The row index of the command named exactly `name` (byte for byte, case counts), or none.
constexpr std::optional<std::size_t> find_command(std::string_view name) {
  std::size_t lo = 0;
  std::size_t hi = kCommandCount;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto& candidate = kCommands[detail::kSortedIndex[mid]].name;
    if (candidate == name) return detail::kSortedIndex[mid];
    if (candidate < name)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

}  // namespace corvane::ipc
