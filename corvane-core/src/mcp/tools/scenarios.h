/*
 * Pairs the description text of each scenario tool with the function that carries it out. A
 * function takes the application state and an input struct and returns an output struct holding
 * either the result or an error message, so an expected failure comes back as a value. The structs
 * and their conversions come from scenario_types.h. The descriptions make promises about
 * behaviour, so a change to a function or to the state operation behind it may need a change of
 * text here too.
 */
#pragma once
// The scenario tools: list, create, update, duplicate, delete, preview and activate the scenarios of a
// workspace, and declare their containment, SSL prerequisites and tags. Each body calls one scenario
// operation of the application state, which validates, stores and announces; the operation's message
// is the answer's error unchanged.

#include <string_view>

#include "mcp/tools/scenario_types.h"

namespace corvane::state {
// A forward declaration is enough because the functions below take the state by reference; code
// that calls its members must include the full header.
class AppState;
}

namespace corvane::mcp::tools::scenarios {

inline constexpr std::string_view kListDescription =
    "List a Workspace's Scenarios, active Scenario ID, Shared Rule references, and per-Scenario tool states";
// The closing promise rests on create converting the containment before it calls the state. The
// sentence about the five tools rests on the defaults of the scenario draft, so the two must
// change together.
inline constexpr std::string_view kCreateDescription =
    "Create an empty Scenario in a Workspace without activating it. It starts with all five rule tools "
    "enabled unless initialToolStates says otherwise, so its rules answer traffic as soon as it is "
    "activated. Containment, SSL prerequisites, and tags can be declared here instead of through their own "
    "tools; an invalid declaration creates nothing.";
inline constexpr std::string_view kUpdateDescription =
    "Update a Scenario's name, acceptance criteria, expected outcome, and ticket URL";
inline constexpr std::string_view kDuplicateDescription =
    "Duplicate a Scenario's metadata, rule references, and tool states under a unique name";
inline constexpr std::string_view kDeleteDescription =
    "Delete a Scenario. The last Scenario in a Workspace cannot be deleted.";
// The hex escapes spell out UTF-8 bytes, which keeps the literal independent of the source file's
// encoding. A hex escape runs on through every following hex digit, so the space after the last
// one is needed to end it.
inline constexpr std::string_view kPreviewDescription =
    "Preview how many effective rules and which tool states would change before activating a Scenario. Also "
    "reports provably shadowed rules, the containment it would install, declared SSL hosts this machine "
    "does not decrypt, and warnings \xE2\x80\x94 rules sitting under a tool the Scenario switches off would "
    "never fire.";
// Re-activation works as described only while activate passes every request on to the state; a
// shortcut for an already active scenario would break it.
inline constexpr std::string_view kActivateDescription =
    "Activate a Scenario in the active Workspace and atomically apply its effective rules, tool states, and "
    "pass-through containment. Returns the containment now in force, any declared SSL host this machine "
    "does not decrypt, and warnings about rules that cannot fire under the Scenario's own tool switches "
    "\xE2\x80\x94 each of those is a rule that will silently never match, which is what makes a run green "
    "for the wrong reason. Re-activating the live Scenario re-asserts its containment, which is how you get "
    "back to a sealed proxy after a manual override.";
// Leaving the field out is a command here, whereas in create it merely keeps the draft's default.
inline constexpr std::string_view kSetPassthroughDescription =
    "Declare the pass-through containment a Scenario installs when it is activated, so a sealed environment "
    "travels with the Scenario and its bundle instead of being set by hand on every machine. Takes effect "
    "immediately if the Scenario is live. Omit `passthrough` to clear the declaration \xE2\x80\x94 a "
    "Scenario that declares nothing reverts containment a previous Scenario installed but leaves a manually "
    "set policy alone. Containment is never restored at launch: Corvane always starts in 'allow'.";
inline constexpr std::string_view kSetSslPrerequisitesDescription =
    "Declare the hosts a Scenario needs Corvane to decrypt for its HTTPS rules to match. Travels in the "
    "bundle; import and activation report which of them this machine does not intercept. Nothing is applied "
    "automatically, because SSL host configuration is global rather than Workspace-scoped.";
// Tags are replaced as a set: sending one new tag to a scenario that has two leaves one, so a
// caller who wants to add must send the old ones as well.
inline constexpr std::string_view kSetTagsDescription =
    "Replace a Scenario's free-form key/value labels. Sorted on write, so a bundle exported before and after "
    "an unrelated change still diffs cleanly.";

// The one tool that takes the state as const.
ListScenariosOutput list(const state::AppState& state, const ListScenariosInput& input);
// Taken by value because the body moves the containment, hosts and tags out of it; set_passthrough
// does so for the same reason.
ScenarioMutationOutput create(state::AppState& state, CreateScenarioInput input);
ScenarioMutationOutput update(state::AppState& state, const UpdateScenarioInput& input);
ScenarioMutationOutput duplicate(state::AppState& state, const DuplicateScenarioInput& input);
ScenarioOperationOutput delete_scenario(state::AppState& state, const ScenarioTargetInput& input);
PreviewScenarioActivationOutput preview_activation(state::AppState& state, const ScenarioTargetInput& input);
ScenarioOperationOutput activate(state::AppState& state, const ScenarioTargetInput& input);
ScenarioMutationOutput set_passthrough(state::AppState& state, SetScenarioPassthroughInput input);
ScenarioMutationOutput set_ssl_prerequisites(state::AppState& state,
                                             const SetScenarioSslPrerequisitesInput& input);
ScenarioMutationOutput set_tags(state::AppState& state, const SetScenarioTagsInput& input);

}  // namespace corvane::mcp::tools::scenarios
