// Build step: prints what the front end's generated client is made from, as one JSON document:
// every command of the dispatcher's table (name, kind, argument keys with their types and
// optionality, binary answers), the JSON Schemas of the records that commands read and answer and
// events carry, and the engine's error kinds with their texts. The front end's generator turns it
// into TypeScript, so nothing of it is written twice.
// Usage: corvane_engine_surface <output.json>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "certs/manager.h"
#include "certs/simulator.h"
#include "certs/trust.h"
#include "commands/feature_flags.h"
#include "commands/repeat.h"
#include "commands/sessions_har.h"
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
#include "network/config_json.h"
#include "state/mcp/mcp.h"
#include "state/scenarios/scenarios.h"
#include "state/sessions/sessions.h"
#include "state/traffic/client_catalog.h"
#include "state/traffic/diff_pool.h"
#include "state/traffic/request_markers.h"
#include "state/traffic/saved_filters.h"
#include "state/workspaces/app_state_workspaces.h"
#include "state/workspaces/workspace_rules.h"

namespace {

using corvane::models::json_form::SchemaBuilder;
using corvane::models::json_form::SchemaMode;
using nlohmann::json;
namespace models = corvane::models;
namespace state = corvane::state;

// The returned words are what the generator reads in each parameter's "type", so changing one
// changes the output even though the enum stays the same.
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
  // Reached only by a value that has no case above. A new ArgType added without a case is printed
  // as "unknown" and does not stop this step.
  return "unknown";
}

// Rows are printed in table order, and so are their parameters, so moving a row changes the output
// text. A record parameter carries just the record's name here; its schema is printed under
// "inputs".
json commands() {
  json out = json::array();
  for (const auto& row : corvane::ipc::kCommands) {
    json params = json::array();
    for (std::size_t i = 0; i < row.param_count; ++i) {
      const auto& p = row.params[i];
      json param = {{"key", p.key}, {"type", arg_type_name(p.type)}, {"optional", p.optional}};
      // The key is absent, not empty, for a parameter that names no record: a plain required
      // string prints only key, type "string" and optional false.
      if (!p.record.empty()) param["record"] = p.record;
      params.push_back(std::move(param));
    }
    // Each inner pair starts with a string, so the JSON library reads the braces as one object and
    // appends it to the array as a single element.
    out.push_back({{"name", row.name},
                   {"kind", row.kind == corvane::ipc::Kind::Sync ? "sync" : "async"},
                   {"params", std::move(params)},
                   {"binary", row.binary_answer}});
  }
  return out;
}

// Schemas of the records whose writers are not field lists, spelled as those writers spell them
// (their sources are named at each). The end-to-end suite checks every answer and event it sees
// against the schemas printed here, so a writer and its schema that part fail there.
json object(json properties, std::vector<std::string> optional = {}) {
  // Every property is required unless named in `optional`: properties a and b with optional {"b"}
  // give required ["a"]. A name in `optional` that matches no property is ignored without notice.
  // The names are gathered before `properties` is moved into the result below.
  json required = json::array();
  for (const auto& [key, _] : properties.items())
    if (std::find(optional.begin(), optional.end(), key) == optional.end()) required.push_back(key);
  // With additionalProperties false an undeclared key fails validation, so a writer that gains a
  // key needs it added to its schema as well.
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}
json text() {
  return {{"type", "string"}};
}
// Whole and not negative, with no upper bound stated.
json count() {
  return {{"type", "integer"}, {"minimum", 0}};
}
json boolean() {
  return {{"type", "boolean"}};
}
// Builds the pointer from the name alone and does not check that such a record exists. The printed
// document keeps its records under "inputs" and "outputs", so a reference resolves once the reader
// places them under "definitions".
json ref(std::string_view name) {
  return {{"$ref", "#/definitions/" + std::string(name)}};
}
// Allows null as the value but leaves the key required. A key that may be missing altogether goes
// into the `optional` list of object() instead.
json or_null(json schema) {
  return {{"anyOf", json::array({std::move(schema), {{"type", "null"}}})}};
}
json list(json items) {
  return {{"type", "array"}, {"items", std::move(items)}};
}
json one_of(std::vector<std::string_view> spellings) {
  return {{"type", "string"}, {"enum", spellings}};
}
// Goes through object(), so the tag is required like the other keys and unknown keys are refused.
// For example, tagged("status", "idle") accepts exactly {"status": "idle"}. A property already
// stored under the tag's key would be overwritten.
json tagged(std::string_view key, std::string_view tag, json properties = json::object()) {
  properties[std::string(key)] = {{"const", tag}};
  return object(std::move(properties));
}

