#pragma once
// The engine's start-up and exit, in a fixed order. The program calls boot_core once, after the
// process preparation and the data-directory lock; at exit shutdown_core once, then
// final_flush_core.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "state/app_state_options.h"

namespace corvane::state {
class AppState;
class EventSink;
}  // namespace corvane::state

namespace corvane::boot {

struct BootOptions {
  std::shared_ptr<state::EventSink> event_sink;
  std::optional<std::string> mode;  // the crash-report tag "mode"
  // This process may point the system proxy at itself, and must reset it again.
  bool manage_system_proxy = true;
  // The state's runtime, pool, system-proxy layer and the like; the process's own when unset.
  state::AppStateOptions state;
};

// Creates the data directory (the one error returned), narrows it and everything in it to the owner
// (folders 0700, files 0600), makes sure a CA exists, creates the error
// tracker and the state, resets a system proxy an earlier run left set, connects the sink and starts
// the background tasks.
std::expected<std::shared_ptr<state::AppState>, std::error_code> boot_core(std::filesystem::path data_dir,
                                                                           BootOptions options);

// Stops the state's MCP server ("not running" is no news, anything else a warning) and waits a
// bounded time for its sessions to end, while the runtime still runs them.
void stop_mcp(state::AppState& app);

// Marks the engine shutting down, stops the MCP and certificate servers and resets the system proxy
// this process set. The proxy's listener is left to the process's end.
void shutdown_core(state::AppState& app);

// The client catalog, then the session recordings within `recordings_bound`.
inline constexpr std::chrono::seconds kFinalFlushBound{2};
void final_flush_core(const std::shared_ptr<state::AppState>& app,
                      std::chrono::milliseconds recordings_bound = kFinalFlushBound);

}  // namespace corvane::boot
