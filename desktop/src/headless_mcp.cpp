// The MCP server of the headless program.

#include "headless_mcp.h"

#include <spdlog/spdlog.h>

#include "mcp/empty_tool_host.h"
#include "mcp/tools/tool_host_adapter.h"

namespace corvane::desktop {

std::unique_ptr<mcp::McpServer> start_mcp_if_enabled(const boost::asio::any_io_executor& executor,
                                                     const std::shared_ptr<state::AppState>& app) {
  mcp::McpServerOptions options;
  // One host per session over the engine's state; weak for the same reason as below.
  options.tools = [weak = std::weak_ptr<state::AppState>(app),
                   empty = mcp::empty_tool_host_factory()]() -> std::shared_ptr<mcp::ToolHost> {
    auto app = weak.lock();
    if (!app) return empty();
    auto host = mcp::tools::make_tool_host(std::move(app));
    if (!host) {
      spdlog::error("MCP tools are unavailable: {}", host.error());
      return empty();
    }
    return std::move(*host);
  };
  // Weak: a session still ending as the program exits must not be what keeps the state alive.
  options.announce = [weak =
                          std::weak_ptr<state::AppState>(app)](const state::McpClientConnection& connection) {
    if (auto app = weak.lock()) state::announce_mcp_client_connection(app->events(), connection);
  };
  auto server = std::make_unique<mcp::McpServer>(executor, std::move(options));
  if (!app->mcp_enabled()) return server;
  if (auto started = server->start(app->data_dir()); !started) {
    spdlog::warn("{}", started.error().text());
    return server;
  }
  app->set_mcp_server_running(true);
  return server;
}

}  // namespace corvane::desktop
