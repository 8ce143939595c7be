// A workspace's five rule files: reading them and the library of one workspace.

#include "state/workspaces/workspace_rules.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/limits.h"
#include "models/json_text_read.h"
#include "rules/client_target.h"
#include "rules/engine.h"
#include "script/runner.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/settings/settings.h"
#include "state/workspaces/annotations.h"
#include "state/workspaces/managed_payloads.h"
#include "state/workspaces/workspaces.h"
#include "storage/persistence/load.h"
#include "storage/persistence/save.h"

namespace corvane::state {

namespace persistence = storage::persistence;

// An unreadable or unparsable file must stay an error and not become an empty list: upsert_file
// writes the returned list back over the file, so an empty answer there would replace every stored
// rule with just the new one.
template <class Rule>
std::expected<std::vector<Rule>, std::string> load_target_rules(const std::filesystem::path& path,
                                                                std::string_view label) {
  const auto bytes = persistence::read_state_file(path);
  if (!bytes) {
    if (persistence::is_absence(bytes.error())) return std::vector<Rule>{};
    return std::unexpected(fmt::format("Failed to read target workspace {} at {}: {}", label, path.string(),
                                       bytes.error().message()));
  }
  auto rules = models::json_form::from_json_text<std::vector<Rule>>(*bytes);
  if (!rules)
    return std::unexpected(
        fmt::format("Failed to parse target workspace {} at {}: {}", label, path.string(), rules.error()));
  return std::move(*rules);
}

// The header only declares the template and its body is here, so other source files can link only
// against the record types instantiated by this macro.
#define CORVANE_LOAD_TARGET_RULES(Rule)                                                                  \
  template std::expected<std::vector<Rule>, std::string> load_target_rules(const std::filesystem::path&, \
                                                                           std::string_view);
CORVANE_FOR_EACH_RULE_RECORD(CORVANE_LOAD_TARGET_RULES)
#undef CORVANE_LOAD_TARGET_RULES

RuleFileBefore rule_file_before(const std::filesystem::path& path) {
  // The read error is kept along with the path, because the restore treats a file that was absent
  // differently from one that could not be read.
  return {path, persistence::read_state_file(path)};
}

void restore_rule_file(const RuleFileBefore& before, std::string_view label) {
  if (before.bytes) {
    // The serializer returns the saved text as it is, with no parse and rewrite, so the old
    // content comes back with its own formatting.
    auto written = persistence::write_json_sync(
        before.path, *before.bytes, label,
        [](const std::string& bytes) -> persistence::Serialized { return bytes; });
    if (!written) spdlog::error("Failed to restore {} after a failed add: {}", label, written.error());
    return;
  }
  // Unreadable before the add, the file was never rewritten by it.
  if (!persistence::is_absence(before.bytes.error())) return;
  // Reached only when there was no file before the add. Removing a path that does not exist leaves
  // `ec` clear, so an add that failed before its write logs nothing here.
  std::error_code ec;
  std::filesystem::remove(before.path, ec);
  if (ec) spdlog::error("Failed to remove {} after a failed add: {}", label, ec.message());
}

namespace {

// Joins the workspace's folder with the kind's file name, which doubles as the label in the error
// text. It does not check the id, so callers first make sure that the workspace is registered.
template <class Rule>
std::expected<std::vector<Rule>, std::string> read_rule_file(const AppState& state,
                                                             std::string_view workspace_id) {
  using Traits = models::RuleKindTraits<Rule>;
  return load_target_rules<Rule>(state.workspace_rule_file(workspace_id, Traits::kFile), Traits::kFile);
}

}  // namespace

namespace {

// Shared by four of the five kinds; Map Local rules go through the engine's
// validate_map_local_rule instead.
std::expected<void, std::string> check_pattern(const models::RuleCommon& common) {
  return rules::RuleEngine::validate_url_pattern(common.url_pattern);
}

}  // namespace

template <>
std::expected<void, std::string> WorkspaceRule<models::MapLocalRule>::validate(
    const models::MapLocalRule& rule, const AppState&) {
  return rules::RuleEngine::validate_map_local_rule(rule);
}

template <>
std::expected<void, std::string> WorkspaceRule<models::BreakpointRule>::validate(
    const models::BreakpointRule& rule, const AppState&) {
  return check_pattern(rule.common);
}

// The checks run in the order pattern, hold, client target, and the first refusal is the answer.
// The compiled target is dropped, since only whether it compiles matters here; its result has
// another value type, so the error is moved into a new one.
template <>
std::expected<void, std::string> WorkspaceRule<models::BlockRule>::validate(const models::BlockRule& rule,
                                                                            const AppState&) {
  if (auto pattern = check_pattern(rule.common); !pattern) return pattern;
  if (auto hold = rules::RuleEngine::validate_block_action(rule.action); !hold) return hold;
  if (auto target = rules::client_target::compile(rule.client); !target)
    return std::unexpected(std::move(target.error()));
  return {};
}

// The limit itself is allowed: with `held` one below it, adding 1 passes and adding 2 is refused.
// Adding 0 passes even when the workspace is already above the limit, so an operation that adds
// nothing is not blocked by an old excess.
std::expected<void, std::string> ensure_workspace_room(uint64_t held, uint64_t added) {
  const uint64_t limit = base::kRuleLibraryLimits.workspace_rule_count;
  if (added == 0 || held + added <= limit) return {};
  return std::unexpected(fmt::format(
      "This Workspace would hold {} rules, more than the {} a Workspace may hold", held + added, limit));
}

uint64_t rule_count(const WorkspaceRulesPayload& rules) {
  return models::rule_total(rules);
}

// Each delay is checked by itself, not their sum: 300000 ms for both passes, while 300001 ms for
// either is refused. The minutes in the message are derived from the bound, 300000 / 60000 = 5.
std::expected<void, std::string> check_throttle_delays(const models::ThrottleRule& rule) {
  if (rule.request_delay_ms > kMaxThrottleDelayMs || rule.response_delay_ms > kMaxThrottleDelayMs)
    return std::unexpected(fmt::format("Throttle delay must not exceed {} ms ({} minutes).",
                                       kMaxThrottleDelayMs, kMaxThrottleDelayMs / 60000));
  return {};
}

template <>
std::expected<void, std::string> WorkspaceRule<models::ThrottleRule>::validate(
    const models::ThrottleRule& rule, const AppState&) {
  if (auto pattern = check_pattern(rule.common); !pattern) return pattern;
  return check_throttle_delays(rule);
}

// The only validator that uses the state: it compiles the script with the engine's own runner, so
// the engine and its runner must exist before a script rule is checked. A script that does not
// compile is never stored by upsert_file.
template <>
std::expected<void, std::string> WorkspaceRule<models::ScriptRule>::validate(const models::ScriptRule& rule,
                                                                             const AppState& state) {
  if (auto pattern = check_pattern(rule.common); !pattern) return pattern;
  auto compiled =
      state.rule_engine()->script_runner()->compile({rule.common.id, rule.common.name, rule.script});
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return {};
}

// Compares before assigning, so an edit that repeats the stored values answers false. With a
// stored key "a", an `external_key` that is present but holds no value clears it and answers true;
// applying the same edit again answers false.
bool RuleAnnotationEdit::apply(models::RuleCommon& rule) const {
  bool changed = false;
  if (external_key && rule.external_key != *external_key) {
    rule.external_key = *external_key;
    changed = true;
  }
  if (tags && rule.tags != *tags) {
    rule.tags = *tags;
    changed = true;
  }
  return changed;
}

std::expected<void, std::string> normalize_rule_annotations(models::RuleCommon& rule) {
  auto key = annotations::normalize_external_key(rule.external_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto tags = annotations::normalize_tags(rule.tags);
  if (!tags) return std::unexpected(std::move(tags.error()));
  // Nothing is assigned until both checks have passed. Storing the key earlier would leave a
  // half-changed rule when the tags are refused.
  rule.external_key = std::move(*key);
  rule.tags = std::move(*tags);
  return {};
}

namespace {

// Replaces the first rule with the id in place, keeping its priority, or appends; answers the
// rule it replaced.
template <class Rule>
std::optional<Rule> upsert_into(std::vector<Rule>& rules, Rule rule) {
  for (auto& stored : rules) {
    if (stored.common.id != rule.common.id) continue;
    // The stored priority wins over the incoming one: stored 5 and incoming 9 gives 5. It has to
    // be read before the next line moves the stored rule away.
    rule.common.priority = stored.common.priority;
    std::optional<Rule> replaced(std::move(stored));
    stored = std::move(rule);
    return replaced;
  }
  rules.push_back(std::move(rule));
  return std::nullopt;
}

// Reads, changes and rewrites the whole file without locking, so the caller must hold the
// workspace write lock or a concurrent edit could be lost. Success with an empty optional means
// the rule was appended; otherwise it holds the replaced rule. The engine is not updated, which
// matters for the active workspace: its rules are read from the engine, and a switch rewrites its
// files from there.
template <class Rule>
std::expected<std::optional<Rule>, std::string> upsert_file(AppState& state, std::string_view workspace_id,
                                                            Rule rule) {
  using Traits = WorkspaceRule<Rule>;
  // Validation comes before the folder is created and the file is read, so a refused rule leaves
  // the workspace's files as they were.
  if (auto valid = Traits::validate(rule, state); !valid) return std::unexpected(std::move(valid.error()));
  state.ensure_workspace_dir(workspace_id);
  const auto path = state.workspace_rule_file(workspace_id, Traits::kFile);
  auto rules = load_target_rules<Rule>(path, Traits::kFile);
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto replaced = upsert_into(*rules, std::move(rule));
  auto written = persistence::write_json_sync(path, *rules, Traits::kFile,
                                              [](const std::vector<Rule>& r) -> persistence::Serialized {
                                                return models::json_form::write_pretty(r);
                                              });
  if (!written) return std::unexpected(std::move(written.error()));
  return replaced;
}

}  // namespace

// Drops the replaced rule and reports only success or failure.
template <class Rule>
std::expected<void, std::string> AppStateWorkspaces::upsert_rule_on_disk(std::string_view workspace_id,
                                                                         Rule rule) {
  auto done = upsert_file(app(), workspace_id, std::move(rule));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Map Local has no instantiation here because replacing such a rule may leave a payload file to
// clean up; upsert_map_local_on_disk does that.
template std::expected<void, std::string> AppStateWorkspaces::upsert_rule_on_disk(std::string_view,
                                                                                  models::BreakpointRule);
template std::expected<void, std::string> AppStateWorkspaces::upsert_rule_on_disk(std::string_view,
                                                                                  models::BlockRule);
template std::expected<void, std::string> AppStateWorkspaces::upsert_rule_on_disk(std::string_view,
                                                                                  models::ThrottleRule);
template std::expected<void, std::string> AppStateWorkspaces::upsert_rule_on_disk(std::string_view,
                                                                                  models::ScriptRule);

std::expected<void, std::string> AppStateWorkspaces::upsert_map_local_on_disk(std::string_view workspace_id,
                                                                              models::MapLocalRule rule) {
  // Both values are copied first because the rule is moved into upsert_file, and the comparison
  // with the replaced rule needs them afterwards.
  const auto source = rule.source_type;
  const std::string local_path = rule.local_path;
  auto replaced = upsert_file(app(), workspace_id, std::move(rule));
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  // The old payload goes only after the new list has been written; after a failed write the file
  // still names the old rule, which needs its payload. An appended rule replaced nothing, so there
  // is nothing to remove.
  if (const auto& old = *replaced; old && payload_left_behind(*old, source, local_path))
    remove_managed_map_local_file(fields().data_dir, *old);
  return {};
}

// Locks the list only for the lookup. The answer stays true afterwards only while the caller holds
// the workspace write lock, which creating and deleting a workspace also take.
bool AppStateWorkspaces::workspace_exists(std::string_view workspace_id) const {
  std::shared_lock lock(fields().workspaces_mu);
  return std::any_of(fields().workspaces.begin(), fields().workspaces.end(),
                     [&](const models::Workspace& w) { return w.id == workspace_id; });
}

// The guard is not used; asking for it makes the caller show that it holds the workspace write
// lock.
std::expected<WorkspaceRulesPayload, std::string> AppStateWorkspaces::workspace_rules_payload_locked(
    const WorkspaceWriteGuard&, std::string_view workspace_id) const {
  return workspace_rules_payload_lock_free(workspace_id);
}

// Takes no write lock and does not refuse an unknown id, whose absent files would simply read as
// empty lists, so callers check existence first. Holding the write lock keeps a switch from
// changing the active workspace between the id comparison and the engine reads.
std::expected<WorkspaceRulesPayload, std::string> AppStateWorkspaces::workspace_rules_payload_lock_free(
    std::string_view workspace_id) const {
  WorkspaceRulesPayload payload;
  if (workspace_id == active_workspace_id()) {
    // For the active workspace the engine is the source, since it may hold edits that have not
    // reached the files yet.
    const auto& engine = *fields().rule_engine;
    models::for_each_rule_kind(
        [&]<class Rule>(std::type_identity<Rule>) { payload.get<Rule>() = engine.list<Rule>(); });
    payload.tools_enabled.switches = app().tool_states();
    return payload;
  }
  // Returning false from the callback stops at the first file that fails. The whole request then
  // fails with that message, so a damaged file is not shown as a kind without rules.
  std::optional<std::string> failed;
  models::for_each_rule_kind_while([&]<class Rule>(std::type_identity<Rule>) {
    auto rules = read_rule_file<Rule>(app(), workspace_id);
    if (!rules) {
      failed = std::move(rules.error());
      return false;
    }
    payload.get<Rule>() = std::move(*rules);
    return true;
  });
  if (failed) return std::unexpected(std::move(*failed));
  payload.tools_enabled.switches = load_workspace_tools_enabled(workspace_id);
  return payload;
}

std::expected<WorkspaceRulesPayload, std::string> AppStateWorkspaces::read_workspace_rule_definitions(
    std::string_view workspace_id) {
  return get_workspace_rules(workspace_id);
}

// Takes the write lock, a plain std::mutex, so a caller already holding it would deadlock here or
// in read_workspace_rule_definitions; workspace_rules_payload_locked is for such callers. The
// existence check is under the same lock, so a delete cannot slip in before the read.
std::expected<WorkspaceRulesPayload, std::string> AppStateWorkspaces::get_workspace_rules(
    std::string_view workspace_id) {
  std::lock_guard lock(fields().workspace_write_lock);
  if (!workspace_exists(workspace_id)) return std::unexpected(std::string(kWorkspaceNotFound));
  return workspace_rules_payload_locked(lock, workspace_id);
}

// An unknown workspace and an unknown rule get the same "not found" answer; only a file that
// cannot be read or parsed gives a different error.
std::expected<models::MapLocalRule, std::string> AppStateWorkspaces::read_workspace_map_local_rule(
    std::string_view workspace_id, std::string_view rule_id) {
  const auto not_found = [&] {
    return std::unexpected(fmt::format("Map Local rule not found: {}", rule_id));
  };
  std::lock_guard lock(fields().workspace_write_lock);
  if (workspace_id == active_workspace_id()) {
    auto rule = fields().rule_engine->get<models::MapLocalRule>(rule_id);
    if (!rule) return not_found();
    return std::move(*rule);
  }
  // A folder is named only from a registered id: any other text, "../x" say, has no files.
  if (!workspace_exists(workspace_id)) return not_found();
  auto rules = read_rule_file<models::MapLocalRule>(app(), workspace_id);
  if (!rules) return std::unexpected(std::move(rules.error()));
  // With duplicate ids the first one is returned, the same one upsert_into would replace.
  for (auto& rule : *rules)
    if (rule.common.id == rule_id) return std::move(rule);
  return not_found();
}

// Unlike the rule files, a tools file that cannot be loaded is no error: the default states are
// returned.
models::ScenarioToolStates AppStateWorkspaces::load_workspace_tools_enabled(
    std::string_view workspace_id) const {
  auto read = persistence::load_json_sync(workspace_rule_file(workspace_id, kToolsEnabledFile),
                                          models::json_form::from_json_text<models::WorkspaceToolsEnabled>);
  return read ? read->switches : models::ScenarioToolStates{};
}

// The switch belongs to the workspace's active scenario, so that id is looked up first and the
// change goes through the scenario code, in its variant for callers that already hold the lock.
// The event is sent only when the change succeeded.
std::expected<void, std::string> AppStateWorkspaces::set_workspace_tool_enabled(std::string_view workspace_id,
                                                                                models::RuleKind kind,
                                                                                bool enabled) {
  std::lock_guard lock(fields().workspace_write_lock);
  if (!workspace_exists(workspace_id)) return std::unexpected(std::string(kWorkspaceNotFound));
  auto active = app().workspace_active_scenario_id(workspace_id);
  if (!active) return std::unexpected(std::string("Scenario registry not found"));
  auto set = app().set_scenario_tool_enabled_locked(lock, workspace_id, *active, kind, enabled);
  if (!set) return set;
  emit_workspace_rules_updated(workspace_id);
  return {};
}

// The event carries only the workspace id, so a listener has to fetch the rules itself.
void AppStateWorkspaces::emit_workspace_rules_updated(std::string_view workspace_id) const {
  fields().events.emit("workspace-rules:updated", WorkspaceRulesUpdated{std::string(workspace_id)});
}

}  // namespace corvane::state
