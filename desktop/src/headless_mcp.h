#pragma once
// The MCP server of the headless program: started when "mcp_settings.json" enables it, stopped by the
// engine shutdown. Its tool host lists no tools until the tool catalog is wired in.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "mcp/server.h"
#include "state/app_state.h"

namespace corvane::desktop {

// A server, started when the settings enable MCP (a failed start is logged and leaves it stopped).
std::unique_ptr<mcp::McpServer> start_mcp_if_enabled(const boost::asio::any_io_executor& executor,
                                                     const std::shared_ptr<state::AppState>& app);

}  // namespace corvane::desktop
