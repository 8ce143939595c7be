#pragma once
// The engine's one state object. Every IPC command, MCP tool and proxy task works through it. There
// is no lock around the whole: each field sits behind its own lock, sharded map, atomic or swapped
// snapshot, and each method takes only the guards of the fields it touches. The fields live behind a
// private pointer so that this header, which every proxy file includes, pulls in no networking code.
//
// The state is built from one part per area, each declared in its own header (see
// state/app_state_part.h); this header is the whole, for files that use several areas.
//
// The constructor fills the state from the data directory (the start-up load) before anyone else can
// see it; afterwards the object lives, shared, until the process ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The records the members name, whole, for the files that use the whole state.
#include "error/proxy_error.h"
#include "models/events.h"
#include "models/exchange.h"
#include "models/request_summary.h"
#include "models/rule_analyses.h"
#include "models/rule_common.h"
#include "models/scenario_tools.h"
#include "models/sources.h"
#include "models/workspace.h"
#include "state/proxy_machinery.h"
#include "state/scenarios/scenario_attribution.h"
#include "state/traffic/remote.h"
#include "state/workspaces/rule_batch.h"
#include "state/workspaces/workspace_rules.h"
// The parts.
#include "state/app_state_part.h"
#include "state/app_state_services.h"
#include "state/mcp/app_state_mcp.h"
#include "state/proxy/app_state_proxy.h"
#include "state/proxy/app_state_proxy_path.h"
#include "state/rules/app_state_rules.h"
#include "state/scenarios/app_state_scenarios.h"
#include "state/sessions/app_state_sessions.h"
#include "state/settings/app_state_settings.h"
#include "state/traffic/app_state_traffic.h"
#include "state/workspaces/app_state_workspaces.h"

namespace corvane::state {

class AppState : public std::enable_shared_from_this<AppState>,
                 public AppStateServices,
                 public AppStateSettings,
                 public AppStateTraffic,
                 public AppStateProxyPath,
                 public AppStateProxy,
                 public AppStateMcp,
                 public AppStateSessions,
                 public AppStateWorkspaces,
                 public AppStateScenarios,
                 public AppStateRules {
 public:
  // The boot's construction: the real clock, the process's runtime and blocking pool, the desktop's
  // credential store.
  static std::shared_ptr<AppState> with_error_tracker(std::filesystem::path data_dir,
                                                      std::shared_ptr<error_tracking::ErrorTracker> tracker);
  // For tests: everything in `data_dir` (which must exist), time from `clock`, secrets in memory.
  static std::shared_ptr<AppState> for_tests(std::filesystem::path data_dir,
                                             const base::Clock* clock = nullptr);
  static std::shared_ptr<AppState> create(std::filesystem::path data_dir, const AppStateOptions& options);

  // Waits for the background saves the state requested: the ones the pool has not started run on
  // the destroying thread, so none outlives the state or is lost.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // --- start-up load and reset ---
  void load_all_persisted_data();
  // One rule file of the active workspace into the rule engine.
  template <class Rule>
  void load_rules_from_file();
  void load_ssl_hosts_from_file();
  void save_ssl_hosts_to_file();
  void load_proxy_settings_from_file();
  void load_mcp_settings_from_file();
  void load_network_config_from_file();
  void load_saved_filters_from_file();
  // Deletes the settings files, the workspaces and the managed files, then starts afresh: the
  // default workspace and scenario, written to disk. The error names every removal that failed.
  std::expected<void, std::string> reset_persisted_data();

  // The fields; defined in state/app_state_fields.h for the state's own modules.
  using Fields = AppStateFields;
  Fields& fields() const { return *f_; }

 private:
  AppState(std::filesystem::path data_dir, const AppStateOptions& options);
  // The parts' definitions use the start-up steps and the switches' setter below.
  friend class AppStateServices;
  friend class AppStateSettings;
  friend class AppStateTraffic;
  friend class AppStateProxyPath;
  friend class AppStateProxy;
  friend class AppStateMcp;
  friend class AppStateSessions;
  friend class AppStateWorkspaces;
  friend class AppStateScenarios;
  friend class AppStateRules;

  // Lets lookups by origin read saved requests (state/sessions/saved_requests.cpp).
  static void install_saved_request_lookup(const std::shared_ptr<AppState>& state);
  // The switches follow the active scenario: only the runtime apply sets them. Tests that drive
  // the proxy path without a scenario set them through ToolSwitchesForTests.
  friend struct ToolSwitchesForTests;
  void set_tool_states(const models::ScenarioToolStates& states);

  // Start-up steps, in order.
  void load_workspace_registry();
  void migrate_legacy_rule_files(std::string_view workspace_id);
  void load_scenario_registries();
  void load_active_workspace_rules();
  void create_default_workspace();
  // Rebuilds a lost registry from the workspace folders on disk; false when there are none.
  bool recover_workspace_registry(bool registry_missing);

  // Scenario registry load and repair.
  models::ScenarioRegistryPayload load_or_create_scenario_registry(std::string_view workspace_id);
  // True when the file was moved aside; a file that stays must not be overwritten.
  bool back_up_corrupt_scenario_registry(const std::filesystem::path& path);
  models::ScenarioRegistryPayload repair_scenario_registry(std::string_view workspace_id,
                                                           models::ScenarioRegistryPayload registry);

  std::unique_ptr<Fields> f_;
};

template <class Part>
AppState& AppStatePart<Part>::app() {
  return static_cast<AppState&>(static_cast<Part&>(*this));
}
template <class Part>
const AppState& AppStatePart<Part>::app() const {
  return static_cast<const AppState&>(static_cast<const Part&>(*this));
}
template <class Part>
AppStateFields& AppStatePart<Part>::fields() const {
  return app().fields();
}

template <class Part>
Part& part_of(AppState& state) {
  return state;
}
template <class Part>
const Part& part_of(const AppState& state) {
  return state;
}

}  // namespace corvane::state
