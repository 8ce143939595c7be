#pragma once
// The state's part for workspaces ("workspaces.json") and the rule files each keeps.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "models/rule_common.h"
#include "models/scenario_tools.h"
#include "models/workspace.h"
#include "state/app_state_part.h"
#include "state/workspaces/workspace_rules.h"

namespace corvane::state {

// "workspaces.json" and the payload of "workspaces:updated".
struct WorkspacesPayload {
  std::string active_id;
  std::vector<models::Workspace> workspaces;

  static constexpr std::string_view kName = "WorkspacesPayload";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"activeId"}, self.active_id);
    visit(models::json_form::Field{"workspaces"}, self.workspaces);
  }
  friend bool operator==(const WorkspacesPayload&, const WorkspacesPayload&) = default;
};

class AppStateWorkspaces : public AppStatePart<AppStateWorkspaces> {
 public:
  // Serialises the workspaces' read-modify-save sequences; it guards no data.
  std::mutex& workspace_write_lock() const;

  // --- workspaces ---
  std::string active_workspace_id() const;
  std::vector<models::Workspace> workspaces() const;
  WorkspacesPayload workspaces_payload() const;
  // <data dir>/workspaces/<id>
  std::filesystem::path workspace_folder(std::string_view workspace_id) const;
  std::filesystem::path workspace_rule_file(std::string_view workspace_id, std::string_view file_name) const;
  // The active workspace's folder.
  std::filesystem::path workspace_dir() const;
  void ensure_workspace_dir(std::string_view workspace_id) const;
  void save_workspaces_registry() const;
  bool workspace_exists(std::string_view workspace_id) const;
  // The changes below take the workspace lock and block on file writes: async callers run them on
  // the blocking pool. The `_locked` forms expect the caller to hold workspace_write_lock().
  // A failed write of the folder, its scenario registry or the workspace registry, or a failed
  // switch to it, is the answer, and the workspace is taken out again (folder included).
  std::expected<models::Workspace, std::string> create_workspace(std::string_view name);
  // A registry write that fails is the answer, with the old name kept.
  std::expected<void, std::string> rename_workspace(std::string_view workspace_id, std::string_view name);
  // The registry is written without the workspace before anything is removed; its failure is the
  // answer and nothing is deleted.
  std::expected<void, std::string> delete_workspace(std::string_view workspace_id);
  // Writes the outgoing workspace's five rule files and tool states, then the registry naming the
  // incoming one; when one of those writes fails the switch fails with its message and nothing
  // changes.
  std::expected<void, std::string> switch_workspace(std::string_view workspace_id);
  std::expected<void, std::string> switch_workspace_locked(const WorkspaceWriteGuard& workspace_lock,
                                                           std::string_view workspace_id);
  void touch_workspace(std::string_view workspace_id);
  void cancel_all_breakpoints();

  // --- workspace rule files ---
  std::expected<WorkspaceRulesPayload, std::string> get_workspace_rules(std::string_view workspace_id);
  // What a Scenario bundle export reads of a workspace: get_workspace_rules under the export's name.
  std::expected<WorkspaceRulesPayload, std::string> read_workspace_rule_definitions(
      std::string_view workspace_id);
  std::expected<WorkspaceRulesPayload, std::string> workspace_rules_payload_locked(
      const WorkspaceWriteGuard& workspace_lock, std::string_view workspace_id) const;
  // The same read for a reader that never waits for the lock: it sees each rule file before or
  // after a change running beside it, each list whole.
  std::expected<WorkspaceRulesPayload, std::string> workspace_rules_payload_lock_free(
      std::string_view workspace_id) const;
  // Runs `fn(guard, workspace id, payload)` under the workspace lock; fn must not take that lock.
  template <class Fn>
  auto with_workspace_rules_snapshot(std::optional<std::string_view> workspace_id, Fn&& fn) -> std::expected<
      std::invoke_result_t<Fn&, const WorkspaceWriteGuard&, std::string, WorkspaceRulesPayload>, std::string>;
  // Unregistered ids have no files: they read as a workspace without rules.
  std::expected<models::MapLocalRule, std::string> read_workspace_map_local_rule(
      std::string_view workspace_id, std::string_view rule_id);
  std::expected<void, std::string> set_workspace_tool_enabled(std::string_view workspace_id,
                                                              models::RuleKind kind, bool enabled);
  models::ScenarioToolStates load_workspace_tools_enabled(std::string_view workspace_id) const;
  // The caller holds the workspace lock. Validates the rule, then replaces the stored rule with its
  // id in place (keeping the stored priority) or appends it, and writes the file now. Breakpoint,
  // block, throttle and script rules.
  template <class Rule>
  std::expected<void, std::string> upsert_rule_on_disk(std::string_view workspace_id, Rule rule);
  // The same for Map Local; a replaced rule's managed payload goes once the write has landed, when
  // the new rule no longer uses that file.
  std::expected<void, std::string> upsert_map_local_on_disk(std::string_view workspace_id,
                                                            models::MapLocalRule rule);
  void emit_workspace_rules_updated(std::string_view workspace_id) const;
};

template <class Fn>
auto AppStateWorkspaces::with_workspace_rules_snapshot(std::optional<std::string_view> workspace_id, Fn&& fn)
    -> std::expected<
        std::invoke_result_t<Fn&, const WorkspaceWriteGuard&, std::string, WorkspaceRulesPayload>,
        std::string> {
  WorkspaceWriteGuard lock(workspace_write_lock());
  std::string id = workspace_id ? std::string(*workspace_id) : active_workspace_id();
  if (!workspace_exists(id)) return std::unexpected(std::string("Workspace not found"));
  auto payload = workspace_rules_payload_locked(lock, id);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return fn(lock, std::move(id), std::move(*payload));
}

}  // namespace corvane::state
