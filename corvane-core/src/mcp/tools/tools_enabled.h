/*
 * Declares the wire shapes of two tools, one that reports five switches and one that flips a
 * single switch, together with the texts that describe them. Each shape lists its JSON keys once
 * in json_fields, pairing a key and its doc lines with a member, and a visitor supplied by the
 * caller does the actual work on each pair. A set request travels as a plain tool name, is turned
 * into a rule kind by tool_kind(), and only then reaches the application state. Failures come back
 * as an error text beside success = false.
 */
#pragma once
// The tool switch tools: read the five live switches of the running proxy, and set one switch of one
// scenario (the live one unless named). The switches belong to scenarios; the change is the scenario
// operation's, which stores, mirrors and announces it.

#include <optional>
#include <string>
#include <string_view>

#include "models/json_form.h"
#include "models/rule_common.h"

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools::tools_enabled {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;

struct GetToolsEnabledInput {
  static constexpr std::string_view kName = "GetToolsEnabledInput";
  static constexpr std::string_view kDoc[] = {"Empty input for getting tool states."};
  // Nothing is visited because the tool takes no arguments; the type still offers the same members
  // as the other shapes, so generic code can treat it alike.
  template <class Self, class V>
  static void json_fields(Self&, V&&) {}
  // With no data members, two inputs are always equal.
  friend bool operator==(const GetToolsEnabledInput&, const GetToolsEnabledInput&) = default;
};

// Stays an aggregate, since get() builds it from a braced list by position; adding a constructor
// or moving a member affects that call.
struct GetToolsEnabledOutput {
  bool map_local_enabled = false;
  bool breakpoints_enabled = false;
  bool block_list_enabled = false;
  bool network_conditioning_enabled = false;
  bool scripting_enabled = false;

  // The doc arrays are static, so they take no part in the defaulted comparison and add nothing to
  // the size of an object.
  static constexpr std::string_view kName = "GetToolsEnabledOutput";
  static constexpr std::string_view kDoc[] = {"Output from getting tool enabled states."};
  static constexpr std::string_view kMapLocalDoc[] = {"Whether Map Local is enabled."};
  static constexpr std::string_view kBreakpointsDoc[] = {"Whether Breakpoints is enabled."};
  static constexpr std::string_view kBlockListDoc[] = {"Whether Block List is enabled."};
  static constexpr std::string_view kConditioningDoc[] = {
      "Whether Network Conditioning (throttling) is enabled."};
  static constexpr std::string_view kScriptingDoc[] = {"Whether Scripting is enabled."};
  // Self is deduced, so one field list serves both a const object being written and a mutable one
  // being filled.
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    // The key is the public camelCase name and is independent of the member name; renaming the
    // member leaves the JSON alone, renaming the key changes the tool's contract.
    visit(Field{"mapLocalEnabled", Write::Always, Read::Required, kMapLocalDoc}, self.map_local_enabled);
    visit(Field{"breakpointsEnabled", Write::Always, Read::Required, kBreakpointsDoc},
          self.breakpoints_enabled);
    visit(Field{"blockListEnabled", Write::Always, Read::Required, kBlockListDoc}, self.block_list_enabled);
    visit(Field{"networkConditioningEnabled", Write::Always, Read::Required, kConditioningDoc},
          self.network_conditioning_enabled);
    visit(Field{"scriptingEnabled", Write::Always, Read::Required, kScriptingDoc}, self.scripting_enabled);
  }
  friend bool operator==(const GetToolsEnabledOutput&, const GetToolsEnabledOutput&) = default;
};

struct SetToolEnabledInput {
  // Kept as the raw text rather than a RuleKind, which also lets the error message quote exactly
  // what was sent.
  std::string tool;  // checked by the tool, so an unknown name is a failed result
  bool enabled = false;
  // The two coordinates are independent: either may be given without the other, and set() forwards
  // each one just as it came.
  std::optional<std::string> workspace_id;
  std::optional<std::string> scenario_id;

