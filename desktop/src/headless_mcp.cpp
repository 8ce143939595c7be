// The MCP server's start with the program.

#include "headless_mcp.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "state/mcp/app_state_mcp.h"
#include "state/mcp/mcp.h"

namespace corvane::desktop {

namespace {

boost::asio::awaitable<void> autostart_mcp(std::shared_ptr<state::AppState> app) {
  try {
    auto started = co_await state::part_of<state::AppStateMcp>(*app).start_mcp_server();
    if (started)
      spdlog::info("MCP server started");
    else
      spdlog::error("Failed to start MCP server: {}", started.error().text());
  } catch (const std::exception& e) {
    spdlog::error("Failed to start MCP server: {}", e.what());
  }
}

}  // namespace

void start_mcp_if_enabled(boost::asio::any_io_executor executor, std::shared_ptr<state::AppState> app) {
  if (!app || !state::part_of<state::AppStateMcp>(*app).mcp_enabled()) return;
  // Nothing waits for it: the window and the first commands go on while the server starts.
  boost::asio::co_spawn(std::move(executor), autostart_mcp(std::move(app)), boost::asio::detached);
}

}  // namespace corvane::desktop
