#pragma once
// The bodies of the workspace commands: the registry (list, create, rename, delete, switch), the
// rule lists and single rules of any workspace, a workspace's tool switches, rule annotations, and
// the copies and imports of rules into a workspace. Messages of the operations pass through
// unchanged.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "models/map_local.h"
#include "models/rule_common.h"
#include "models/workspace.h"
#include "state/workspaces/workspace_rules.h"

namespace corvane::state {
class AppState;
struct WorkspacesPayload;
}  // namespace corvane::state

namespace corvane::commands::workspaces {

using State = std::shared_ptr<state::AppState>;
using Target = std::optional<models::RuleAssignmentTarget>;
template <class T>
using Answer = boost::asio::awaitable<std::expected<T, std::string>>;
using Tags = std::map<std::string, std::string>;

state::WorkspacesPayload get_workspaces(const State& state);
std::expected<models::Workspace, std::string> create_workspace(const State& state, const std::string& name);
std::expected<void, std::string> rename_workspace(const State& state, const std::string& id,
                                                  const std::string& name);
std::expected<void, std::string> delete_workspace(const State& state, const std::string& id);
// Switching to the active workspace changes nothing and succeeds.
std::expected<void, std::string> set_active_workspace(const State& state, const std::string& id);
std::expected<state::WorkspaceRulesPayload, std::string> get_workspace_rules(const State& state,
                                                                             const std::string& workspace_id);
// `rule` is a rule record of the kind as JSON; a new rule is assigned to `target`.
std::expected<void, std::string> set_workspace_rule(const State& state, const std::string& workspace_id,
                                                    models::RuleKind kind, const nlohmann::json& rule,
                                                    const Target& target);
// An id the workspace does not hold is no error.
std::expected<void, std::string> remove_workspace_rule(const State& state, const std::string& workspace_id,
                                                       models::RuleKind kind, const std::string& rule_id);
std::expected<void, std::string> set_workspace_tool_enabled(const State& state,
                                                            const std::string& workspace_id,
                                                            models::RuleKind kind, bool enabled);

// An absent externalKey is left alone, a blank one removed; absent tags are left alone, given tags
// replace the whole map.
std::expected<void, std::string> set_rule_annotations(const State& state, const std::string& workspace_id,
                                                      models::RuleKind kind, const std::string& rule_id,
                                                      const std::optional<std::string>& external_key,
                                                      const std::optional<Tags>& tags);

// Answers the copy's id.
Answer<std::string> copy_rule_to_workspace(State state, models::RuleKind kind, std::string rule_id,
                                           std::string source_workspace_id, std::string target_workspace_id,
                                           Target target);
// "{name} (copy)" in the same workspace, with its own payload file when the source serves one.
Answer<models::MapLocalRule> duplicate_workspace_map_local_rule(State state, std::string workspace_id,
                                                                std::string rule_id, Target target);
// A new rule from the import's fields, serving `file_content` (or the Base64 payload) from a new
// managed payload file when its source is a local file.
Answer<models::MapLocalRule> import_workspace_map_local_rule(
    State state, std::string workspace_id, state::MapLocalRuleImport rule, std::string file_content,
    std::optional<std::string> file_content_base64, std::optional<std::string> file_extension, Target target);

// The payload file's extension: no leading dots, ASCII letters and digits only, at most 12, else
// "bin"; "json" when none is given.
std::string payload_extension(const std::optional<std::string>& file_extension);

// The automation hook, refused in this program.
std::expected<void, std::string> e2e_switch_scenario_from_native_menu();

}  // namespace corvane::commands::workspaces
