// The MCP server of the headless program.

#include "headless_mcp.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>

namespace corvane::desktop {

void start_mcp_if_enabled(boost::asio::io_context& io, state::AppState& app) {
  if (!app.mcp_enabled()) return;
  try {
    auto started = boost::asio::co_spawn(io, app.start_mcp_server(), boost::asio::use_future).get();
    if (!started) spdlog::warn("{}", started.error().text());
  } catch (const std::exception& e) {
    spdlog::error("Failed to start MCP server: {}", e.what());
  }
}

}  // namespace corvane::desktop
