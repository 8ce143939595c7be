#pragma once
// The state's part for rules: adding, updating and removing them in the active workspace, their
// assignment to scenarios, edits in any workspace, batches, copies between workspaces, the
// managed Map Local payloads, and the background saves of the rule files.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/rule_analyses.h"
#include "models/rule_common.h"
#include "state/app_state_part.h"
#include "state/workspaces/rule_batch.h"
#include "state/workspaces/workspace_rules.h"

namespace corvane::state {

class AppStateRules : public AppStatePart<AppStateRules> {
 public:
  // --- the active workspace's rule files, saved in the background from what the engine holds ---
  template <class Rule>
  void save_rules_to_file() const;

  // --- rule operations on the active workspace ---
  // The definition add: normalises tags and externalKey, requires the key to be free in the active
  // workspace, adds the rule to the engine and queues its file. It assigns and announces nothing.
  template <class Rule>
  std::expected<void, std::string> add_rule_definition(Rule rule);
  // The definition add and then the assignment (none: the active scenario), under the workspace
  // lock; a refused assignment takes the rule out again and is the answer.
  template <class Rule>
  std::expected<void, std::string> add_rule_assigned(Rule rule,
                                                     std::optional<models::RuleAssignmentTarget> target);
  template <class Rule>
  std::expected<void, std::string> add_rule_assigned_locked(
      const WorkspaceWriteGuard& workspace_lock, Rule rule,
      std::optional<models::RuleAssignmentTarget> target);
  std::expected<void, std::string> add_map_local_rule(models::MapLocalRule rule);
  // Replaces the stored rule with the id, keeping its priority, externalKey and tags; false (and
  // nothing written) when the active workspace holds no rule with the id.
  template <class Rule>
  std::expected<bool, std::string> update_rule(Rule rule);
  // Stores the rule as given, authored fields included: the throttle bound, the engine update, a
  // managed payload a Map Local rule stopped using, the queued file and the kind's event.
  template <class Rule>
  std::expected<bool, std::string> apply_rule_update(Rule rule);
  // Adds the rule when the engine has none with its id, else updates it.
  std::expected<void, std::string> upsert_active_map_local(models::MapLocalRule rule);
  // Takes the workspace lock; false when the engine held no such rule (references untouched). A
  // registry that cannot be written fails with the write's message and leaves rule and references.
  std::expected<bool, std::string> remove_rule_and_references(models::RuleKind kind,
                                                              std::string_view rule_id);
  // From the engine only, with its managed payload; false when not stored.
  bool remove_map_local_rule_definition(std::string_view rule_id);
  // The engine removal of any kind, then its file and its event when a rule was removed.
  bool remove_active_rule(models::RuleKind kind, std::string_view rule_id);
  // The kind's "tools:...-updated" with its active list, built only while a sink listens.
  void emit_active_rules_updated(models::RuleKind kind) const;
  // The switches of the active scenario: they change its tool state; a failure is only logged.
  void set_tool_enabled(models::RuleKind kind, bool enabled);
  // A block rule's tunnel gap, unless the gap's host is intercepted (then the rule sees the
  // decrypted requests).
  std::optional<models::BlockTunnelGap> block_rule_tunnel_gap(std::string_view url_pattern,
                                                              const std::optional<std::string>& method) const;

  // --- rule assignment ---
  std::expected<void, std::string> set_rule_assignment(std::string_view workspace_id, models::RuleKind kind,
                                                       std::string_view rule_id,
                                                       const models::RuleAssignmentTarget& target,
                                                       bool assigned);
  std::expected<void, std::string> set_rule_assignment_locked(const WorkspaceWriteGuard& workspace_lock,
                                                              std::string_view workspace_id,
                                                              models::RuleKind kind, std::string_view rule_id,
                                                              const models::RuleAssignmentTarget& target,
                                                              bool assigned);
  // After a new rule was stored: no target means the workspace's active scenario.
  std::expected<void, std::string> assign_new_rule_locked(
      const WorkspaceWriteGuard& workspace_lock, std::string_view workspace_id, models::RuleKind kind,
      std::string_view rule_id, const std::optional<models::RuleAssignmentTarget>& target);
  // Before anything is stored.
  std::expected<void, std::string> validate_assignment_target_locked(
      const WorkspaceWriteGuard& workspace_lock, std::string_view workspace_id,
      const std::optional<models::RuleAssignmentTarget>& target) const;
  std::expected<void, std::string> swap_scenario_rule_reference(std::string_view workspace_id,
                                                                std::string_view scenario_id,
                                                                models::RuleKind kind,
                                                                std::string_view old_id,
                                                                std::string_view new_id);
  // Removes a rule with `remove_rule` and its references from the workspace's registry. The
  // references go first and are saved before the rule goes: a registry that cannot be saved fails the
  // removal with nothing changed, and a rule that then cannot be removed gets its references back.
  std::expected<void, std::string> remove_rule_references_locked(
      const WorkspaceWriteGuard& workspace_lock, std::string_view workspace_id, models::RuleKind kind,
      std::string_view rule_id, const std::function<std::expected<void, std::string>()>& remove_rule);
  // Copies the rule into the workspace's library and moves this scenario's reference to the copy,
  // at the same position; answers the copy's id.
  boost::asio::awaitable<std::expected<std::string, std::string>> make_scenario_rule_independent(
      std::string workspace_id, std::string scenario_id, models::RuleKind kind, std::string rule_id);