// network/config_json.h: the front end's compact form, password included. The two TTLs are whole
// seconds; every key may be left out when read.
json network_config_schema(SchemaMode mode) {
  // The reference to ParentProxy needs that record in both printed sets, which is why the input
  // and the output list each name its type.
  json out = object({{"parentProxy", or_null(ref("ParentProxy"))},
                     {"noProxyHosts", list(text())},
                     {"useBuiltinResolver", boolean()},
                     {"dnsPositiveTtlMax", count()},
                     {"dnsNegativeTtl", count()},
                     {"acceptProxyProtocol", boolean()}});
  // object() has just made all six keys required. Emptying the list lets a page send any subset of
  // them, while a key outside the six is still refused.
  if (mode == SchemaMode::Input) out["required"] = json::array();
  return out;
}

// Returns the schemas keyed by record name, in their written form. Nothing ties them to the
// writers at compile time, so a change to a writer has to be repeated here by hand.
json hand_written_records() {
  json out = json::object();
  out["NetworkConfig"] = network_config_schema(SchemaMode::Output);
  // commands/appearance.cpp
  out["AppearanceSettings"] = object({{"trayIconVisible", boolean()},
                                      {"language", one_of({"en", "fr"})},
                                      {"themeMode", one_of({"light", "dark", "system"})}});
  // desktop/desktop_state.cpp (MarkerShortcutState::to_json), the answer and "marker-shortcut:updated"
  out["MarkerShortcutState"] = object({{"enabled", boolean()},
                                       {"accelerator", text()},
                                       {"defaultAccelerator", text()},
                                       {"registration", one_of({"disabled", "registered", "unavailable"})}});
  // desktop/deep_link.cpp (DeepLinkAction::to_json)
  out["DeepLinkAction"] = {
      {"oneOf",
       json::array({tagged("type", "openSettings", {{"section", or_null(text())}}),
                    tagged("type", "connectMcpClient", {{"client", text()}, {"scope", or_null(text())}})})}};
  // telemetry/feature_flags.cpp: each flag of the front end's list, on or a variant's name
  out["FeatureFlags"] = {{"type", "object"},
                         {"additionalProperties", {{"anyOf", json::array({boolean(), text()})}}}};
  // updater/update_state.cpp (to_json), the answers and "update:changed"
  out["ReleaseInfo"] = object(
      {{"version", text()}, {"date", or_null(text())}, {"notes", or_null(text())}, {"forced", boolean()}});
  // The constant under "status" differs in each alternative, so at most one can match, as oneOf
  // demands. {"status": "downloading", "downloaded": 5, "total": null} fits the downloading one
  // alone; without "total" it fits none, because a null total must still be written.
  out["UpdatePhase"] = {
      {"oneOf",
       json::array({tagged("status", "idle"), tagged("status", "available"),
                    tagged("status", "downloading", {{"downloaded", count()}, {"total", or_null(count())}}),
                    tagged("status", "retrying",
                           {{"downloaded", count()},
                            {"total", or_null(count())},
                            {"cause", one_of({"offline", "server"})}}),
                    tagged("status", "installing"), tagged("status", "ready", {{"installed", boolean()}}),
                    tagged("status", "failed",
                           {{"error", object({{"type", one_of({"download", "signature",
                                                               "authenticationCancelled", "install"})},
                                              {"message", text()}})}})})}};
  // "release" is always present and is null when there is no release to describe; "phase" is never
  // null.
  out["UpdateSnapshot"] = object(
      {{"revision", count()}, {"release", or_null(ref("ReleaseInfo"))}, {"phase", ref("UpdatePhase")}});
  // state/traffic/diff_pool.cpp (write_json), the answers and "diff:updated"
  out["DiffPoolEntry"] = object({{"id", text()}, {"version", count()}, {"summary", ref("RequestSummary")}});
  // Both side ids stay required and hold null when that side is unset, so a reader tests the value
  // and not the presence of the key.
  out["DiffPoolSnapshot"] = object({{"revision", count()},
                                    {"entries", list(ref("DiffPoolEntry"))},
                                    {"leftId", or_null(text())},
                                    {"rightId", or_null(text())}});
  // json_tools/results.cpp
  out["JsonStats"] = object({{"nodes", count()},
                             {"maxDepth", count()},
                             {"objects", count()},
                             {"arrays", count()},
                             {"strings", count()},
                             {"numbers", count()},
                             {"booleans", count()},
                             {"nulls", count()},
                             {"keys", count()}});
  out["JsonFormatResult"] = object({{"output", text()}, {"stats", ref("JsonStats")}});
  // "path" for JSONPath matches only.
  out["JsonQueryMatch"] = object({{"path", text()}, {"value", text()}}, {"path"});
  out["JsonQueryResult"] = object({{"matches", list(ref("JsonQueryMatch"))}, {"truncated", boolean()}});
  // The node refers to itself by name through "children", which lets a finite schema describe a
  // tree of any depth. Only "key" and "index" may be missing; a leaf still has to carry
  // "childCount" and "children".
  out["JsonTreeNode"] = object({{"path", text()},
                                {"key", text()},
                                {"index", count()},
                                {"kind", one_of({"object", "array", "string", "number", "boolean", "null"})},
                                {"preview", text()},
                                {"childCount", count()},
                                {"children", list(ref("JsonTreeNode"))}},
                               {"key", "index"});
  out["JsonTree"] = object({{"root", ref("JsonTreeNode")}, {"nodeCount", count()}, {"truncated", boolean()}});
  return out;
}

