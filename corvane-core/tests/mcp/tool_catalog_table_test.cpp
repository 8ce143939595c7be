// The catalog as a whole against its fixed table: every registered tool carries the name, kind and
// exact description of its row, agents read each tool's members in the order the protocol shows them,
// and every tool the server's instructions send an agent to is one it can call.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/identity.h"
#include "mcp/tool_fixture.h"
#include "mcp/tools/tool_host_adapter.h"

namespace corvane::mcp::tools {
namespace {

using testing::Json;
using testing::ToolFixture;

// Pins the tool catalog to a hand-written table and checks three things against it: the registry,
// the text of a tools listing, and the tool names in the server's instructions. The table and the
// registry are compared in both directions, so a tool added, dropped or reworded on one side alone
// fails. The helpers look names up in one side or the other and turn leftovers into readable
// failure messages. The tests share nothing but the constant table, since the fixture builds a
// fresh state and handler for each one, and they can run in any order.
struct Row {
  // The key that rows and registered tools are matched on, compared in full and with case. The
  // view points at a string literal, so it stays valid for the whole run, and the helpers below
  // can hand it out without copying.
  std::string_view name;
  // Written out by hand and not derived from the name, so a tool whose kind changes in the
  // registry needs its row changed too. Similar names do not imply one kind: corvane_ssl_listHosts
  // is Sync while corvane_mapLocal_listRules is SyncOrError.
  ToolKind kind;
  // Compared byte for byte. Adjacent literals are joined with nothing between them, so the space
  // at the end of a wrapped piece is part of the text, and losing it joins two words. The dash is
  // spelled as its three UTF-8 bytes, and the literal ends right after it because a hex escape
  // takes in any hex digits that follow.
  std::string_view description;
};

// The 87 tools, in registration order, each with the description agents read, word for word.
constexpr Row kRows[] = {
    {"corvane_workspaces_list", ToolKind::Sync, "List all Corvane Workspaces and the active Workspace ID"},
    {"corvane_workspaces_create", ToolKind::Sync, "Create a Workspace and make it active."},
    {"corvane_workspaces_rename", ToolKind::Sync, "Rename an existing Corvane Workspace"},
    {"corvane_workspaces_delete", ToolKind::Sync,
     "Delete a Workspace and its rules. The last Workspace cannot be deleted."},
    {"corvane_workspaces_activate", ToolKind::Sync,
     "Activate a Workspace, atomically replacing the proxy's live rules with that Workspace's active "
     "Scenario"},
    {"corvane_scenarios_list", ToolKind::Sync,
     "List a Workspace's Scenarios, active Scenario ID, Shared Rule references, and per-Scenario tool "
     "states"},
    {"corvane_scenarios_create", ToolKind::Sync,
     "Create an empty Scenario in a Workspace without activating it. It starts with all five rule tools "
     "enabled unless initialToolStates says otherwise, so its rules answer traffic as soon as it is "
     "activated. Containment, SSL prerequisites, and tags can be declared here instead of through their own "
     "tools; an invalid declaration creates nothing."},
    {"corvane_scenarios_update", ToolKind::Sync,
     "Update a Scenario's name, acceptance criteria, expected outcome, and ticket URL"},
    {"corvane_scenarios_duplicate", ToolKind::Sync,
     "Duplicate a Scenario's metadata, rule references, and tool states under a unique name"},
    {"corvane_scenarios_delete", ToolKind::Sync,
     "Delete a Scenario. The last Scenario in a Workspace cannot be deleted."},
    {"corvane_scenarios_previewActivation", ToolKind::Sync,
     "Preview how many effective rules and which tool states would change before activating a Scenario. Also "
     "reports provably shadowed rules, the containment it would install, declared SSL hosts this machine "
     "does not decrypt, and warnings \xE2\x80\x94"
     " rules sitting under a tool the Scenario switches off would never fire."},
    {"corvane_scenarios_activate", ToolKind::Sync,
     "Activate a Scenario in the active Workspace and atomically apply its effective rules, tool states, and "
     "pass-through containment. Returns the containment now in force, any declared SSL host this machine "
     "does not decrypt, and warnings about rules that cannot fire under the Scenario's own tool switches "
     "\xE2\x80\x94"
     " each of those is a rule that will silently never match, which is what makes a run green for the wrong "
     "reason. Re-activating the live Scenario re-asserts its containment, which is how you get back to a "
     "sealed proxy after a manual override."},
    {"corvane_scenarios_setPassthrough", ToolKind::Sync,
     "Declare the pass-through containment a Scenario installs when it is activated, so a sealed environment "
     "travels with the Scenario and its bundle instead of being set by hand on every machine. Takes effect "
     "immediately if the Scenario is live. Omit `passthrough` to clear the declaration \xE2\x80\x94"
     " a Scenario that declares nothing reverts containment a previous Scenario installed but leaves a "
     "manually set policy alone. Containment is never restored at launch: Corvane always starts in 'allow'."},
    {"corvane_scenarios_setSslPrerequisites", ToolKind::Sync,
     "Declare the hosts a Scenario needs Corvane to decrypt for its HTTPS rules to match. Travels in the "
     "bundle; import and activation report which of them this machine does not intercept. Nothing is applied "
     "automatically, because SSL host configuration is global rather than Workspace-scoped."},
    {"corvane_scenarios_setTags", ToolKind::Sync,
     "Replace a Scenario's free-form key/value labels. Sorted on write, so a bundle exported before and "
     "after an unrelated change still diffs cleanly."},
    {"corvane_scenarios_export", ToolKind::Async,
     "Export a Scenario to a portable bundle file at an absolute path, embedding every referenced rule and "
     "Map Local fixture. Returns the path, the exact file SHA-256, a portable content SHA-256 that "
     "normalizes generated rule ids/timestamps and embedded-file source paths, the content normalization "
     "version that must be stored with that digest, its size, and warnings worth fixing before the file is "
     "committed (a Scenario exporting rules under a switched-off tool ships fixtures that do nothing on the "
     "importing machine) \xE2\x80\x94"
     " the bundle is a file rather than a tool payload because it can reach 128 MiB, and because the point "
     "is to commit it next to the code it mocks. The parent directory must exist."},
    {"corvane_scenarios_importPreview", ToolKind::Async,
     "Dry-run importing a bundle file: reports the rules it would create, the fixtures it would write, and "
     "whether the Scenario name collides. Nothing is written. Set sharedRules to 'omit' to see what dropping "
     "the source's Shared Rules would leave behind."},
    {"corvane_scenarios_import", ToolKind::Async,
     "Import a bundle file as a new Scenario with fresh rule ids. The Scenario is created but not activated. "
     "sharedRules 'omit' imports only what the Scenario references directly and reports every rule it "
     "dropped."},
    {"corvane_mapLocal_addRule", ToolKind::Sync,
     "Add a Map Local rule that serves an inline body, a local file, or a remote HTTP(S) asset URL for "
     "matching requests"},
    {"corvane_mapLocal_updateRule", ToolKind::Sync, "Update an existing Map Local rule"},
    {"corvane_mapLocal_removeRule", ToolKind::Sync, "Remove a Map Local rule by its ID"},
    {"corvane_mapLocal_listRules", ToolKind::SyncOrError,
     "List Map Local rules in a Workspace. Name workspaceId to inspect an inactive Workspace without "
     "activating it; omit it for the active Workspace."},
    {"corvane_breakpoints_addRule", ToolKind::Sync,
     "Add a Breakpoint rule to pause matching HTTP requests or responses for inspection"},
    {"corvane_breakpoints_updateRule", ToolKind::Sync, "Update an existing Breakpoint rule"},
    {"corvane_breakpoints_removeRule", ToolKind::Sync, "Remove a Breakpoint rule by its ID"},
    {"corvane_breakpoints_listRules", ToolKind::SyncOrError,
     "List Breakpoint rules in a Workspace. Name workspaceId to inspect an inactive Workspace without "
     "activating it; omit it for the active Workspace."},
    {"corvane_breakpoints_listPending", ToolKind::Sync,
     "List the requests and responses Breakpoint rules are holding paused right now, oldest first. Poll this "
     "after arming a rule: a paused request blocks its client until something releases it, and each entry "
     "reports the deadline after which Corvane releases it as aborted. Act on an entry with "
     "corvane_breakpoints_resolve or corvane_breakpoints_cancel. Values are redacted when MCP privacy "
     "protection is enabled, which is why the resolve tool takes header edits as a patch."},
    {"corvane_breakpoints_resolve", ToolKind::Sync,
     "Release a paused request or response, optionally rewriting it first \xE2\x80\x94"
     " this is the intercept-and-modify loop. Headers are a patch (setHeaders / removeHeaders) applied to "
     "the paused message, so you never restate the ones you are not changing and never echo back a redacted "
     "value. A request hit takes url; a response hit takes statusCode; both take body. Naming a field the "
     "paused phase cannot apply is rejected and leaves the request paused. A replacement body is sent as "
     "given: Corvane restates Content-Length and drops the Content-Encoding that described the bytes it "
     "replaced."},
    {"corvane_breakpoints_cancel", ToolKind::Sync,
     "Abort a paused request or response. Its client receives a 499, exactly as it would from the Abort "
     "button in the breakpoint editor. Use it to test how a client handles a dropped call; use "
     "corvane_breakpoints_resolve to let one through."},
    {"corvane_blockList_addRule", ToolKind::Sync,
     "Add a Block rule to block matching HTTP requests. The action decides what the client sees: the default "
     "403 is an answer, so a caller testing retry, backoff or offline handling wants closeConnection or hang "
     "instead, which produce the transport failures those paths key on."},
    {"corvane_blockList_updateRule", ToolKind::Sync, "Update an existing Block rule"},
    {"corvane_blockList_removeRule", ToolKind::Sync, "Remove a Block rule by its ID"},
    {"corvane_blockList_listRules", ToolKind::SyncOrError,
     "List Block List rules in a Workspace. Name workspaceId to inspect an inactive Workspace without "
     "activating it; omit it for the active Workspace. A rule reporting tunnelGap provably cannot fire on "
     "the host it names, because that host is not TLS-intercepted and the rule narrows past what a blind "
     "CONNECT carries."},
    {"corvane_networkConditioning_addRule", ToolKind::Sync,
     "Add a Network Conditioning rule that adds delays to matching HTTP requests and/or responses"},
    {"corvane_networkConditioning_updateRule", ToolKind::Sync,
     "Update an existing Network Conditioning rule"},
    {"corvane_networkConditioning_removeRule", ToolKind::Sync,
     "Remove a Network Conditioning rule by its ID"},
    {"corvane_networkConditioning_listRules", ToolKind::SyncOrError,
     "List Network Conditioning rules in a Workspace. Name workspaceId to inspect an inactive Workspace "
     "without activating it; omit it for the active Workspace."},
    {"corvane_scripting_addRule", ToolKind::Sync,
     "Add a Scripting rule that runs a Rhai script to mutate matching HTTP requests and/or responses"},
    {"corvane_scripting_updateRule", ToolKind::Sync, "Update an existing Scripting rule"},
    {"corvane_scripting_removeRule", ToolKind::Sync, "Remove a Scripting rule by its ID"},
    {"corvane_scripting_listRules", ToolKind::SyncOrError,
     "List Scripting rules in a Workspace. Name workspaceId to inspect an inactive Workspace without "
     "activating it; omit it for the active Workspace."},
    {"corvane_rules_list", ToolKind::SyncOrError,
     "List Map Local, Breakpoint, Block List, Network Conditioning, and Scripting rules in one call. Filters "
     "apply across every tool. Name workspaceId to inspect an inactive Workspace without activating it; omit "
     "it for the active Workspace. Results identify the inspected Workspace and tag every rule with its "
     "owning tool."},
    {"corvane_rules_setPriority", ToolKind::Sync,
     "Set a rule's explicit precedence so it wins or loses against overlapping rules. Higher priority wins; "
     "rules that share a band still resolve oldest-first, which is how every rule behaves until a priority "
     "is set. Omit priority to clear it. Precedence is deliberately not part of the update tools: those "
     "replace the whole rule, so they would wipe it on every unrelated edit."},
    {"corvane_rules_createBatch", ToolKind::Sync,
     "Create, refresh, or explicitly prune with up to 200 operations across all five rule tools in one "
     "atomic call. The whole batch is validated first and then committed together \xE2\x80\x94"
     " one disk write and one matcher rebuild per affected tool instead of one per rule \xE2\x80\x94"
     " so a failure never leaves a half-built Scenario. Entries use the same shape as the single-rule add "
     "tools, tagged with `tool`. An entry whose `externalKey` already belongs to a rule in the target "
     "Workspace is content-compared: changed content refreshes that rule in place while normalized content "
     "identical to the stored rule keeps its `updatedAt` and hit counter and is reported as unchanged. Pass "
     "stale keys in `pruneExternalKeys` to delete their rules and Scenario references in the same "
     "transaction; missing keys are successful no-ops. Submission order decides precedence among newly "
     "created rules that share the neutral priority band, so list narrow fixtures before catch-alls. Pass "
     "`workspaceId` to author into a Workspace without activating it; omit it to use the active one."},
    {"corvane_rules_assign", ToolKind::Sync,
     "Assign an existing rule to a Scenario or to the Workspace's Shared set, or unassign it. This is how "
     "one rule answers traffic in several Scenarios: without it a baseline fixture has to be duplicated per "
     "Scenario, which multiplies the rules a Workspace needs. Pass assigned: false to remove the reference; "
     "removing the last one leaves the rule in the Rule Library, stored but matching nothing. Returns the "
     "rule's membership after the change."},
    {"corvane_rules_annotate", ToolKind::Sync,
     "Set or clear a rule's externalKey and free-form tags. Like priority, annotations are deliberately not "
     "part of the update tools: those replace the whole rule, so they would wipe an annotation on every "
     "unrelated edit. Omitted fields are left alone; an empty string clears the key and an empty object "
     "clears the tags. External keys are unique across the Workspace."},
    {"corvane_ssl_addHost", ToolKind::Sync,
     "Add an SSL host for HTTPS interception (requires CA certificate to be trusted). A host already in the "
     "list is not added again: its entry is returned, and enabled when `enabled` is true."},
    {"corvane_ssl_updateHost", ToolKind::Sync, "Update an existing SSL host"},
    {"corvane_ssl_removeHost", ToolKind::Sync, "Remove an SSL host by its ID"},
    {"corvane_ssl_listHosts", ToolKind::Sync, "List all SSL hosts configured for HTTPS interception"},
    {"corvane_tools_getEnabled", ToolKind::Sync,
     "Get the enabled/disabled state of all Corvane debugging tools"},
    {"corvane_tools_setEnabled", ToolKind::Sync,
     "Enable or disable a Corvane debugging tool (mapLocal, breakpoints, blockList, networkConditioning, or "
     "scripting). A tool switch belongs to a Scenario, not to the app: pass workspaceId and scenarioId to "
     "configure a Scenario you have not activated, or omit both to flip the live Scenario's switch."},
    {"corvane_requests_list", ToolKind::Sync,
     "List captured HTTP requests. Supports Corvane advanced query filters, newest/oldest ordering, and "
     "bounded pagination; response bodies are never included. Filterable fields include client, simulatorId "
     "(an iOS Simulator's UDID), sessionId, scenarioId, answeredByOrigin, answeringRuleId, answeringRuleKey, "
     "responseTool, and corvaneInternal \xE2\x80\x94"
     " use them to scope a machine-wide capture to the app under test. A replay keeps the client and "
     "simulatorId of the request it resends, so it matches both; its requestTools holds repeat."},
    {"corvane_requests_clear", ToolKind::Sync,
     "Delete all captured requests from the traffic log. Call at the start of every exploration pass so "
     "captured traffic reflects only the current run. Returns the number of records cleared."},
    {"corvane_requests_listUnmatched", ToolKind::Sync,
     "List captured requests that matched no Map Local rule, deduplicated by method and URL pattern. This is "
     "the work queue for fixture generation: each entry is an endpoint the app asked for that you have not "
     "mocked yet, with a glob you can pass straight to corvane_mapLocal_addRule."},
    {"corvane_requests_getRequest", ToolKind::Sync,
     "Get one captured HTTP request by ID, including headers and a bounded body. Sensitive values are "
     "redacted when MCP privacy protection is enabled."},
    {"corvane_requests_getResponse", ToolKind::Sync,
     "Get the captured HTTP response for a request ID, including headers and a bounded body. Sensitive "
     "values are redacted when MCP privacy protection is enabled."},
    {"corvane_savedRequests_list", ToolKind::Async,
     "List saved request snapshots newest first with bounded pagination. Bodies are omitted and sensitive "
     "URL values are redacted when MCP privacy protection is enabled."},
    {"corvane_savedRequests_save", ToolKind::Async,
     "Save a captured HTTPS request and its current response as an immutable snapshot. SSL interception must "
     "be enabled for the request. Repeating the call for the same captured request is idempotent."},
    {"corvane_savedRequests_getRequest", ToolKind::Async,
     "Get one saved HTTP request by saved request ID, including headers and a bounded body. Sensitive values "
     "are redacted when MCP privacy protection is enabled."},
    {"corvane_savedRequests_getResponse", ToolKind::Async,
     "Get the response stored with a saved request, including headers, a bounded body, tool markers, and the "
     "Map Local rule that answered it. Sensitive values are redacted when MCP privacy protection is "
     "enabled."},
    {"corvane_savedRequests_remove", ToolKind::Async,
     "Permanently remove one saved request snapshot by its saved request ID"},
    {"corvane_requests_replay", ToolKind::Async,
     "Resend a captured request and return the response \xE2\x80\x94"
     " status, headers, a bounded body, and the round-trip duration. Pass requestId to start from a captured "
     "request and edit it with method, url, setHeaders / removeHeaders, and body; pass method and url "
     "instead to send one outright. Headers are a patch so you never restate the ones you are not changing, "
     "and never echo back a redacted value. The replay is logged as a new request (its id is returned) and "
     "marked with the Repeat tool, exactly like one sent from the Repeat editor. Response values are "
     "redacted when MCP privacy protection is enabled."},
    {"corvane_proxy_start", ToolKind::Async, "Start the Corvane HTTP/HTTPS proxy server"},
    {"corvane_proxy_stop", ToolKind::Async, "Stop the Corvane HTTP/HTTPS proxy server"},
    {"corvane_proxy_status", ToolKind::Sync, "Get the current status of the Corvane proxy server"},
    {"corvane_passthrough_setMode", ToolKind::Sync,
     "Set what the proxy does with a request that matched no Map Local rule. 'allow' forwards upstream "
     "(default, current behavior). 'denyUnmatched' returns a synthetic error without contacting the origin. "
     "'denyAll' blocks every request regardless of matching. Use denyUnmatched during exploration so a "
     "missing mock cannot reach production. Accepts an optional allowHosts list for hosts that must stay "
     "reachable. The mode resets to 'allow' when Corvane restarts."},
    {"corvane_passthrough_getMode", ToolKind::Sync,
     "Return the current pass-through mode, its source (default, manual, or scenario), and any host "
     "allowlist. Call before a run to confirm containment is active."},
    {"corvane_session_start", ToolKind::Sync,
     "Open a named capture session and tag all subsequent captures with its id. Use instead of "
     "corvane_requests_clear when you need to compare runs rather than discard the previous one. Any session "
     "still open is closed first. Returns sessionId."},
    {"corvane_session_end", ToolKind::Sync,
     "Close a capture session and return its request count, duration, answeredByOriginCount false-pass "
     "signal, and overlapping response-tool breakdown. Defaults to the open session. Pass-Through denials "
     "are counted under passthrough. Accepts the same optional filter as corvane_session_summary; Corvane's "
     "own traffic is always reported separately as corvaneInternalCount."},
    {"corvane_session_summary", ToolKind::Sync,
     "Return a capture session's current request count, duration, answeredByOriginCount false-pass signal, "
     "and overlapping response-tool breakdown without closing it. Defaults to the open session. Pass-Through "
     "denials are counted under passthrough. Pass an optional filter (same shape as corvane_requests_list) "
     "to scope the counts to the app under test \xE2\x80\x94"
     " on a machine-wide proxy an unscoped answeredByOriginCount includes every other process on the host. "
     "Corvane's own MCP and certificate traffic is always excluded and reported as corvaneInternalCount."},
    {"corvane_trafficSessions_list", ToolKind::Async,
     "List traffic sessions, newest first: the named, persistent request collections the app's Sessions list "
     "shows, each with its scope, request count, and whether it is recording. Not the capture sessions of "
     "corvane_session_*, which only tag the live log."},
    {"corvane_trafficSessions_create", ToolKind::Async,
     "Create a traffic session: a named, persistent copy of captured exchanges that outlives the traffic log "
     "and exports as HAR. scope picks what it collects and capture whether it copies the requests captured "
     "so far, records new ones, or both. A recording runs until corvane_trafficSessions_stopRecording, "
     "stopAfterSecs, the session filling at 25,000 requests, or Corvane quitting; at most 5 sessions record "
     "at once."},
    {"corvane_trafficSessions_rename", ToolKind::Async, "Rename a traffic session"},
    {"corvane_trafficSessions_delete", ToolKind::Async,
     "Permanently delete a traffic session and every request it holds, stopping its recording first"},
    {"corvane_trafficSessions_startRecording", ToolKind::Async,
     "Record into an existing traffic session again, with the scope it was created with. includeExisting "
     "also copies the matching requests captured before now; replace empties the session first. A session "
     "created from a selection of requests cannot record, because no rule says what else belongs in it."},
    {"corvane_trafficSessions_stopRecording", ToolKind::Async,
     "Stop a traffic session's recording after writing everything it captured, and return the session with "
     "its final request count. A session that is not recording is returned unchanged."},
    {"corvane_trafficSessions_listRequests", ToolKind::Async,
     "List the requests a traffic session holds, with bounded pagination; bodies are never included. A "
     "recording writes what it captured before the page is read, so a request you just provoked is listed. "
     "URLs are redacted when MCP privacy protection is enabled. Read one entry in full with "
     "corvane_trafficSessions_getRequest and _getResponse."},
    {"corvane_trafficSessions_getRequest", ToolKind::Async,
     "Get one request a traffic session holds, by the entry ID corvane_trafficSessions_listRequests returns, "
     "including headers and a bounded body. Sensitive values are redacted when MCP privacy protection is "
     "enabled."},
    {"corvane_trafficSessions_getResponse", ToolKind::Async,
     "Get the response stored with a traffic session entry, including headers, a bounded body, tool markers, "
     "and the Map Local rule that answered it. Sensitive values are redacted when MCP privacy protection is "
     "enabled."},
    {"corvane_trafficSessions_exportHar", ToolKind::Async,
     "Write a traffic session to a HAR 1.2 file, including what a recording has captured so far, and return "
     "the path and entry count. A failed export never leaves a partial file. Sanitized like the traffic "
     "tools' output unless sanitize is false."},
    {"corvane_savedFilters_list", ToolKind::Sync,
     "List the saved filters the request list offers the user under Filters. Each query has the shape "
     "corvane_requests_list takes as its filter, so pass it there to apply one yourself."},
    {"corvane_savedFilters_create", ToolKind::Sync,
     "Save a named filter the user can pick in the request list. The query is held to what the list can run: "
     "no sessionId, scenarioId, simulatorId, answeredByOrigin, answeringRuleId, answeringRuleKey, "
     "responseTool, or corvaneInternal; each field takes only its own operators; method, protocol, "
     "statusCode, and contentType take only the values their selects offer, such as statusCode '404' or "
     "'4xx' with equals, notEquals, in, or notIn. A rejected query names the condition at fault."},
    {"corvane_savedFilters_update", ToolKind::Sync,
     "Replace a saved filter's name and query, held to the same rules as corvane_savedFilters_create"},
    {"corvane_savedFilters_remove", ToolKind::Sync, "Permanently remove a saved filter by its ID"},
    {"corvane_certs_getCaInfo", ToolKind::Async,
     "Return the local CA certificate's file path, SHA-256 fingerprint, expiry, and whether it is currently "
     "trusted by the macOS keychain. Call before installing to a simulator so you know which certificate you "
     "are installing."},
    {"corvane_certs_installToIosSimulator", ToolKind::Async,
     "Install the Corvane CA into a booted iOS simulator's trust store so HTTPS traffic can be decrypted. "
     "Accepts an optional udid; defaults to the booted simulator and requires one when several are booted."},
};

// Scans the table from the top and returns the address of the first row whose name is equal. The
// match is exact, so a wildcard such as corvane_proxy_* finds no row, which is why the
// instructions test handles the star before it comes here. The pointer refers to the constant
// table and never expires.
const Row* row_of(std::string_view name) {
  // The loop variable has to be a reference. With a copy, the address returned below would belong
  // to a local that is gone once the function returns.
  for (const Row& row : kRows)
    if (row.name == name) return &row;
  // Null means the table has no such name. It is an ordinary answer here, and callers must test
  // for it before they read the row.
  return nullptr;
}

// Walks the table and asks the registry for each name, which is the opposite direction to row_of.
// The result keeps table order and is empty when nothing is missing. Its views point at the
// table's literals, not at the registry, so they stay valid whatever happens to the registry.
std::vector<std::string_view> unregistered(const ToolRegistry& registry) {
  std::vector<std::string_view> out;
  for (const Row& row : kRows)
    if (registry.find(row.name) == nullptr) out.push_back(row.name);
  return out;
}

// Builds the list shown in a failure message. An empty vector gives an empty string, one name
// gives just that name, and two names a and b give "a, b".
std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  // The separator is chosen by whether anything has been written yet, so it goes before each name
  // but the first and none is left at the end. The first append returns the string itself, which
  // lets the name be added in the same statement.
  for (std::string_view name : names) out.append(out.empty() ? "" : ", ").append(name);
  return out;
}

using ToolCatalogTableTest = ToolFixture;

// Checks the table itself first, then goes from registry to table, then from table to registry,
// and last compares the sizes. Tools are paired with rows by name and not by position, so the
// order of the registry plays no part in the result.
TEST_F(ToolCatalogTableTest, EveryRegisteredToolHasItsRowsKindAndExactDescription) {
  // The number is repeated here on purpose to be changed by hand: adding or removing a tool means
  // editing its row and this count together. A row deleted by accident stops the test at this
  // line, before the comparisons report its effects.
  ASSERT_EQ(std::size(kRows), 87u);
  std::set<std::string_view> names;
  // Inserting into a set reports false in second when the name is already there, and the message
  // then prints the repeated name. Uniqueness matters to the rest of the test: row_of stops at the
  // first match, so a second row with the same name would never be compared with anything.
  for (const Row& row : kRows) EXPECT_TRUE(names.insert(row.name).second) << row.name;

  for (const ToolAttributes* tool : handler->registry().list()) {
    // Adds the tool's name to each failure reported until the end of this pass of the loop.
    // Without it, a mismatch of kinds below would not say which of the tools it belongs to.
    SCOPED_TRACE(std::string(tool->name));
    const Row* row = row_of(tool->name);
    // This has to be an ASSERT because the next lines read through the pointer. It ends the whole
    // test, so the first tool without a row hides the results for the tools after it and the check
    // for missing ones.
    ASSERT_NE(row, nullptr) << "registered but not in the table";
    // An EXPECT lets the loop go on, so a wrong kind does not hide a wrong description, and one
    // run shows the mismatches of all tools that have a row.
    EXPECT_EQ(tool->kind, row->kind);
    EXPECT_EQ(tool->description, row->description);
  }
  // The loop above visits only what is registered, so it cannot notice a row whose tool was never
  // registered. This pass starts from the table and collects such names, so that one message lists
  // them all.
  const auto missing = unregistered(handler->registry());
  EXPECT_TRUE(missing.empty()) << "in the table but not registered: " << joined(missing);
  // Both passes above look names up and so do not count entries. Comparing the totals covers that:
  // with 87 distinct rows all found, a registry of 88 would fail here even if each of its names
  // had a row.
  EXPECT_EQ(handler->registry().size(), std::size(kRows));
}

// Read back from the text a session writes: the members of a tool come in the protocol's order, while
// every schema inside keeps its keys in byte order.
TEST_F(ToolCatalogTableTest, ToolsListWritesNameDescriptionAndInputSchemaInThatOrder) {
  // The host is given the fixture's own handler, so the text it writes and the handler's
  // list_tools(), compared further down, describe the same registry.
  CorvaneToolHost host(handler);
  const SessionInfo session;
  // The raw text is kept because the order of members can only be seen there. Json is
  // nlohmann::json, whose objects sort their keys, so once parsed a tool reads description,
  // inputSchema, name, however it was written.
  const std::string text = host.list_tools_result(ListToolsContext{session});
  // Malformed text makes parse throw, which GoogleTest reports as a failure of this test, so no
  // separate check for valid JSON is needed.
  const Json parsed = Json::parse(text);
  // The loop below checks only the tools it finds in the text, so an empty or shortened list would
  // pass it. Tying the length to the registry rules that out first.
  ASSERT_EQ(parsed.at("tools").size(), handler->registry().size());
  // Compares content only, since two parsed objects are equal whatever order their keys were
  // written in. It covers the whole document, so an extra or lost member at any depth fails here,
  // and the loop below is left with the order alone.
  EXPECT_EQ(parsed, handler->list_tools());

  // Position in the raw text from which the next search starts. It only moves forward, so the
  // tools have to turn up in the text in the order of the array, and no stretch of text can be
  // matched for two tools.
  std::size_t at = 0;
  for (const Json& tool : parsed.at("tools")) {
    // The conversion to a string throws if the member is absent or is not a string, so such a tool
    // fails the test here and does not get as far as the search.
    const std::string name = tool.at("name");
    SCOPED_TRACE(name);
    // Rebuilds the exact opening a tool must have, such as
    // {"name":"corvane_proxy_stop","description":"Stop the Corvane HTTP/HTTPS proxy
    // server","inputSchema": with no spaces between members. Calling dump() on the values adds
    // their quotes and escapes, and by default leaves characters outside ASCII as plain UTF-8, so
    // the dashes in descriptions must be written that way too. A member placed between these
    // three, or a different order, means the opening is not found.
    const std::string head = R"({"name":)" + Json(name).dump() + R"(,"description":)" +
                             Json(tool.at("description")).dump() + R"(,"inputSchema":)";
    at = text.find(head, at);
    // Must stop the test. If the search failed, at would hold npos, and adding the length to it
    // would wrap round to a small number, so later searches would start from a meaningless place.
    ASSERT_NE(at, std::string::npos);
    // Moves from the start of the opening to the first byte of the schema, which is where the
    // comparison below has to begin.
    at += head.size();
    // Dumping the parsed schema gives it compact and with sorted keys, so equality with the raw
    // bytes proves the host wrote it in that form at each level. Exactly the schema's length is
    // compared; if the text ends sooner, compare takes what is left and reports a difference. What
    // comes after the schema is not looked at here, so members may follow it.
    EXPECT_EQ(text.compare(at, tool.at("inputSchema").dump().size(), tool.at("inputSchema").dump()), 0);
  }
}

// Pulls tool names out of the instructions by pattern and looks each one up in both the table and
// the registry. The two lookups report separately, so a failure tells a name that was misspelled
// or retired from a tool that has a row but was not registered.
TEST_F(ToolCatalogTableTest, EveryToolTheInstructionsNameIsRegistered) {
  // The copy needs a name of its own because the regex iterators below point into it for as long
  // as the loop runs. The same holds for the pattern, which the iterator refers to and does not
  // copy.
  const std::string text(identity::instructions());
  // Matches the prefix, one run of letters, an underscore, and then either a star or another run
  // of letters. A full stop or quote after a name is therefore left out: "corvane_proxy_stop."
  // yields corvane_proxy_stop. Digits are not letters here, so a future tool name containing one
  // would be cut short at it, and the pattern would have to grow with it.
  const std::regex mention(R"(corvane_[A-Za-z]+_(\*|[A-Za-z]+))");
  // A set, so a tool mentioned several times is reported once and the list comes out sorted. It
  // owns its strings because the matched name lives for only one pass of the loop.
  std::set<std::string> missing;
  // Counts matches and not distinct names, so two mentions of one tool add two. It is used only by
  // the check after the loop.
  std::size_t mentions = 0;
  // A default-constructed iterator stands for the end of the matches. With no match at all the
  // first iterator already equals it, and the body never runs.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), mention); it != std::sregex_iterator();
       ++it) {
    const std::string name = it->str();
    ++mentions;
    if (name.ends_with("*")) {
      // A family: every tool of the table under that prefix.
      const std::string prefix = name.substr(0, name.size() - 1);
      // The prefix keeps its last underscore, so corvane_session_* becomes corvane_session_ and
      // covers start, end and summary without touching the corvane_trafficSessions_ tools. The
      // flag is needed because a prefix that fits no row would otherwise go through the loop
      // without recording anything.
      bool any = false;
      for (const Row& row : kRows) {
        if (!row.name.starts_with(prefix)) continue;
        any = true;
        // A family promises all of its tools, so each one that is not registered is recorded under
        // its own name and not under the wildcard. The row's name is a view and has to be turned
        // into a string for the set.
        if (handler->registry().find(row.name) == nullptr) missing.insert(std::string(row.name));
      }
      // Reported at once, and the loop carries on, so one wrong family does not hide problems with
      // later mentions.
      EXPECT_TRUE(any) << name << " names no family of the table";
    } else {
      // A plain name must equal a row exactly. The registry is asked in any case on the next line,
      // so a name unknown to both appears in two failures: here by itself and in the list at the
      // end.
      EXPECT_NE(row_of(name), nullptr) << name << " is not a tool of the table";
      if (handler->registry().find(name) == nullptr) missing.insert(name);
    }
  }
  // Guards against passing on nothing. If the instructions were empty, or the names took a form
  // the pattern does not match, the loop would not run and the missing set would be empty. At
  // least 11 mentions are required, repeats included.
  EXPECT_GT(mentions, 10u);
  std::string list;
  // Same separator rule as joined, written out again because that helper takes a vector of views
  // and this is a set of strings.
  for (const auto& name : missing) list.append(list.empty() ? "" : ", ").append(name);
  // Checked once after the loop, so a single message carries the full list of missing tools, with
  // families already expanded to their members.
  EXPECT_TRUE(missing.empty()) << "named by the instructions but not registered: " << list;
}

}  // namespace
}  // namespace corvane::mcp::tools
