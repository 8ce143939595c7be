#pragma once
// Scenario registries: the rule-reference operations, the backup name of a corrupt "scenarios.json",
// the lifecycle's validation, and the records the scenario operations answer and announce.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/workspace.h"

namespace corvane::state::scenarios {

inline constexpr std::string_view kNewScenarioName = "Current setup";
inline constexpr std::string_view kRegistryLabel = "Scenario registry";

// A set of (kind, rule id) references.
using RefSet = std::set<std::pair<models::RuleKind, std::string>, std::less<>>;

RefSet flattened_refs(const models::ScenarioRuleRefs& refs);
bool refs_contain_any(const models::ScenarioRuleRefs& refs, const RefSet& set);
// Present: appends the id unless listed. Absent: removes every occurrence. True when the list changed.
bool update_reference(std::vector<std::string>& list, std::string_view rule_id, bool present);
// From the shared list and every scenario's list of that kind; true when any list changed.
bool remove_reference_from_registry(models::ScenarioRegistryPayload& registry, models::RuleKind kind,
                                    std::string_view rule_id);
bool remove_references_from_registry(models::ScenarioRegistryPayload& registry, const RefSet& set);

// In each of the five lists keeps, in order, the ids that `allowed` holds for the same tool, each
// id once.
void prune_rule_refs(models::ScenarioRuleRefs& refs, const models::ScenarioRuleRefs& allowed);

// "scenarios.corrupt-{%Y%m%d%H%M%S}.json", then "scenarios.corrupt-{stamp}-1.json", "-2", ... for
// the n-th name tried within one second.
std::string corrupt_backup_name(std::chrono::system_clock::time_point now, unsigned attempt);

std::string registry_file_text(const models::ScenarioRegistryPayload& registry);
std::expected<models::ScenarioRegistryPayload, std::string> read_registry_file(std::string_view bytes);

// The case-insensitive name test of both the load-time repair and the lifecycle: ASCII letters fold,
// nothing else does, so a name the lifecycle accepted is never dropped at the next start.
std::string name_key(std::string_view name);

// --- lifecycle ---

inline constexpr std::size_t kMaxScenarioNameChars = 100;
inline constexpr std::size_t kMaxScenarioTextChars = 10000;

// Trimmed; absent for blank; more than 10000 characters: "{label} cannot exceed 10000 characters".
std::expected<std::optional<std::string>, std::string> normalize_optional_text(
    const std::optional<std::string>& text, std::string_view label);
std::expected<models::ScenarioMetadata, std::string> validate_scenario_metadata(
    const models::ScenarioMetadata& metadata);
std::expected<void, std::string> validate_unique_scenario_name(
    const models::ScenarioRegistryPayload& registry, std::string_view name,
    std::optional<std::string_view> skip_id);

// The settings besides the metadata that a new scenario may be created with.
struct ScenarioDraft {
  std::optional<models::ScenarioPassthrough> passthrough;
  std::vector<std::string> ssl_prerequisites;
  std::map<std::string, std::string> tags;
  std::optional<models::ScenarioToolStates> tool_states;

  std::expected<ScenarioDraft, std::string> normalized() const;
};

// "scenarios:updated"
struct ScenariosUpdated {
  std::string workspace_id;
  models::ScenarioRegistryPayload registry;

  static constexpr std::string_view kName = "ScenariosUpdated";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"workspaceId"}, self.workspace_id);
    visit(models::json_form::Field{"registry"}, self.registry);
  }
};

// "scenario:switched"
struct ScenarioSwitched {
  std::string workspace_id;
  std::string scenario_id;
  std::string scenario_name;

  static constexpr std::string_view kName = "ScenarioSwitched";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"workspaceId"}, self.workspace_id);
    visit(models::json_form::Field{"scenarioId"}, self.scenario_id);
    visit(models::json_form::Field{"scenarioName"}, self.scenario_name);
  }
};

// --- activation ---

// The shared references united with the active scenario's, and its tool states.
struct EffectiveState {
  models::ScenarioRuleRefs refs;
  models::ScenarioToolStates tools;
};

// One line per switched-off kind whose effective list is not empty, in kind order.
std::vector<std::string> tool_warnings(const EffectiveState& state);

struct ScenarioActivationReport {
  std::string scenario_id;
  std::string scenario_name;
  std::string passthrough_mode;
  std::string passthrough_source;
  std::vector<std::string> unsatisfied_ssl_hosts;
  std::vector<std::string> warnings;

  static constexpr std::string_view kName = "ScenarioActivationReport";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"scenarioId"}, self.scenario_id);
    visit(Field{"scenarioName"}, self.scenario_name);
    visit(Field{"passthroughMode"}, self.passthrough_mode);
    visit(Field{"passthroughSource"}, self.passthrough_source);
    visit(Field{"unsatisfiedSslHosts"}, self.unsatisfied_ssl_hosts);
    visit(Field{"warnings"}, self.warnings);
  }
  friend bool operator==(const ScenarioActivationReport&, const ScenarioActivationReport&) = default;
};

struct ScenarioActivationSummary {
  std::string scenario_id;
  std::string scenario_name;
  uint64_t enabled_rule_count = 0;
  uint64_t disabled_rule_count = 0;
  std::vector<models::RuleKind> enabled_tools;
  std::vector<models::RuleKind> disabled_tools;
  // The shadowing analysis's records (ShadowedRule) in their JSON form.
  std::vector<nlohmann::json> shadowed_rules;
  std::optional<models::ScenarioPassthrough> passthrough;
  std::vector<std::string> unsatisfied_ssl_hosts;
  std::vector<std::string> warnings;

  static constexpr std::string_view kName = "ScenarioActivationSummary";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"scenarioId"}, self.scenario_id);
    visit(Field{"scenarioName"}, self.scenario_name);
    visit(Field{"enabledRuleCount"}, self.enabled_rule_count);
    visit(Field{"disabledRuleCount"}, self.disabled_rule_count);
    visit(Field{"enabledTools"}, self.enabled_tools);
    visit(Field{"disabledTools"}, self.disabled_tools);
    visit(Field{"shadowedRules"}, self.shadowed_rules);
    visit(Field{"passthrough", Write::WhenPresent, Read::Default}, self.passthrough);
    visit(Field{"unsatisfiedSslHosts"}, self.unsatisfied_ssl_hosts);
    visit(Field{"warnings"}, self.warnings);
  }
};

// Per rule id, the scenarios whose list of one kind holds it (registry order, repeats kept), and the
// shared list of that kind.
struct RuleMembershipIndex {
  std::map<std::string, std::vector<std::string>, std::less<>> scenarios_by_rule;
  std::set<std::string, std::less<>> shared;
};

}  // namespace corvane::state::scenarios
