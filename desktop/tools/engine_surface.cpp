// Build step: prints what the front end's generated client is made from, as one JSON document:
// every command of the dispatcher's table (name, kind, argument keys with their types and
// optionality, binary answers), the JSON Schemas of the records that commands read and answer and
// events carry, and the engine's error kinds with their texts. The front end's generator turns it
// into TypeScript, so nothing of it is written twice.
// Usage: corvane_engine_surface <output.json>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "certs/manager.h"
#include "certs/trust.h"
#include "commands/window.h"
#include "error/proxy_error.h"
#include "filter/types.h"
#include "health/types.h"
#include "ipc/command_table.h"
#include "mcp/command_status.h"
#include "mcp/server.h"
#include "models/block_rule.h"
#include "models/bundle.h"
#include "models/conditioning_rules.h"
#include "models/events.h"
#include "models/exchange.h"
#include "models/json_schema.h"
#include "models/map_local.h"
#include "models/repeat_request.h"
#include "models/request_summary.h"
#include "models/rule_analyses.h"
#include "models/rule_common.h"
#include "models/scenario_tools.h"
#include "models/sources.h"
#include "models/workspace.h"
#include "state/app_state.h"
#include "state/mcp.h"
#include "state/scenarios/scenarios.h"
#include "state/sessions/sessions.h"
#include "state/traffic/client_catalog.h"
#include "state/traffic/request_markers.h"
#include "state/traffic/saved_filters.h"
#include "state/workspaces/workspace_rules.h"