// The records a page sends: the record arguments of the table.
json input_records() {
  // One builder collects everything: the schema returned by each call is dropped, and the records
  // are taken together from definitions() at the end. A record that the command table newly names
  // has to be reachable from a type listed here, or its parameter points at a name with no schema.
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
  b.schema_of<state::DiffPoolActionForm>();
  b.schema_of<corvane::network::config::ParentProxy>();
  json out = b.definitions();
  // Added by hand because no type in the list above yields it, and in input mode so that its keys
  // may be left out.
  out["NetworkConfig"] = network_config_schema(SchemaMode::Input);
  return out;
}

// The keys a record's writer may leave out (an optional written only when present, a list only when
// not empty, a value only when not the default), by record name and, for a tagged record, by
// variant. The schema builder calls a key that is read as required required in the written form
// too; the page must not be told such a key is always there.
class OmittedKeys {
 public:
  // Works on types alone, at compile time: it peels off containers until it reaches a record, then
  // notes that record's omissible keys and goes on into its fields. A type that fits no branch,
  // such as a string or a number, adds nothing.
  template <class T>
  void visit() {
    namespace jf = corvane::models::json_form;
    // Wrappers come off one at a time, so an optional list of records takes two calls to arrive at
    // the record.
    if constexpr (jf::kIsOptional<T> || jf::kIsVector<T>) {
      visit<typename T::value_type>();
    } else if constexpr (jf::kIsPair<T>) {
      visit<typename T::first_type>();
      visit<typename T::second_type>();
    } else if constexpr (jf::kIsStringMap<T>) {
      // Only the values are followed, since the keys of such a map are strings and hold no
      // records.
      visit<typename T::mapped_type>();
    } else if constexpr (requires(SchemaBuilder & b) { T::json_schema(b); }) {
      // An untagged union of records (a rule or a group): each alternative is a record of its own.
      if constexpr (requires { typename std::variant_size<decltype(T::value)>::type; }) {
        using Variant = decltype(T::value);
        // The union itself gets no entry and is not marked as seen. A group that contains the
        // union again still ends the recursion, because the group's own name is already in `seen_`
        // by then.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          (visit<std::variant_alternative_t<I, Variant>>(), ...);
        }
        (std::make_index_sequence<std::variant_size_v<Variant>>{});
      }
    } else if constexpr (jf::Tagged<T>) {
      // The name is marked before the fields are walked; otherwise a record that contains itself
      // would recurse without end. Names are the identity here, so two types sharing a kName would
      // be treated as one and the second skipped.
      if (!seen_.insert(std::string(T::kName)).second) return;
      using Variant = decltype(T::value);
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (fields<std::variant_alternative_t<I, Variant>>(
             tagged_[std::string(T::kName)][std::string(std::variant_alternative_t<I, Variant>::kTag)]),
         ...);
      }
      (std::make_index_sequence<std::variant_size_v<Variant>>{});
      // Kept beside the variants because apply() sees only JSON and has to know which property
      // tells the alternatives apart.
      tag_keys_[std::string(T::kName)] = std::string(jf::tag_key<T>());
    } else if constexpr (jf::Record<T>) {
      if (!seen_.insert(std::string(T::kName)).second) return;
      // The reference into the map stays valid while the nested visits insert further records,
      // because a std::map does not move its elements. A container that relocates them would break
      // this.
      fields<T>(records_[std::string(T::kName)]);
    }
  }

  // Takes the keys out of the printed schemas' "required".
  void apply(json& definitions) const {
    // Only "required" is rewritten; the property stays declared, so the key becomes optional and
    // not forbidden. Required ["a", "b"] with keys {"b"} becomes ["a"].
    const auto drop = [](json& schema, const std::set<std::string>& keys) {
      if (!schema.contains("required")) return;
      json kept = json::array();
      for (const auto& key : schema["required"])
        if (!keys.contains(key.get<std::string>())) kept.push_back(key);
      schema["required"] = std::move(kept);
    };
    // A name that the builder did not define is skipped, so this never adds a definition.
    for (const auto& [name, keys] : records_)
      if (definitions.contains(name)) drop(definitions[name], keys);
    for (const auto& [name, variants] : tagged_) {
      if (!definitions.contains(name) || !definitions[name].contains("oneOf")) continue;
      // at() finds the name because visit() stores a tag key for every record it puts in
      // `tagged_`.
      const std::string& tag = tag_keys_.at(name);
      for (auto& variant : definitions[name]["oneOf"]) {
        // Alternatives are matched by the constant of their tag and not by position, so the
        // builder's order need not equal the variant's. Each alternative must hold the tag under
        // its own "properties".
        const auto found = variants.find(variant["properties"][tag].value("const", std::string()));
        if (found != variants.end()) drop(variant, found->second);
      }
    }
  }

 private:
  // Asks the record's own field list how each key is written, so the omissible keys come from the
  // same list the record declares. R has to be default constructible.
  template <class R>
  void fields(std::set<std::string>& omitted) {
    using corvane::models::json_form::Write;
    const R defaults{};
    R::json_fields(defaults, [&](const auto& f, const auto& value) {
      if (f.write == Write::WhenPresent || f.write == Write::WhenNotEmpty || f.write == Write::WhenNotDefault)
        omitted.insert(std::string(f.key));
      // Follows the field's type and not its value, so a list that is empty in the default record
      // still leads to its element type.
      visit<std::remove_cvref_t<decltype(value)>>();
    });
  }

  // Shared by plain and tagged records, which therefore have to differ in name.
  std::set<std::string> seen_;
  std::map<std::string, std::set<std::string>> records_;
  // Record name, then tag value, then the keys that this variant may omit.
  std::map<std::string, std::map<std::string, std::set<std::string>>> tagged_;
  std::map<std::string, std::string> tag_keys_;
};

