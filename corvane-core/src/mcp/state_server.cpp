// The MCP server an AppState holds.

#include "mcp/state_server.h"

#include "mcp/tools/tool_host_adapter.h"
#include "state/app_state_services.h"
#include "state/mcp/app_state_mcp.h"
#include "state/mcp/mcp.h"

namespace corvane::mcp {

std::unique_ptr<McpServer> make_state_mcp_server(
    const std::shared_ptr<state::AppState>& state,
    std::function<std::optional<state::McpStdioEndpoint>(const std::string&)> resolve) {
  const std::weak_ptr<state::AppState> weak = state;
  McpServerOptions options;
  // One host per session over the state's handle.
  options.tools = [weak]() -> std::expected<std::shared_ptr<ToolHost>, std::string> {
    auto app = weak.lock();
    if (!app) return std::unexpected("the application state is gone");
    auto host = tools::make_tool_host(std::move(app));
    if (!host) return std::unexpected(std::move(host.error()));
    return std::shared_ptr<ToolHost>(std::move(*host));
  };
  options.on_initialized = [weak](const ClientInfo& client) {
    if (auto app = weak.lock())
      state::part_of<state::AppStateMcp>(*app).record_mcp_client_connection(client.name, client.version);
  };
  if (resolve) options.resolve = std::move(resolve);
  return std::make_unique<McpServer>(state::part_of<state::AppStateServices>(*state).executor(),
                                     std::move(options));
}

}  // namespace corvane::mcp
