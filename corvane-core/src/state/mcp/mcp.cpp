// The MCP settings: the two switches, their file and the claimed start of the MCP server.

#include "state/mcp/mcp.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "state/events.h"

namespace corvane::state {

std::string_view stdio_unavailable_sentence(McpStdioUnavailable reason) {
  switch (reason) {
    case McpStdioUnavailable::UnsupportedPlatform:
      return "this platform has no local endpoint mechanism";
    case McpStdioUnavailable::AlreadyServed:
      return "another copy of Corvane is serving the endpoint";
    case McpStdioUnavailable::HelperMissing:
      return "the corvane-mcp helper is not installed next to the app";
    case McpStdioUnavailable::EndpointFailed:
      break;
  }
  return "the endpoint could not be opened";
}

std::string McpError::text() const {
  switch (kind) {
    case Kind::AlreadyRunning:
      return "MCP server is already running";
    case Kind::NotRunning:
      return "MCP server is not running";
    case Kind::StartFailed:
      break;
  }
  return fmt::format("Failed to start MCP server: {}", sentence);
}

std::expected<void, std::string> write_json(std::string& out, const McpClientConnection& connection) {
  models::json_form::append_compact(out, connection);
  return {};
}

McpSettingsConfig McpSettings::settings() const {
  const auto enabled = enabled_.read();
  const auto hide = hide_sensitive_data_.read();
  return McpSettingsConfig{*enabled, *hide};
}

void McpSettings::load(const McpSettingsConfig& config) {
  enabled_.set(config.enabled);
  hide_sensitive_data_.set(config.hide_sensitive_data);
}

// Each setter releases its lock before the save, which reads both switches again.
void McpSettings::set_mcp_server_enabled(bool enabled) {
  enabled_.set(enabled);
  save_mcp_settings_to_file();
}

void McpSettings::set_mcp_hide_sensitive_data(bool hide) {
  hide_sensitive_data_.set(hide);
  save_mcp_settings_to_file();
}

void McpSettings::save_mcp_settings_to_file() const {
  saver_.save_mcp_settings(settings());
}

McpStarter::Claim::~Claim() {
  if (starter_ != nullptr) starter_->starting_.store(false, std::memory_order_release);
}

std::expected<void, McpError> McpStarter::Claim::complete(McpServerControl& server,
                                                          const StdioTransportAnswer& answer) {
  std::expected<void, McpError> result;
  if (!answer.started) {
    const McpStdioUnavailable reason = answer.unavailable.value_or(McpStdioUnavailable::EndpointFailed);
    server.set_stdio_unavailable(reason);
    result = std::unexpected(
        McpError{McpError::Kind::StartFailed, std::string(stdio_unavailable_sentence(reason))});
  } else {
    server.set_stdio_config(answer.config);
    server.set_stdio_unavailable(answer.config ? std::nullopt : answer.unavailable);
    server.note_configuration(answer.config);
    server.clear_connections();
    server.set_running();
  }
  // Released only once the running flag is set, so a start that claims next sees it.
  Claim released(std::move(*this));
  return result;
}

std::expected<McpStarter::Claim, McpError> McpStarter::claim(const McpServerControl& server) {
  if (starting_.exchange(true, std::memory_order_acq_rel))
    return std::unexpected(McpError{McpError::Kind::AlreadyRunning, {}});
  Claim held(*this);
  if (server.is_running()) return std::unexpected(McpError{McpError::Kind::AlreadyRunning, {}});
  return held;
}

void announce_mcp_client_connection(const Events& events, const McpClientConnection& connection) {
  spdlog::info("MCP client completed initialization client={}",
               models::json_form::spelling(connection.client));
  events.emit("mcp:client-connected", connection);
}

}  // namespace corvane::state
