#pragma once
// The bodies of the MCP server commands: start and stop keep the persisted switch in step (a start
// switches the server on for later launches, a stop off; a forced stop only stops it), and the
// readers answer what the server and the MCP settings say.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "mcp/command_status.h"
#include "mcp/server.h"
#include "state/mcp/mcp.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::mcp_server {

using State = std::shared_ptr<state::AppState>;

// The failure is the error's text; a failed start leaves the switch as it was.
boost::asio::awaitable<std::expected<void, std::string>> start_mcp_server(State state);
// A server that was not running counts as stopped.
std::expected<void, std::string> stop_ignoring_not_running(const State& state);
std::expected<void, std::string> stop_mcp_server(const State& state);
std::expected<void, std::string> force_stop_mcp_server(const State& state);

mcp::McpEndpointInfo get_mcp_endpoint_info(const State& state);
state::McpPrivacySettings get_mcp_privacy_settings(const State& state);
// The settings as stored afterwards.
state::McpPrivacySettings set_mcp_hide_sensitive_data(const State& state, bool hide_sensitive_data);
mcp::McpCommandInfo get_mcp_command_status();

}  // namespace corvane::commands::mcp_server