  // --- rule library edits in any workspace ---
  std::expected<void, std::string> ensure_external_key_free(std::string_view workspace_id,
                                                            std::string_view key,
                                                            std::string_view own_rule_id) const;
  std::expected<void, std::string> set_rule_annotations(std::string_view workspace_id, models::RuleKind kind,
                                                        std::string_view rule_id,
                                                        const RuleAnnotationEdit& edit);
  std::expected<void, std::string> set_rule_priority(std::string_view workspace_id, models::RuleKind kind,
                                                     std::string_view rule_id,
                                                     std::optional<int32_t> priority);
  // `rule` is a complete rule record of the kind as JSON; a new rule is assigned to `target`.
  std::expected<void, std::string> set_workspace_rule_assigned(
      std::string_view workspace_id, models::RuleKind kind, const nlohmann::json& rule,
      const std::optional<models::RuleAssignmentTarget>& target);
  std::expected<void, std::string> remove_workspace_rule(std::string_view workspace_id, models::RuleKind kind,
                                                         std::string_view rule_id);

  // --- rule batches ---
  // Creates, refreshes (by externalKey) and prunes in one unit: all of it is stored, or none.
  std::expected<rule_batch::RuleBatchResult, std::string> reconcile_rule_batch_in(
      std::optional<std::string> workspace_id, std::vector<rule_batch::BatchRuleSpec> rules,
      std::optional<models::RuleAssignmentTarget> assignment, std::vector<std::string> prune_keys);
  // True when the active rule set changed.
  std::expected<bool, std::string> reconcile_batch_rule_references_locked(
      const WorkspaceWriteGuard& workspace_lock, std::string_view workspace_id,
      const std::vector<std::pair<models::RuleKind, std::string>>& created,
      const std::vector<std::pair<models::RuleKind, std::string>>& pruned,
      const std::optional<models::RuleAssignmentTarget>& assignment);

  // --- copies between workspaces ---
  // Called on the shared handle; file work runs on the blocking pool. Answers the new rule's id.
  boost::asio::awaitable<std::expected<std::string, std::string>> copy_rule_to_workspace_assigned(
      models::RuleKind kind, std::string rule_id, std::string source_workspace_id,
      std::string target_workspace_id, std::optional<models::RuleAssignmentTarget> target);
  // The source rule under a new id with fresh times; "{Kind} rule not found: {id}".
  template <class Rule>
  std::expected<Rule, std::string> clone_rule_for_copy(std::string_view source_workspace_id,
                                                       std::string_view rule_id);
  // Runs the placement on the blocking pool; a job that throws fails the copy with "Target workspace
  // copy task failed: {}".
  template <class Rule>
  boost::asio::awaitable<std::expected<void, std::string>> place_cloned_rule(
      std::string target_workspace_id, std::optional<models::RuleAssignmentTarget> target, Rule rule);
  template <class Rule>
  std::expected<void, std::string> place_cloned_rule_blocking(
      std::string_view target_workspace_id, const std::optional<models::RuleAssignmentTarget>& target,
      Rule rule);

  // --- managed Map Local payloads ---
  struct MapLocalSourceClone {
    std::string local_path;
    std::optional<std::string> remote_url;
    std::optional<std::filesystem::path> created_file;  // a payload duplicated for the new rule
  };
  boost::asio::awaitable<std::expected<MapLocalSourceClone, std::string>> clone_map_local_source(
      models::MapLocalRule source, std::string new_id) const;
  // The file step of the clone, on the calling thread.
  std::expected<MapLocalSourceClone, std::string> copy_map_local_payload(const models::MapLocalRule& source,
                                                                         std::string_view new_id) const;
  // "{name} (copy)" with a new id and its own payload, added to the active scenario.
  boost::asio::awaitable<std::expected<models::MapLocalRule, std::string>> duplicate_map_local_rule(
      std::string id);
};

}  // namespace corvane::state
