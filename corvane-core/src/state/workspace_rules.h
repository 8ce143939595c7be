#pragma once
// A workspace's five rule files: the per-kind traits, the reader every rule-library operation uses
// for a workspace's file, and the library of one workspace with its tool states.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/json_form.h"
#include "models/map_local.h"
#include "models/rule_common.h"
#include "models/scenario_tools.h"

namespace corvane::state {

class AppState;

inline constexpr uint64_t kMaxBlockHoldMs = 300000;
inline constexpr uint64_t kMaxThrottleDelayMs = 300000;

// One workspace's rule library and tool states ("get_workspace_rules").
struct WorkspaceRulesPayload {
  std::vector<models::MapLocalRule> map_local;
  std::vector<models::BreakpointRule> breakpoints;
  std::vector<models::BlockRule> block_rules;
  std::vector<models::ThrottleRule> throttle_rules;
  std::vector<models::ScriptRule> script_rules;
  models::WorkspaceToolsEnabled tools_enabled;

  static constexpr std::string_view kName = "WorkspaceRulesPayload";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"mapLocal"}, self.map_local);
    visit(Field{"breakpoints"}, self.breakpoints);
    visit(Field{"blockRules"}, self.block_rules);
    visit(Field{"throttleRules"}, self.throttle_rules);
    visit(Field{"scriptRules"}, self.script_rules);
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

// The file, log label and update event of each kind, and the check a rule passes before it is
// stored in a workspace's file; resolved when the program is built.
template <class Rule>
struct WorkspaceRule;

template <>
struct WorkspaceRule<models::MapLocalRule> {
  static constexpr models::RuleKind KIND = models::RuleKind::MapLocal;
  static constexpr std::string_view FILE = "map_local_rules.json";
  static constexpr std::string_view LABEL = "map-local rules";
  static constexpr std::string_view EVENT = "tools:map-local-updated";
  static std::expected<void, std::string> validate(const models::MapLocalRule& rule, const AppState& state);
};
template <>
struct WorkspaceRule<models::BreakpointRule> {
  static constexpr models::RuleKind KIND = models::RuleKind::Breakpoints;
  static constexpr std::string_view FILE = "breakpoints.json";
  static constexpr std::string_view LABEL = "breakpoints";
  static constexpr std::string_view EVENT = "tools:breakpoints-updated";
  static std::expected<void, std::string> validate(const models::BreakpointRule& rule, const AppState& state);
};
template <>
struct WorkspaceRule<models::BlockRule> {
  static constexpr models::RuleKind KIND = models::RuleKind::BlockList;
  static constexpr std::string_view FILE = "block_rules.json";
  static constexpr std::string_view LABEL = "block rules";
  static constexpr std::string_view EVENT = "tools:block-rules-updated";
  static std::expected<void, std::string> validate(const models::BlockRule& rule, const AppState& state);
};
template <>
struct WorkspaceRule<models::ThrottleRule> {
  static constexpr models::RuleKind KIND = models::RuleKind::NetworkConditioning;
  static constexpr std::string_view FILE = "throttle_rules.json";
  static constexpr std::string_view LABEL = "throttle rules";
  static constexpr std::string_view EVENT = "tools:throttle-rules-updated";
  static std::expected<void, std::string> validate(const models::ThrottleRule& rule, const AppState& state);
};
template <>
struct WorkspaceRule<models::ScriptRule> {
  static constexpr models::RuleKind KIND = models::RuleKind::Scripting;
  static constexpr std::string_view FILE = "script_rules.json";
  static constexpr std::string_view LABEL = "script rules";
  static constexpr std::string_view EVENT = "tools:script-rules-updated";
  static std::expected<void, std::string> validate(const models::ScriptRule& rule, const AppState& state);
};

// One rule file of any workspace, read straight from disk (the caller holds the workspace lock):
// absent is an empty list; anything else that cannot be read or parsed, a blank file included, is
// "Failed to read target workspace {label} at {path}: {}" or "Failed to parse target workspace ...".
template <class Rule>
std::expected<std::vector<Rule>, std::string> load_target_rules(const std::filesystem::path& path,
                                                                std::string_view label);

extern template std::expected<std::vector<models::MapLocalRule>, std::string> load_target_rules(
    const std::filesystem::path&, std::string_view);
extern template std::expected<std::vector<models::BreakpointRule>, std::string> load_target_rules(
    const std::filesystem::path&, std::string_view);
extern template std::expected<std::vector<models::BlockRule>, std::string> load_target_rules(
    const std::filesystem::path&, std::string_view);
extern template std::expected<std::vector<models::ThrottleRule>, std::string> load_target_rules(
    const std::filesystem::path&, std::string_view);
extern template std::expected<std::vector<models::ScriptRule>, std::string> load_target_rules(
    const std::filesystem::path&, std::string_view);

}  // namespace corvane::state
