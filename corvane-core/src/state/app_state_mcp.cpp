// The MCP server of the state: start, stop, endpoint information and client records.

#include <boost/asio/use_awaitable.hpp>

#include "base/run_blocking.h"
#include "mcp/server.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/mcp.h"

namespace corvane::state {

bool AppState::mcp_server_running() const {
  return f_->mcp_server != nullptr && f_->mcp_server->is_running();
}

mcp::McpServer& AppState::mcp_server() const {
  return *f_->mcp_server;
}

boost::asio::awaitable<std::expected<void, McpError>> AppState::start_mcp_server() {
  // Binding the socket and looking for the bridge program touch the file system.
  auto started = base::run_blocking(
      f_->pool, [server = f_->mcp_server.get(), dir = f_->data_dir] { return server->start(dir); });
  co_return co_await std::move(started);
}

std::expected<void, McpError> AppState::stop_mcp_server() {
  return f_->mcp_server->stop();
}

mcp::McpEndpointInfo AppState::get_mcp_endpoint_info() const {
  return f_->mcp_server->endpoint_info();
}

McpClientConnection AppState::record_mcp_client_connection(std::string_view client_name,
                                                           std::string_view client_version) {
  auto record = f_->mcp_server->record_client_connection(client_name, client_version);
  announce_mcp_client_connection(f_->events, record);
  return record;
}

platform::CommandRunner& AppState::command_runner() const {
  return *f_->command_runner;
}

certs::trust::CaTrust& AppState::ca_trust() const {
  return *f_->ca_trust;
}

}  // namespace corvane::state
