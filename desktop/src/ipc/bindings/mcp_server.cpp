// The MCP server the state runs, and the feature flags and analytics identity.
#include <memory>

#include "commands/feature_flags.h"
#include "commands/mcp_server.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "state/app_state.h"
#include "state/mcp/mcp.h"
#include "telemetry/feature_flags.h"

namespace corvane::ipc {

void bind_mcp_server(Dispatcher& d) {
  using namespace commands::mcp_server;
  using State = std::shared_ptr<state::AppState>;
  d.bind<"start_mcp_server">(start_mcp_server);
  d.bind<"stop_mcp_server">(stop_mcp_server);
  d.bind<"force_stop_mcp_server">(force_stop_mcp_server);
  d.bind<"get_mcp_endpoint_info">(get_mcp_endpoint_info);
  d.bind<"get_mcp_privacy_settings">(get_mcp_privacy_settings);
  d.bind<"set_mcp_hide_sensitive_data">(set_mcp_hide_sensitive_data);
  d.bind<"get_mcp_command_status">(get_mcp_command_status);

  // The state, held by the call's task, outlives the service the flags are read from.
  d.bind<"get_feature_flags">([](State s) { return feature_flags::get_feature_flags(s->feature_flags()); });
  d.bind<"check_feature_flag">(commands::feature_flags::check_feature_flag);
  d.bind<"get_analytics_identity">(commands::feature_flags::get_analytics_identity);
}

}  // namespace corvane::ipc
