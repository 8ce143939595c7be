#pragma once
// The MCP server of the headless program: the state's own, started when "mcp_settings.json" enables
// it and stopped by the engine shutdown.

#include <boost/asio/io_context.hpp>

#include "state/app_state.h"

namespace corvane::desktop {

// Starts the state's MCP server when the settings enable MCP; a failed start is logged and leaves it
// stopped. Waits for the start on `io`, which the caller runs on other threads.
void start_mcp_if_enabled(boost::asio::io_context& io, state::AppState& app);

}  // namespace corvane::desktop
