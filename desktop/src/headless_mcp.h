#pragma once
// The MCP server's start with the program: the state's own server, started when "mcp_settings.json"
// enables it and stopped by the engine shutdown.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "state/app_state_part.h"

namespace corvane::desktop {

// When the settings enable MCP, starts the state's MCP server in a task of its own on `executor`
// and returns at once; the outcome is logged ("MCP server started", or the failure).
void start_mcp_if_enabled(boost::asio::any_io_executor executor, std::shared_ptr<state::AppState> app);

}  // namespace corvane::desktop
