// The MCP part's settings: the server switch and the privacy setting, and their file.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "filter/evaluator.h"
#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "platform/system_proxy.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/mcp/mcp.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/saved_filters.h"
#include "storage/persistence/load.h"

namespace corvane::state {

namespace persistence = storage::persistence;

// --- MCP settings ---

bool AppStateMcp::mcp_enabled() const {
  return fields().mcp.mcp_enabled();
}
bool AppStateMcp::mcp_hide_sensitive_data() const {
  return fields().mcp.mcp_hide_sensitive_data();
}
void AppStateMcp::set_mcp_server_enabled(bool enabled) {
  fields().mcp.set_mcp_server_enabled(enabled);
}
void AppStateMcp::set_mcp_hide_sensitive_data(bool hide) {
  fields().mcp.set_mcp_hide_sensitive_data(hide);
}
McpPrivacySettings AppStateMcp::get_mcp_privacy_settings() const {
  return fields().mcp.get_mcp_privacy_settings();
}
void AppStateMcp::save_mcp_settings_to_file() const {
  fields().mcp.save_mcp_settings_to_file();
}

}  // namespace corvane::state
