// The MCP server of the state: start, stop, endpoint information and client records.

#include <boost/asio/use_awaitable.hpp>

#include "base/run_blocking.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/mcp/mcp.h"

namespace corvane::state {

bool AppStateMcp::mcp_server_running() const {
  return fields().mcp_server != nullptr && fields().mcp_server->is_running();
}

McpServerControl& AppStateMcp::mcp_server() const {
  return *fields().mcp_server;
}

boost::asio::awaitable<std::expected<void, McpError>> AppStateMcp::start_mcp_server() {
  // Binding the socket and looking for the bridge program touch the file system.
  auto started = base::run_blocking(fields().pool, [server = fields().mcp_server.get(),
                                                    dir = fields().data_dir] { return server->start(dir); });
  co_return co_await std::move(started);
}

std::expected<void, McpError> AppStateMcp::stop_mcp_server() {
  return fields().mcp_server->stop();
}

mcp::McpEndpointInfo AppStateMcp::get_mcp_endpoint_info() const {
  return fields().mcp_server->endpoint_info();
}

McpClientConnection AppStateMcp::record_mcp_client_connection(std::string_view client_name,
                                                              std::string_view client_version) {
  auto record = fields().mcp_server->record_client_connection(client_name, client_version);
  announce_mcp_client_connection(fields().events, record);
  return record;
}

platform::CommandRunner& AppStateMcp::command_runner() const {
  return *fields().command_runner;
}

certs::trust::CaTrust& AppStateMcp::ca_trust() const {
  return *fields().ca_trust;
}

}  // namespace corvane::state