namespace {

using corvane::models::json_form::SchemaBuilder;
using corvane::models::json_form::SchemaMode;
using nlohmann::json;
namespace models = corvane::models;
namespace state = corvane::state;

std::string_view arg_type_name(corvane::ipc::ArgType t) {
  using T = corvane::ipc::ArgType;
  switch (t) {
    case T::String:
      return "string";
    case T::Boolean:
      return "boolean";
    case T::Number:
      return "number";
    case T::Integer:
      return "integer";
    case T::UnsignedInteger:
      return "unsignedInteger";
    case T::Port:
      return "port";
    case T::StringArray:
      return "stringArray";
    case T::Array:
      return "array";
    case T::ObjectOfTags:
      return "objectOfTags";
    case T::AnyJson:
      return "anyJson";
    case T::JsonToolsOptions:
      return "jsonToolsOptions";
    case T::Record:
      return "record";
    case T::RecordArray:
      return "recordArray";
  }
  return "unknown";
}

json commands() {
  json out = json::array();
  for (const auto& row : corvane::ipc::kCommands) {
    json params = json::array();
    for (std::size_t i = 0; i < row.param_count; ++i) {
      const auto& p = row.params[i];
      json param = {{"key", p.key}, {"type", arg_type_name(p.type)}, {"optional", p.optional}};
      if (!p.record.empty()) param["record"] = p.record;
      params.push_back(std::move(param));
    }
    out.push_back({{"name", row.name},
                   {"kind", row.kind == corvane::ipc::Kind::Sync ? "sync" : "async"},
                   {"params", std::move(params)},
                   {"binary", row.binary_answer}});
  }
  return out;
}

// The records a page sends: the record arguments of the table.
json input_records() {
  SchemaBuilder b(SchemaMode::Input);
  b.schema_of<corvane::filter::types::QueryRuleGroup>();
  b.schema_of<models::RequestOrigin>();
  b.schema_of<models::RepeatRequest>();
  b.schema_of<state::sessions::CreateSessionInput>();
  b.schema_of<state::sessions::RecordSessionInput>();
  b.schema_of<state::sessions::HarExportInput>();
  b.schema_of<models::SslHost>();
  b.schema_of<models::MapLocalRule>();
  b.schema_of<models::BreakpointRule>();
  b.schema_of<models::BlockRule>();
  b.schema_of<models::ThrottleRule>();
  b.schema_of<models::ScriptRule>();
  b.schema_of<models::BreakpointAction>();
  b.schema_of<models::RuleKind>();
  b.schema_of<models::RuleAssignmentTarget>();
  b.schema_of<state::MapLocalRuleImport>();
  b.schema_of<models::ScenarioMetadata>();
  b.schema_of<models::ScenarioPassthrough>();
  b.schema_of<models::ScenarioBundle>();
  b.schema_of<models::ScenarioImportOptions>();
  b.schema_of<corvane::health::HealthSetting>();
  b.schema_of<corvane::commands::window::ToolWindowOptions>();
  json out = b.definitions();
  // Read by hand-written readers, not by a field list, so no schema is printed: any JSON value.
  out["NetworkConfig"] = true;
  out["DiffPoolAction"] = true;
  return out;
}

// The records a page receives: command answers and event payloads.
json output_records() {
  SchemaBuilder b(SchemaMode::Output);
  b.schema_of<models::ProxyStatus>();
  b.schema_of<models::RequestSummary>();
  b.schema_of<models::RequestDetails>();
  b.schema_of<models::RequestDetailsPreview>();
  b.schema_of<models::ResponseEvent>();
  b.schema_of<models::BodyText>();
  b.schema_of<models::BodyBytes>();
  b.schema_of<models::WebSocketFrame>();
  b.schema_of<models::WebSocketFrameEvent>();
  b.schema_of<models::TunnelClosedPayload>();
  b.schema_of<models::BreakpointHit>();
  b.schema_of<models::ScriptLogBatch>();
  b.schema_of<models::Source>();
  b.schema_of<models::RemoteDevice>();
  b.schema_of<models::SslHost>();
  b.schema_of<models::SavedRequestSummary>();
  b.schema_of<models::Workspace>();
  b.schema_of<models::Scenario>();
  b.schema_of<models::ScenarioRegistryPayload>();
  b.schema_of<models::ScenarioBundle>();
  b.schema_of<models::ScenarioImportPreview>();
  b.schema_of<models::MapLocalRule>();
  b.schema_of<models::BreakpointRule>();
  b.schema_of<models::BlockRule>();
  b.schema_of<models::ThrottleRule>();
  b.schema_of<models::ScriptRule>();
  b.schema_of<models::BlockTunnelGap>();
  b.schema_of<models::ToolsEnabledConfig>();
  b.schema_of<corvane::filter::types::FilterResult>();
  b.schema_of<state::ClientCatalogEntry>();
  b.schema_of<state::ClientCatalogUpdate>();
  b.schema_of<state::SavedFilter>();
  b.schema_of<state::RequestMarkersSnapshot>();
  b.schema_of<state::WorkspaceRulesPayload>();
  b.schema_of<state::WorkspaceRulesUpdated>();
  b.schema_of<state::sessions::SessionSummary>();
  b.schema_of<state::sessions::SessionRequestSummary>();
  b.schema_of<state::sessions::SessionEntriesEvent>();
  b.schema_of<state::sessions::RecordingStoppedEvent>();
  b.schema_of<corvane::health::HealthSnapshot>();
  b.schema_of<corvane::health::HealthEvent>();
  b.schema_of<corvane::certs::CaCertificateInfo>();
  b.schema_of<corvane::certs::BrowserTrustStatus>();
  b.schema_of<corvane::certs::CaInstallReport>();
  b.schema_of<state::WorkspacesPayload>();
  b.schema_of<state::McpClientConnection>();
  b.schema_of<state::scenarios::ScenariosUpdated>();
  b.schema_of<state::scenarios::ScenarioSwitched>();
  b.schema_of<state::scenarios::ScenarioActivationSummary>();
  b.schema_of<state::scenarios::ScenarioActivationReport>();
  b.schema_of<corvane::mcp::McpEndpointInfo>();
  b.schema_of<corvane::mcp::McpCommandInfo>();
  return b.definitions();
}

json error_kinds() {
  using corvane::error::ProxyError;
  json out = json::array();
  for (const ProxyError& e :
       {ProxyError::already_running(), ProxyError::not_running(), ProxyError::invalid_port({}),
        ProxyError::bind_failed({}), ProxyError::system_proxy_failed({}), ProxyError::certificate_error({}),
        ProxyError::io_error({}), ProxyError::serialization_error({}), ProxyError::invalid_input({}),
        ProxyError::timeout({}), ProxyError::internal({})})
    out.push_back({{"type", e.type_name()}, {"prefix", e.user_text()}, {"carriesText", e.carries_text()}});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane_engine_surface <output.json>\n");
    return 2;
  }
  const json surface = {{"commands", commands()},
                        {"inputs", input_records()},
                        {"outputs", output_records()},
                        {"proxyErrors", error_kinds()}};
  const std::string text = surface.dump(1) + "\n";
  // Rewritten only when changed, so the build regenerates nothing after it when nothing changed.
  std::ifstream old(argv[1], std::ios::binary);
  const std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous == text) return 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  return out.good() ? 0 : 1;
}
