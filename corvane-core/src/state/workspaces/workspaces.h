#pragma once
// The files of a workspace and the workspace registry's file.

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "models/rule_kind.h"
#include "models/scenario_tools.h"

namespace corvane::state {

struct WorkspacesPayload;

inline constexpr std::string_view kWorkspacesFile = "workspaces.json";
inline constexpr std::string_view kWorkspacesFolder = "workspaces";
inline constexpr std::string_view kToolsEnabledFile = "tools_enabled.json";
inline constexpr std::string_view kScenariosFile = "scenarios.json";
inline constexpr std::string_view kMapLocalRulesFile = models::RuleKindTraits<models::MapLocalRule>::kFile;
inline constexpr std::string_view kBreakpointsFile = models::RuleKindTraits<models::BreakpointRule>::kFile;
inline constexpr std::string_view kBlockRulesFile = models::RuleKindTraits<models::BlockRule>::kFile;
inline constexpr std::string_view kThrottleRulesFile = models::RuleKindTraits<models::ThrottleRule>::kFile;
inline constexpr std::string_view kScriptRulesFile = models::RuleKindTraits<models::ScriptRule>::kFile;
inline constexpr std::string_view kDefaultWorkspaceName = "Default";
inline constexpr std::string_view kWorkspaceNotFound = "Workspace not found";
inline constexpr std::size_t kMaxWorkspaceNameChars = 100;

// The files older versions kept at the top of the data directory, in the order they are moved into
// the first workspace.
inline constexpr std::array<std::string_view, 6> kLegacyRuleFiles = {kMapLocalRulesFile, kBreakpointsFile,
                                                                     kBlockRulesFile,    kThrottleRulesFile,
                                                                     kScriptRulesFile,   kToolsEnabledFile};

std::string workspaces_file_text(const WorkspacesPayload& payload);

// Trimmed of Unicode white space; empty, over 100 characters or holding a control character is
// refused. Names never become paths (a workspace's folder is named by its id), so "/" stays.
std::expected<std::string, std::string> normalize_workspace_name(std::string_view name);
std::expected<WorkspacesPayload, std::string> read_workspaces_file(std::string_view bytes);

}  // namespace corvane::state
