#pragma once
// Workspaces, scenarios with their rule references, and a workspace's scenario registry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/timestamp.h"
#include "models/json_form.h"
#include "models/per_rule_kind.h"
#include "models/rule_common.h"
#include "models/scenario_tools.h"

namespace corvane::models {

struct Workspace {
  std::string id;  // also the name of the workspace's folder
  std::string name;
  base::Timestamp created_at;
  base::Timestamp updated_at;

  static constexpr std::string_view kName = "Workspace";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"createdAt", Write::Always, Read::Default}, self.created_at);
    visit(Field{"updatedAt", Write::Always, Read::Default}, self.updated_at);
  }
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

// Rule ids grouped by tool, compared byte for byte.
struct ScenarioRuleRefs : PerKind<std::vector<std::string>> {
  // This set's ids first, then the other's not yet present; each id once, per tool. Linear time.
  ScenarioRuleRefs union_with(const ScenarioRuleRefs& other) const;

  static constexpr std::string_view kName = "ScenarioRuleRefs";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    kind_fields(self, visit, json_form::Write::Always, json_form::Read::Default);
  }
  friend bool operator==(const ScenarioRuleRefs&, const ScenarioRuleRefs&) = default;
};

// Rules per tool, as the import previews report them.
struct ScenarioRuleCounts : PerKind<uint64_t> {
  static constexpr std::string_view kName = "ScenarioRuleCounts";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    kind_fields(self, visit, json_form::Write::Always, json_form::Read::Required);
  }
  friend bool operator==(const ScenarioRuleCounts&, const ScenarioRuleCounts&) = default;
};

// A scenario's name and descriptive texts: flat inside a scenario, under "metadata" in a bundle.
struct ScenarioMetadata {
  std::string name;
  std::optional<std::string> acceptance_criteria;
  std::optional<std::string> expected_outcome;
  std::optional<std::string> ticket_url;

  static constexpr std::string_view kName = "ScenarioMetadata";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"name"}, self.name);
    visit(Field{"acceptanceCriteria", Write::WhenPresent, Read::Default}, self.acceptance_criteria);
    visit(Field{"expectedOutcome", Write::WhenPresent, Read::Default}, self.expected_outcome);
    visit(Field{"ticketUrl", Write::WhenPresent, Read::Default}, self.ticket_url);
  }
  friend bool operator==(const ScenarioMetadata&, const ScenarioMetadata&) = default;
};

struct Scenario {
  std::string id;
  ScenarioMetadata metadata;
  ScenarioRuleRefs rule_refs;  // besides the workspace's shared rules
  ScenarioToolStates tool_states;
  std::optional<ScenarioPassthrough> passthrough;
  std::vector<std::string> ssl_prerequisites;  // hosts that must be decrypted, stored order
  std::map<std::string, std::string> tags;
  base::Timestamp created_at;
  base::Timestamp updated_at;

  // The keys a scenario shares with its form inside a workspace bundle, which requires "toolStates".
  template <class Self, class V>
  static void shared_fields(Self& self, V& visit, json_form::Read tool_states) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"id"}, self.id);
    ScenarioMetadata::json_fields(self.metadata, json_form::deferred(visit));
    visit(Field{"ruleRefs", Write::Always, Read::Default}, self.rule_refs);
    visit(Field{"toolStates", Write::Always, tool_states}, self.tool_states);
    visit(Field{"passthrough", Write::WhenPresent, Read::Default}, self.passthrough);
    visit(Field{"sslPrerequisites", Write::WhenNotEmpty, Read::Default}, self.ssl_prerequisites);
    visit(Field{"tags", Write::WhenNotEmpty, Read::Default}, self.tags);
  }

  static constexpr std::string_view kName = "Scenario";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    shared_fields(self, visit, Read::Default);
    visit(Field{"createdAt", Write::Always, Read::Default}, self.created_at);
    visit(Field{"updatedAt", Write::Always, Read::Default}, self.updated_at);
  }
  friend bool operator==(const Scenario&, const Scenario&) = default;
};

// One workspace's "scenarios.json".
struct ScenarioRegistryPayload {
  uint32_t version = 1;
  std::string active_scenario_id;
  std::vector<Scenario> scenarios;
  ScenarioRuleRefs shared_rule_refs;  // active whatever scenario is active

  static constexpr std::string_view kName = "ScenarioRegistryPayload";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"version"}, self.version);
    visit(Field{"activeScenarioId"}, self.active_scenario_id);
    visit(Field{"scenarios"}, self.scenarios);
    visit(Field{"sharedRuleRefs", Write::Always, Read::Default}, self.shared_rule_refs);
  }
  friend bool operator==(const ScenarioRegistryPayload&, const ScenarioRegistryPayload&) = default;
};

}  // namespace corvane::models
