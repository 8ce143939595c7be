#pragma once
// A scenario's five tool switches and its pass-through declaration.

#include <cstdint>
#include <string>
#include <vector>

#include "models/json_form.h"
#include "models/per_rule_kind.h"
#include "models/rule_common.h"

namespace corvane::models {

// Which rule tools are on while a scenario is active. All five are required on input.
struct ScenarioToolStates : PerKind<bool> {
  // The five keys, shared with the workspace's live switches, which differ only in what may be missing.
  template <class Self, class V>
  static void switch_fields(Self& self, V& visit, json_form::Read last_three) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"mapLocalEnabled"}, self.map_local);
    visit(Field{"breakpointsEnabled"}, self.breakpoints);
    visit(Field{"blockListEnabled", Write::Always, last_three}, self.block_list);
    visit(Field{"networkConditioningEnabled", Write::Always, last_three}, self.network_conditioning);
    visit(Field{"scriptingEnabled", Write::Always, last_three}, self.scripting);
  }

  static constexpr std::string_view kName = "ScenarioToolStates";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    switch_fields(self, visit, json_form::Read::Required);
  }
  friend bool operator==(const ScenarioToolStates&, const ScenarioToolStates&) = default;
};

// The workspace's live tool switches ("tools_enabled.json"); written exactly as ScenarioToolStates, and
// read with the three later switches off when missing.
struct ToolsEnabledConfig {
  ScenarioToolStates switches;

  static constexpr std::string_view kName = "ToolsEnabledConfig";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    ScenarioToolStates::switch_fields(self.switches, visit, json_form::Read::Default);
  }
  friend bool operator==(const ToolsEnabledConfig&, const ToolsEnabledConfig&) = default;
};

// The same switches as the rule library reads them from "tools_enabled.json"; only the name its read
// errors carry differs.
struct WorkspaceToolsEnabled {
  ScenarioToolStates switches;

  static constexpr std::string_view kName = "WorkspaceToolsEnabled";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    ToolsEnabledConfig::json_fields(self, visit);
  }
  friend bool operator==(const WorkspaceToolsEnabled&, const WorkspaceToolsEnabled&) = default;
};

// What the proxy does with requests no rule answers.
enum class PassthroughMode : uint8_t { Allow, DenyUnmatched, DenyAll };

}  // namespace corvane::models

template <>
struct corvane::models::json_form::EnumForm<corvane::models::PassthroughMode> {
  static constexpr std::string_view kName = "PassthroughMode";
  static constexpr std::array<std::string_view, 3> kSpellings = {"allow", "denyUnmatched", "denyAll"};
};

namespace corvane::models {

// A scenario's pass-through containment. Held as given: the engine checks and normalises the hosts
// before it applies a declaration.
struct ScenarioPassthrough {
  PassthroughMode mode = PassthroughMode::Allow;
  std::vector<std::string> allow_hosts;  // exact names or "*." wildcards, order and duplicates kept

  static constexpr std::string_view kName = "ScenarioPassthrough";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"mode"}, self.mode);
    visit(json_form::Field{"allowHosts", json_form::Write::WhenNotEmpty, json_form::Read::Default},
          self.allow_hosts);
  }
  friend bool operator==(const ScenarioPassthrough&, const ScenarioPassthrough&) = default;
};

}  // namespace corvane::models
