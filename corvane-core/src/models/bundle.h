#pragma once
// The two bundle documents: a scenario bundle moves one scenario with its rules into an existing
// workspace, a workspace bundle moves a whole workspace.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/bundle_rules.h"
#include "models/workspace.h"

namespace corvane::models {

// The only format version; readers accept any number and the import refuses others.
inline constexpr uint32_t kBundleVersion = 1;
// A bundle's JSON text is at most this large; the export refuses a larger one and the import refuses to
// read one before reading any of it.
inline constexpr uint64_t kMaxBundleBytes = 134'217'728;

// Fails with a message naming both sizes when a bundle of `size` bytes may not be read.
std::expected<void, std::string> check_bundle_size(uint64_t size);

struct ScenarioBundle {
  uint32_t version = kBundleVersion;
  ScenarioMetadata metadata;
  ScenarioToolStates tool_states;
  std::optional<ScenarioPassthrough> passthrough;
  std::vector<std::string> ssl_prerequisites;
  std::map<std::string, std::string> tags;
  ScenarioRuleRefs scenario_rule_refs;  // referenced by the scenario directly
  ScenarioRuleRefs shared_rule_refs;    // the source workspace's shared rules
  ScenarioBundleRules rules;

  static constexpr std::string_view kName = "ScenarioBundle";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"version"}, self.version);
    visit(Field{"metadata"}, self.metadata);
    visit(Field{"toolStates"}, self.tool_states);
    visit(Field{"passthrough", Write::WhenPresent, Read::Default}, self.passthrough);
    visit(Field{"sslPrerequisites", Write::WhenNotEmpty, Read::Default}, self.ssl_prerequisites);
    visit(Field{"tags", Write::WhenNotEmpty, Read::Default}, self.tags);
    visit(Field{"scenarioRuleRefs"}, self.scenario_rule_refs);
    visit(Field{"sharedRuleRefs"}, self.shared_rule_refs);
    visit(Field{"rules"}, self.rules);
  }
  friend bool operator==(const ScenarioBundle&, const ScenarioBundle&) = default;
};

// The format marker of a workspace bundle, "corvane.workspace".
enum class WorkspaceBundleFormat : uint8_t { CorvaneWorkspace };

}  // namespace corvane::models

template <>
struct corvane::models::json_form::EnumForm<corvane::models::WorkspaceBundleFormat> {
  static constexpr std::string_view kName = "WorkspaceBundleFormat";
  static constexpr std::array<std::string_view, 1> kSpellings = {"corvane.workspace"};
};

namespace corvane::models {

// A scenario inside a workspace bundle: a Scenario without its timestamps, and with tool states required.
struct WorkspaceBundleScenario {
  std::string id;
  ScenarioMetadata metadata;
  ScenarioRuleRefs rule_refs;
  ScenarioToolStates tool_states;
  std::optional<ScenarioPassthrough> passthrough;
  std::vector<std::string> ssl_prerequisites;
  std::map<std::string, std::string> tags;

  static constexpr std::string_view kName = "WorkspaceBundleScenario";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    Scenario::shared_fields(self, visit, json_form::Read::Required);
  }
  friend bool operator==(const WorkspaceBundleScenario&, const WorkspaceBundleScenario&) = default;
};

struct WorkspaceBundle {
  WorkspaceBundleFormat format = WorkspaceBundleFormat::CorvaneWorkspace;
  uint32_t version = kBundleVersion;
  std::string name;
  std::string active_scenario_id;  // one of the scenarios' ids
  std::vector<WorkspaceBundleScenario> scenarios;
  ScenarioRuleRefs shared_rule_refs;
  ScenarioBundleRules rules;

  static constexpr std::string_view kName = "WorkspaceBundle";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"format"}, self.format);
    visit(Field{"version"}, self.version);
    visit(Field{"name"}, self.name);
    visit(Field{"activeScenarioId"}, self.active_scenario_id);
    visit(Field{"scenarios"}, self.scenarios);
    visit(Field{"sharedRuleRefs", Write::Always, Read::Default}, self.shared_rule_refs);
    visit(Field{"rules", Write::Always, Read::Default}, self.rules);
  }
  friend bool operator==(const WorkspaceBundle&, const WorkspaceBundle&) = default;
};

// The options of a scenario import. Only read.
struct ScenarioImportOptions {
  SharedRuleDisposition shared_rules = SharedRuleDisposition::Merge;

  static constexpr std::string_view kName = "ScenarioImportOptions";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"sharedRules", json_form::Write::Always, json_form::Read::Default},
          self.shared_rules);
  }
  friend bool operator==(const ScenarioImportOptions&, const ScenarioImportOptions&) = default;
};

// What a scenario import would do, and every finding that would stop it. Only written.
struct ScenarioImportPreview {
  std::string name;
  ScenarioRuleCounts rule_counts;
  std::vector<std::string> embedded_files;  // "{rule name}.{extension}"
  bool name_collision = false;
  std::vector<OmittedSharedRule> omitted_shared_rules;
  std::vector<std::string> unsatisfied_ssl_hosts;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;  // empty: importable (a name collision still refuses)

  static constexpr std::string_view kName = "ScenarioImportPreview";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    visit(Field{"name"}, self.name);
    visit(Field{"ruleCounts"}, self.rule_counts);
    visit(Field{"embeddedFiles"}, self.embedded_files);
    visit(Field{"nameCollision"}, self.name_collision);
    visit(Field{"omittedSharedRules"}, self.omitted_shared_rules);
    visit(Field{"unsatisfiedSslHosts"}, self.unsatisfied_ssl_hosts);
    visit(Field{"warnings"}, self.warnings);
    visit(Field{"errors"}, self.errors);
  }
  friend bool operator==(const ScenarioImportPreview&, const ScenarioImportPreview&) = default;
};

// What a workspace import would create, and every finding that would stop it. Only written.
struct WorkspaceImportPreview {
  std::string name;
  uint64_t scenario_count = 0;
  ScenarioRuleCounts rule_counts;
  uint64_t embedded_files = 0;
  std::vector<std::string> unsatisfied_ssl_hosts;  // sorted, each once
  std::vector<std::string> warnings;
  std::vector<std::string> errors;

  static constexpr std::string_view kName = "WorkspaceImportPreview";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    visit(Field{"name"}, self.name);
    visit(Field{"scenarioCount"}, self.scenario_count);
    visit(Field{"ruleCounts"}, self.rule_counts);
    visit(Field{"embeddedFiles"}, self.embedded_files);
    visit(Field{"unsatisfiedSslHosts"}, self.unsatisfied_ssl_hosts);
    visit(Field{"warnings"}, self.warnings);
    visit(Field{"errors"}, self.errors);
  }
  friend bool operator==(const WorkspaceImportPreview&, const WorkspaceImportPreview&) = default;
};

}  // namespace corvane::models