// The same type list feeds both the builder and the key collector. A type given to only one of
// them would have keys printed as required that its writer can leave out.
template <class... T>
json output_definitions() {
  SchemaBuilder b(SchemaMode::Output);
  (b.schema_of<T>(), ...);
  json out = b.definitions();
  OmittedKeys omitted;
  (omitted.visit<T>(), ...);
  // Has to run after both walks are complete, as it edits the finished definitions in place.
  omitted.apply(out);
  return out;
}

// The records a page receives: command answers and event payloads.
json output_records() {
  // Answers and events built from described types belong in this list. ShadowedRule is named
  // explicitly so that the reference set by hand further down has a definition to point to.
  json out = output_definitions<
      models::ProxyStatus, models::RequestSummary, models::RequestDetails, models::RequestDetailsPreview,
      models::ResponseEvent, models::BodyText, models::BodyBytes, models::WebSocketFrame,
      models::WebSocketFrameEvent, models::TunnelClosedPayload, models::BreakpointHit, models::ScriptLogBatch,
      models::Source, models::RemoteDevice, models::SslHost, models::SavedRequestSummary, models::Workspace,
      models::Scenario, models::ScenarioRegistryPayload, models::ScenarioBundle,
      models::ScenarioImportPreview, models::MapLocalRule, models::BreakpointRule, models::BlockRule,
      models::ThrottleRule, models::ScriptRule, models::BlockTunnelGap, models::ToolsEnabledConfig,
      corvane::filter::types::FilterResult, state::ClientCatalogEntry, state::ClientCatalogUpdate,
      state::SavedFilter, state::RequestMarkersSnapshot, state::WorkspaceRulesPayload,
      state::WorkspaceRulesUpdated, state::sessions::SessionSummary, state::sessions::SessionRequestSummary,
      state::sessions::SessionEntriesEvent, state::sessions::RecordingStoppedEvent,
      corvane::health::HealthSnapshot, corvane::health::HealthEvent, corvane::certs::CaCertificateInfo,
      corvane::certs::BrowserTrustStatus, corvane::certs::CaInstallReport, state::WorkspacesPayload,
      state::McpClientConnection, state::scenarios::ScenariosUpdated, state::scenarios::ScenarioSwitched,
      state::scenarios::ScenarioActivationSummary, state::scenarios::ScenarioActivationReport,
      corvane::mcp::McpEndpointInfo, corvane::mcp::McpCommandInfo, corvane::network::config::ParentProxy,
      corvane::certs::simulator::SimulatorBatchInstall, corvane::certs::CaTrustStatus,
      corvane::commands::feature_flags::AnalyticsIdentity, corvane::commands::repeat::RepeatResponse,
      corvane::commands::sessions::HarExportResult, corvane::commands::window::OpenToolWindowResult,
      models::WorkspaceImportPreview, models::ScenarioToolStates, models::ShadowedRule,
      state::McpPrivacySettings>();
  json hand = hand_written_records();
  // A hand-written schema replaces one of the same name from the builder. This happens after the
  // omissible keys were dropped, so a hand-written record's optional keys are exactly those passed
  // to object().
  for (auto& [name, schema] : hand.items()) out[name] = std::move(schema);
  // state/scenarios/scenario_activation.cpp keeps each shadowed rule as its value tree.
  out["ScenarioActivationSummary"]["properties"]["shadowedRules"] = list(ref("ShadowedRule"));
  return out;
}

