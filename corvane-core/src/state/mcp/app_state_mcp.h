#pragma once
// The state's part for MCP: its settings ("mcp_settings.json") and the process's one MCP server.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "state/app_state_part.h"

namespace corvane::state {

class McpServerControl;

class AppStateMcp : public AppStatePart<AppStateMcp> {
 public:
  // --- MCP settings ("mcp_settings.json") ---
  bool mcp_enabled() const;
  bool mcp_hide_sensitive_data() const;
  // Each stores its switch, then saves both in the background.
  void set_mcp_server_enabled(bool enabled);
  void set_mcp_hide_sensitive_data(bool hide);
  McpPrivacySettings get_mcp_privacy_settings() const;
  void save_mcp_settings_to_file() const;
  // Whether an MCP client could release a breakpoint that no window shows: the MCP server runs.
  bool mcp_server_running() const;

  // --- the MCP server (the process's one, held for the state's life) ---
  // Opens "mcp/default.sock" in the data directory (on the blocking pool) and starts accepting
  // sessions over this state. "MCP server is already running", or "Failed to start MCP server:
  // {reason}" with the reason also kept in the endpoint information.
  boost::asio::awaitable<std::expected<void, McpError>> start_mcp_server();
  // Signals every session and removes the socket; "MCP server is not running" when stopped.
  std::expected<void, McpError> stop_mcp_server();
  mcp::McpEndpointInfo get_mcp_endpoint_info() const;
  // Records the client that completed initialization (one record per client family), logs "MCP
  // client completed initialization" and emits "mcp:client-connected". Never fails.
  McpClientConnection record_mcp_client_connection(std::string_view client_name,
                                                   std::string_view client_version);
  McpServerControl& mcp_server() const;
  // What the CA tools run the system's tools with, and how this machine trusts the CA.
  platform::CommandRunner& command_runner() const;
  certs::trust::CaTrust& ca_trust() const;
};

}  // namespace corvane::state
