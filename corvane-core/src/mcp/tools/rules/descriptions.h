#pragma once
// The catalog descriptions of the rule tools, exactly as agents read them.

#include <string_view>

#include "base/literal.h"

namespace corvane::mcp::tools::rule_tools {

// What every rule listing says of the Workspace it lists.
inline constexpr base::Literal kWorkspaceNote =
    "Name workspaceId to inspect an inactive Workspace without activating it; omit it for the active "
    "Workspace.";

inline constexpr std::string_view kAddMapLocalRule =
    "Add a Map Local rule that serves an inline body, a local file, or a remote HTTP(S) asset URL for "
    "matching "
    "requests";
inline constexpr std::string_view kUpdateMapLocalRule = "Update an existing Map Local rule";
inline constexpr std::string_view kRemoveMapLocalRule = "Remove a Map Local rule by its ID";
inline constexpr std::string_view kListMapLocalRules =
    base::joined<"List Map Local rules in a Workspace. ", kWorkspaceNote>;
inline constexpr std::string_view kAddBreakpoint =
    "Add a Breakpoint rule to pause matching HTTP requests or responses for inspection";
inline constexpr std::string_view kUpdateBreakpoint = "Update an existing Breakpoint rule";
inline constexpr std::string_view kRemoveBreakpoint = "Remove a Breakpoint rule by its ID";
inline constexpr std::string_view kListBreakpoints =
    base::joined<"List Breakpoint rules in a Workspace. ", kWorkspaceNote>;
inline constexpr std::string_view kAddBlockRule =
    "Add a Block rule to block matching HTTP requests. The action decides what the client sees: the default "
    "403 "
    "is an answer, so a caller testing retry, backoff or offline handling wants closeConnection or hang "
    "instead, "
    "which produce the transport failures those paths key on.";
inline constexpr std::string_view kUpdateBlockRule = "Update an existing Block rule";
inline constexpr std::string_view kRemoveBlockRule = "Remove a Block rule by its ID";
inline constexpr std::string_view kListBlockRules =
    base::joined<"List Block List rules in a Workspace. ", kWorkspaceNote,
                 " A rule reporting tunnelGap provably cannot fire on the host it names, because that host "
                 "is not TLS-intercepted and the rule narrows past what a blind CONNECT carries.">;
inline constexpr std::string_view kAddThrottleRule =
    "Add a Network Conditioning rule that adds delays to matching HTTP requests and/or responses";
inline constexpr std::string_view kUpdateThrottleRule = "Update an existing Network Conditioning rule";
inline constexpr std::string_view kRemoveThrottleRule = "Remove a Network Conditioning rule by its ID";
inline constexpr std::string_view kListThrottleRules =
    base::joined<"List Network Conditioning rules in a Workspace. ", kWorkspaceNote>;
inline constexpr std::string_view kAddScriptRule =
    "Add a Scripting rule that runs a Rhai script to mutate matching HTTP requests and/or responses";
inline constexpr std::string_view kUpdateScriptRule = "Update an existing Scripting rule";
inline constexpr std::string_view kRemoveScriptRule = "Remove a Scripting rule by its ID";
inline constexpr std::string_view kListScriptRules =
    base::joined<"List Scripting rules in a Workspace. ", kWorkspaceNote>;
inline constexpr std::string_view kListRules = base::joined<
    "List Map Local, Breakpoint, Block List, Network Conditioning, and Scripting rules in one call. Filters "
    "apply across every tool. ",
    kWorkspaceNote, " Results identify the inspected Workspace and tag every rule with its owning tool.">;
inline constexpr std::string_view kSetPriority =
    "Set a rule's explicit precedence so it wins or loses against overlapping rules. Higher priority wins; "
    "rules "
    "that share a band still resolve oldest-first, which is how every rule behaves until a priority is set. "
    "Omit "
    "priority to clear it. Precedence is deliberately not part of the update tools: those replace the whole "
    "rule, so they would wipe it on every unrelated edit.";
inline constexpr std::string_view kAssign =
    "Assign an existing rule to a Scenario or to the Workspace's Shared set, or unassign it. This is how one "
    "rule "
    "answers traffic in several Scenarios: without it a baseline fixture has to be duplicated per Scenario, "
    "which "
    "multiplies the rules a Workspace needs. Pass assigned: false to remove the reference; removing the last "
    "one "
    "leaves the rule in the Rule Library, stored but matching nothing. Returns the rule's membership after "
    "the "
    "change.";
inline constexpr std::string_view kAnnotate =
    "Set or clear a rule's externalKey and free-form tags. Like priority, annotations are deliberately not "
    "part "
    "of the update tools: those replace the whole rule, so they would wipe an annotation on every unrelated "
    "edit. Omitted fields are left alone; an empty string clears the key and an empty object clears the "
    "tags. "
    "External keys are unique across the Workspace.";

}  // namespace corvane::mcp::tools::rule_tools
