// The bodies of the MCP server commands.

#include "commands/mcp_server.h"

#include "state/mcp/app_state_mcp.h"
#include "state/mcp/mcp.h"

namespace corvane::commands::mcp_server {

namespace {

// Forwards each command to the MCP part of the application state and turns its errors into plain
// text. Start and stop let the server act first and write the enabled switch only after success,
// so a failure leaves the switch untouched.
state::AppStateMcp& mcp_part(const State& state) {
  return state::part_of<state::AppStateMcp>(*state);
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> start_mcp_server(State state) {
  auto starting = mcp_part(state).start_mcp_server();
  // The coroutine holds its own shared pointer to the state, which keeps the state alive across
  // this wait.
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error().text());
  mcp_part(state).set_mcp_server_enabled(true);
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> stop_ignoring_not_running(const State& state) {
  auto stopped = mcp_part(state).stop_mcp_server();
  // NotRunning falls through to success, so a second stop gives no error.
  if (!stopped && stopped.error().kind != state::McpError::Kind::NotRunning)
    return std::unexpected(stopped.error().text());
  return {};
}

std::expected<void, std::string> stop_mcp_server(const State& state) {
  auto stopped = stop_ignoring_not_running(state);
  // Also reached when no server was running, so stopping then still clears the switch.
  if (stopped) mcp_part(state).set_mcp_server_enabled(false);
  return stopped;
}

std::expected<void, std::string> force_stop_mcp_server(const State& state) {
  return stop_ignoring_not_running(state);
}

mcp::McpEndpointInfo get_mcp_endpoint_info(const State& state) {
  return mcp_part(state).get_mcp_endpoint_info();
}

state::McpPrivacySettings get_mcp_privacy_settings(const State& state) {
  return mcp_part(state).get_mcp_privacy_settings();
}

state::McpPrivacySettings set_mcp_hide_sensitive_data(const State& state, bool hide_sensitive_data) {
  mcp_part(state).set_mcp_hide_sensitive_data(hide_sensitive_data);
  return mcp_part(state).get_mcp_privacy_settings();
}

mcp::McpCommandInfo get_mcp_command_status() {
  return mcp::get_mcp_command_status();
}

}  // namespace corvane::commands::mcp_server
