#pragma once
// The MCP server an AppState holds: its sessions serve the tools over that state, and a client that
// completes initialization is recorded through it. The server keeps only a weak handle: a session
// still ending as the program exits must not be what keeps the state alive.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mcp/server.h"

namespace corvane::state {
class AppState;
}

namespace corvane::mcp {

// `resolve` finds the bridge configuration for the socket path; the installed bridge when empty.
std::unique_ptr<McpServer> make_state_mcp_server(
    const std::shared_ptr<state::AppState>& state,
    std::function<std::optional<state::McpStdioEndpoint>(const std::string&)> resolve = {});

}  // namespace corvane::mcp
