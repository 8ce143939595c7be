// The engine's start-up and exit, in a fixed order.

#include "boot/boot.h"

#include <spdlog/spdlog.h>

#include "certs/manager.h"
#include "health/monitor.h"
#include "health/task.h"
#include "mcp/server.h"
#include "platform/credential_store.h"
#include "state/app_state.h"
#include "state/events.h"
#include "state/mcp/mcp.h"
#include "state/traffic/client_catalog.h"
#include "state/traffic/traffic_store.h"
#include "storage/persistence/private_paths.h"
#include "telemetry/error_tracking.h"
#include "telemetry/http_clients.h"

namespace corvane::boot {

std::expected<std::shared_ptr<state::AppState>, std::error_code> boot_core(std::filesystem::path data_dir,
                                                                           BootOptions options) {
  if (const auto made = storage::persistence::create_private_folders(data_dir)) return std::unexpected(made);
  // Before anything in it is read or written: a directory from an older version may still be open
  // to other users.
  storage::persistence::make_private_tree(data_dir);

  // Only to make sure a CA exists on disk; each proxy start opens its own.
  if (auto ca = certs::CertificateManager::open(data_dir); !ca)
    spdlog::error("Failed to generate CA certificate at startup: {}", ca.error().full_text());

  auto config = error_tracking::boot_error_tracking_config();
  spdlog::info("Initialising crash-report tracking (environment \"{}\")", config.environment.value_or(""));
  std::shared_ptr<error_tracking::ErrorTracker> tracker = error_tracking::CrashReportErrorTracker::create(
      std::move(config), telemetry::http_crash_report_client_factory());
  if (options.mode) tracker->set_tag("mode", *options.mode);

  state::AppStateOptions state_options = std::move(options.state);
  state_options.error_tracker = tracker;
  if (!state_options.credentials) state_options.credentials = platform::make_secret_service_store();
  auto app = state::AppState::create(std::move(data_dir), state_options);

  app->set_system_proxy_control(options.manage_system_proxy);
  if (options.manage_system_proxy) app->cleanup_stale_proxy_on_startup();
  if (options.event_sink) app->events().connect(std::move(options.event_sink));
  app->traffic().start_sources_emitter();
  app->health_monitor().start(app);
  return app;
}

void stop_mcp(state::AppState& app) {
  auto stopped = app.stop_mcp_server();
  if (!stopped && stopped.error().kind != state::McpError::Kind::NotRunning)
    spdlog::warn("Failed to stop MCP server on exit: {}", stopped.error().text());
  // The sessions hold the state and log to their last step: they end here, while the runtime still
  // runs them, not inside its teardown or after the process's loggers are gone.
  (void)app.mcp_server().wait_for_tasks();
}

void shutdown_core(state::AppState& app) {
  app.set_shutting_down();
  stop_mcp(app);
  app.shutdown_cert_server();
  app.reset_system_proxy_if_configured();
}

void final_flush_core(const std::shared_ptr<state::AppState>& app,
                      std::chrono::milliseconds recordings_bound) {
  app->flush_client_catalog();
  app->flush_session_recordings_blocking(recordings_bound);
}

}  // namespace corvane::boot
