#pragma once
// A workspace's five rule files: the per-kind traits, the reader every rule-library operation uses
// for a workspace's file, and the library of one workspace with its tool states.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/json_form.h"
#include "models/map_local.h"
#include "models/per_rule_kind.h"
#include "models/rule_common.h"
#include "models/rule_kind.h"
#include "models/scenario_tools.h"

namespace corvane::rules {
class RuleEngine;
}

namespace corvane::state {

class AppState;

// An update keeps the stored rule's authored fields: they change only through the annotation and
// priority edits. Overwrites the incoming three with the stored three.
void carry_over_authored_fields(std::optional<int32_t>& priority, std::optional<std::string>& external_key,
                                std::map<std::string, std::string>& tags,
                                std::optional<int32_t> stored_priority,
                                std::optional<std::string> stored_external_key,
                                std::map<std::string, std::string> stored_tags);

inline constexpr uint64_t kMaxBlockHoldMs = models::kMaxBlockHoldMs;
inline constexpr uint64_t kMaxThrottleDelayMs = 300000;

// One workspace's rule library and tool states ("get_workspace_rules").
struct WorkspaceRulesPayload : models::RuleLists {
  models::WorkspaceToolsEnabled tools_enabled;

  static constexpr std::string_view kName = "WorkspaceRulesPayload";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"mapLocal"}, self.map_local);
    visit(Field{"breakpoints"}, self.breakpoints);
    visit(Field{"blockRules"}, self.block_list);
    visit(Field{"throttleRules"}, self.network_conditioning);
    visit(Field{"scriptRules"}, self.scripting);
    visit(Field{"toolsEnabled"}, self.tools_enabled);
  }
};

// "workspace-rules:updated"
struct WorkspaceRulesUpdated {
  std::string workspace_id;

  static constexpr std::string_view kName = "WorkspaceRulesUpdated";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"workspaceId"}, self.workspace_id);
  }
};

// "This Workspace would hold {n} rules, more than the {limit} a Workspace may hold": the rules it
// holds plus those added, when any are added and the sum passes the limit. Every door that adds rules
// to a workspace asks, so the count holds whichever way rules arrive.
std::expected<void, std::string> ensure_workspace_room(uint64_t held, uint64_t added);
uint64_t rule_count(const WorkspaceRulesPayload& rules);

// A kind as the workspace's files see it: its names (models::RuleKindTraits) and the check a rule
// passes before it is stored in a workspace's file, defined for the five records.
template <class Rule>
struct WorkspaceRule : models::RuleKindTraits<Rule> {
  static constexpr std::string_view FILE = models::RuleKindTraits<Rule>::kFile;
  static std::expected<void, std::string> validate(const Rule& rule, const AppState& state);
};

// Declared beside the template, before any caller: a call seen before them (as in a unity batch)
// instantiates the primary member, and a specialization after that is ill-formed (clang refuses it,
// g++ lets it pass).
template <>
std::expected<void, std::string> WorkspaceRule<models::MapLocalRule>::validate(
    const models::MapLocalRule& rule, const AppState& state);
template <>
std::expected<void, std::string> WorkspaceRule<models::BreakpointRule>::validate(
    const models::BreakpointRule& rule, const AppState& state);
template <>
std::expected<void, std::string> WorkspaceRule<models::BlockRule>::validate(const models::BlockRule& rule,
                                                                            const AppState& state);
template <>
std::expected<void, std::string> WorkspaceRule<models::ThrottleRule>::validate(
    const models::ThrottleRule& rule, const AppState& state);
template <>
std::expected<void, std::string> WorkspaceRule<models::ScriptRule>::validate(const models::ScriptRule& rule,
                                                                             const AppState& state);

using models::visit_rule_kind;

// "Throttle delay must not exceed 300000 ms (5 minutes)." for either delay above the bound.
std::expected<void, std::string> check_throttle_delays(const models::ThrottleRule& rule);

// The edit of one rule's annotations. Absent fields are left alone; an external key present
// without a value clears the key; tags replace the whole map.
struct RuleAnnotationEdit {
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<std::optional<std::string>> external_key;

  // Whether the rule changed; updatedAt is the caller's.
  bool apply(models::RuleCommon& rule) const;
};

// Normalises the rule's externalKey, then its tags; on a refusal the rule is left as it was.
std::expected<void, std::string> normalize_rule_annotations(models::RuleCommon& rule);
template <class Rule>
std::expected<void, std::string> normalize_rule_annotations(Rule& rule) {
  return normalize_rule_annotations(rule.common);
}

// The authored fields of a Map Local rule that an import reads from its "rule" argument; the
// import supplies id, localPath and the times.
struct MapLocalRuleImport {
  std::string name;
  std::string url_pattern;
  models::MapLocalSourceType source_type = models::MapLocalSourceType::LocalFile;
  std::optional<std::string> remote_url;
  std::optional<std::string> body;
  std::optional<uint16_t> status_code;
  std::vector<models::MapLocalHeader> response_headers;
  std::optional<models::MapLocalMatch> match;
  bool enabled = true;
  std::optional<std::string> method;
  std::optional<int32_t> priority;
  std::optional<std::string> external_key;
  std::map<std::string, std::string> tags;

  static constexpr std::string_view kName = "MapLocalRuleImport";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"name"}, self.name);
    visit(Field{"urlPattern"}, self.url_pattern);
    visit(Field{"sourceType", Write::Always, Read::Default}, self.source_type);
    visit(Field{"remoteUrl", Write::WhenPresent, Read::Default}, self.remote_url);
    visit(Field{"body", Write::WhenPresent, Read::Default}, self.body);
    visit(Field{"statusCode", Write::WhenPresent, Read::Default}, self.status_code);
    visit(Field{"responseHeaders", Write::WhenNotEmpty, Read::Default}, self.response_headers);
    visit(Field{"match", Write::WhenPresent, Read::Default}, self.match);
    visit(Field{"enabled"}, self.enabled);
    visit(Field{"method", Write::WhenPresent, Read::Default}, self.method);
    visit(Field{"priority", Write::WhenPresent, Read::Default}, self.priority);
    visit(Field{"externalKey", Write::WhenPresent, Read::Default}, self.external_key);
    visit(Field{"tags", Write::WhenNotEmpty, Read::Default}, self.tags);
  }
};

// One rule file of any workspace, read straight from disk (the caller holds the workspace lock):
// absent is an empty list; anything else that cannot be read or parsed, a blank file included, is
// "Failed to read target workspace {label} at {path}: {}" or "Failed to parse target workspace ...".
template <class Rule>
std::expected<std::vector<Rule>, std::string> load_target_rules(const std::filesystem::path& path,
                                                                std::string_view label);

// A rule file as it was before a new rule was written to it, to put back when a later step of the
// same add (its assignment) fails: the same bytes, or no file when there was none. The caller holds
// the workspace lock from the snapshot to the restore.
struct RuleFileBefore {
  std::filesystem::path path;
  std::expected<std::string, std::error_code> bytes;
};
RuleFileBefore rule_file_before(const std::filesystem::path& path);
// Logs when the file cannot be put back.
void restore_rule_file(const RuleFileBefore& before, std::string_view label);

}  // namespace corvane::state
