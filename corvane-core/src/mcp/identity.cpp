// Who the server says it is in its answer to `initialize`.

#include "mcp/identity.h"

#include <array>
#include <cstdint>

#include "base/base64.h"
#include "corvane_version.h"

namespace corvane::mcp::identity {

namespace {

constexpr std::array<uint8_t, 1682> kIconPng = {
#include "mcp/icon_png.inc"
};

constexpr std::string_view kInstructions =
    "Corvane MCP server provides tools for interacting with the HTTP/HTTPS proxy debugger. You can "
    "manage Workspaces and Scenarios, proxy lifecycle, Map Local rules, Breakpoints, Block List, "
    "Network Conditioning (throttle) rules, Scripting (Rhai) rules, SSL hosts, tool enable/disable "
    "states, the local CA certificate, and inspect captured requests/responses with advanced "
    "filters, and persist reusable request snapshots through the saved-request tools. Captured "
    "traffic is privacy-redacted by default. Configuration changes are immediately reflected in the "
    "UI. Traffic sessions (corvane_trafficSessions_*) keep a persistent, exportable copy of captured "
    "exchanges — record one while you exercise the app, then export it as HAR — while capture "
    "sessions (corvane_session_*) only tag the live log. Saved filters (corvane_savedFilters_*) are "
    "the presets the request list offers the user. Every answer comes back as one text block of "
    "JSON; add responseShape 'structured' or 'both' to a call whose result your client consumes as "
    "structuredContent. Tool listings carry no output schemas, because all of them together are "
    "about half of what you read before doing any work — set includeOutputSchema on a call to append "
    "the one schema you need. Listings report every field of every entry; add view 'compact' to one "
    "you are only searching and each entry comes back as the fields that identify it — a rule's id, "
    "name, urlPattern, enabled, and externalKey, a request's id, method, url, and status — then read "
    "the one entry you picked in full. To explore an app safely: open a capture session (or clear "
    "the log), set pass-through to denyUnmatched so a missing mock cannot reach production, exercise "
    "the app, then read corvane_requests_listUnmatched as the queue of endpoints still needing a Map "
    "Local rule. Author rules with corvane_rules_createBatch rather than one call per rule: it "
    "validates and commits the whole set atomically, and an entry carrying an externalKey refreshes "
    "the rule that key already names instead of creating a duplicate, which is what makes re-running "
    "an authoring pass safe. Pass scenarioId explicitly rather than relying on whichever Scenario "
    "happens to be active, and assign one rule to several Scenarios with corvane_rules_assign rather "
    "than duplicating it. A Breakpoint rule only arms the trap: poll corvane_breakpoints_listPending "
    "for requests it is holding open and release them with corvane_breakpoints_resolve, which is "
    "where a request or response is rewritten mid-flight. To provoke traffic rather than wait for "
    "it, resend a captured request with corvane_requests_replay. Rule listings report Scenario "
    "membership, the Shared flag, tags, the external key, and a runtime hit count in matcher "
    "precedence order, so a fixture showing zero hits after a run is dead or shadowed; "
    "corvane_scenarios_previewActivation additionally reports rules provably shadowed by an earlier "
    "one. Containment belongs on the Scenario (corvane_scenarios_setPassthrough): it is then "
    "installed by activation and reverted when you switch away, and it travels in the bundle. "
    "Declare the hosts a Scenario needs decrypted with corvane_scenarios_setSslPrerequisites — "
    "import and activation report which of them the machine does not intercept, which is the "
    "silent-HTTPS-failure case. Scenarios travel between machines as bundle files through "
    "corvane_scenarios_export / _importPreview / _import.";

}  // namespace

std::string_view version() {
  return CORVANE_VERSION;
}

const std::string& icon_data_uri() {
  // A function-local static: concurrent first callers wait for the one encoding.
  static const std::string uri = "data:image/png;base64," + base::base64_encode(kIconPng);
  return uri;
}

std::string_view instructions() {
  return kInstructions;
}

Implementation implementation() {
  return Implementation{std::string(kServerName),
                        std::string(kServerTitle),
                        std::string(version()),
                        std::string(kServerDescription),
                        {Icon{icon_data_uri(), "image/png", {"64x64"}}},
                        std::string(kWebsiteUrl)};
}

std::string implementation_json() {
  return models::json_form::write_compact(implementation());
}

ServerInformation server_information(std::string_view protocol_version) {
  return ServerInformation{std::string(protocol_version), {}, implementation(), std::string(kInstructions)};
}

std::string server_info_json(std::string_view protocol_version) {
  return models::json_form::write_compact(server_information(protocol_version));
}

}  // namespace corvane::mcp::identity