  // Exact names only: no trimming, no other case.
  std::optional<models::RuleKind> tool_kind() const;

  static constexpr std::string_view kName = "SetToolEnabledInput";
  // One array element per line of text; the empty element separates the summary from the longer
  // explanation.
  static constexpr std::string_view kDoc[] = {
      "Input for setting a tool's enabled state.",
      "",
      "Tool switches belong to a Scenario rather than to the app, so the two",
      "coordinates name which Scenario's switch to flip. Omitting them targets",
      "whatever is live, which is the interactive behaviour; naming them is how an",
      "authoring pass configures a Scenario it has not activated."};
  static constexpr std::string_view kToolDoc[] = {
      "The tool to enable/disable: \"mapLocal\", \"breakpoints\", \"blockList\",",
      "\"networkConditioning\", or \"scripting\"."};
  static constexpr std::string_view kEnabledDoc[] = {"Whether the tool should be enabled."};
  static constexpr std::string_view kWorkspaceDoc[] = {
      "Workspace owning the Scenario. Defaults to the active Workspace."};
  static constexpr std::string_view kScenarioDoc[] = {
      "Scenario whose switch changes. Defaults to that Workspace's active",
      "Scenario. A Scenario that is not live is updated without touching the", "running proxy."};
  // The key order here is tool, enabled, workspaceId, scenarioId, the same as the member order.
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"tool", Write::Always, Read::Required, kToolDoc}, self.tool);
    visit(Field{"enabled", Write::Always, Read::Required, kEnabledDoc}, self.enabled);
    // Unlike `tool` and `enabled`, the coordinates are marked Read::Default, so a request such as
    // {"tool":"scripting","enabled":true} is enough to name a switch.
    visit(Field{"workspaceId", Write::Always, Read::Default, kWorkspaceDoc}, self.workspace_id);
    visit(Field{"scenarioId", Write::Always, Read::Default, kScenarioDoc}, self.scenario_id);
  }
  friend bool operator==(const SetToolEnabledInput&, const SetToolEnabledInput&) = default;
};

// Starts out as a failure: set() raises `success` only after the state has accepted the change, so
// an early return needs to fill in nothing but the error.
struct SetToolEnabledOutput {
  bool success = false;
  // Holds either the invalid-name text or the error handed back by the scenario operation; it
  // stays empty on success.
  std::optional<std::string> error;

  static constexpr std::string_view kName = "SetToolEnabledOutput";
  static constexpr std::string_view kDoc[] = {"Output from setting a tool's enabled state."};
  static constexpr std::string_view kSuccessDoc[] = {"Whether the operation was successful."};
  static constexpr std::string_view kErrorDoc[] = {"Error message if the tool name was invalid."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, kSuccessDoc}, self.success);
    visit(Field{"error", Write::WhenPresent, Read::Optional, kErrorDoc}, self.error);
  }
  friend bool operator==(const SetToolEnabledOutput&, const SetToolEnabledOutput&) = default;
};

inline constexpr std::string_view kGetDescription =
    "Get the enabled/disabled state of all Corvane debugging tools";
// Repeats the accepted names in prose, as kToolDoc and the error text in set() do, so a new switch
// name has to be added in all three.
inline constexpr std::string_view kSetDescription =
    "Enable or disable a Corvane debugging tool (mapLocal, breakpoints, blockList, networkConditioning, or "
    "scripting). A tool switch belongs to a Scenario, not to the app: pass workspaceId and scenarioId to "
    "configure a Scenario you have not activated, or omit both to flip the live Scenario's switch.";

// Takes the state as const: reading the switches changes nothing.
GetToolsEnabledOutput get(const state::AppState& state);
SetToolEnabledOutput set(state::AppState& state, const SetToolEnabledInput& input);

}  // namespace corvane::mcp::tools::tools_enabled