// Makes one error of each listed kind to read its name and text. Factories that take an argument
// get an empty one, so the printed prefix carries no detail of a particular failure.
json error_kinds() {
  using corvane::error::ProxyError;
  json out = json::array();
  // The list is kept by hand: a kind that is not named here does not reach the output.
  for (const ProxyError& e :
       {ProxyError::already_running(), ProxyError::not_running(), ProxyError::invalid_port({}),
        ProxyError::bind_failed({}), ProxyError::system_proxy_failed({}), ProxyError::certificate_error({}),
        ProxyError::io_error({}), ProxyError::serialization_error({}), ProxyError::invalid_input({}),
        ProxyError::timeout({}), ProxyError::internal({})})
    out.push_back({{"type", e.type_name()}, {"prefix", e.user_text()}, {"carriesText", e.carries_text()}});
  return out;
}

}  // namespace

// Exits with 0 when the file is written or already up to date, 1 when the stream reports a failure
// and 2 when the argument count is wrong.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane_engine_surface <output.json>\n");
    return 2;
  }
  const json surface = {{"commands", commands()},
                        {"inputs", input_records()},
                        {"outputs", output_records()},
                        {"proxyErrors", error_kinds()}};
  // The JSON library keeps object keys sorted, so the same input gives the same bytes on every
  // run. The comparison below depends on that.
  const std::string text = surface.dump(1) + "\n";
  // Rewritten only when changed, so the build regenerates nothing after it when nothing changed.
  std::ifstream old(argv[1], std::ios::binary);
  // A file that does not exist yet reads as an empty string. The new text ends in a newline at
  // least, so the two differ and the file gets created.
  const std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous == text) return 0;
  // Opening truncates the file, so this must come after the old content was read. Binary mode on
  // both sides keeps newlines untranslated, and the comparison is then byte for byte.
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  return out.good() ? 0 : 1;
}
