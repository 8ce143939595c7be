// The state's MCP server: made here, above both, so the state knows the server only by the control
// it keeps.

#include "mcp/state_server.h"
#include "state/mcp/mcp.h"

namespace corvane::state {

std::unique_ptr<McpServerControl> make_mcp_server(
    const std::shared_ptr<AppState>& state,
    std::function<std::optional<McpStdioEndpoint>(const std::string&)> resolve) {
  return mcp::make_state_mcp_server(state, std::move(resolve));
}

}  // namespace corvane::state
