// The state's MCP server: made here, above both, so the state knows the server only by the control
// it keeps. Its sessions serve the tools over the state, and a client that completes
// initialization is recorded through it. The server keeps only a weak handle: a session still
// ending as the program exits must not be what keeps the state alive.

#include "mcp/server.h"
#include "mcp/tools/tool_host_adapter.h"
#include "state/app_state_services.h"
#include "state/mcp/app_state_mcp.h"
#include "state/mcp/mcp.h"

namespace corvane::state {

std::unique_ptr<McpServerControl> make_mcp_server(
    const std::shared_ptr<AppState>& state,
    std::function<std::optional<McpStdioEndpoint>(const std::string&)> resolve) {
  const std::weak_ptr<AppState> weak = state;
  mcp::McpServerOptions options;
  // One host per session over the state's handle.
  options.tools = [weak]() -> std::expected<std::shared_ptr<mcp::ToolHost>, std::string> {
    auto app = weak.lock();
    if (!app) return std::unexpected("the application state is gone");
    auto host = mcp::tools::make_tool_host(std::move(app));
    if (!host) return std::unexpected(std::move(host.error()));
    return std::shared_ptr<mcp::ToolHost>(std::move(*host));
  };
  options.on_initialized = [weak](const mcp::ClientInfo& client) {
    if (auto app = weak.lock())
      part_of<AppStateMcp>(*app).record_mcp_client_connection(client.name, client.version);
  };
  if (resolve) options.resolve = std::move(resolve);
  return std::make_unique<mcp::McpServer>(part_of<AppStateServices>(*state).executor(), std::move(options));
}

}  // namespace corvane::state
