#pragma once
// AppState's fields, for the state's own modules only. Each field has its own guard; see
// app_state.h for the rules every method keeps.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/sharded_map.h"
#include "base/snapshot.h"
#include "health/monitor.h"
#include "network/connect.h"
#include "network/connect_coordinator.h"
#include "network/dialer.h"
#include "network/fair_semaphore.h"
#include "platform/credential_store.h"
#include "platform/system_proxy.h"
#include "state/app_state.h"
#include "state/events.h"
#include "state/hosts/certificate_rejections.h"
#include "state/hosts/passthrough.h"
#include "state/hosts/ssl_hosts.h"
#include "state/hosts/tls_passthrough_hosts.h"
#include "state/hosts/upstream_trust.h"
#include "state/mcp/mcp.h"
#include "state/network.h"
#include "state/once_slot.h"
#include "state/pending_saves.h"
#include "state/proxy_machinery.h"
#include "state/proxy_run.h"
#include "state/sessions/session_recorder.h"
#include "state/settings/settings.h"
#include "state/traffic/breakpoints.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/client_catalog.h"
#include "state/traffic/diff_pool.h"
#include "state/traffic/remote.h"
#include "state/traffic/request_markers.h"
#include "state/traffic/saved_filters.h"
#include "state/traffic/traffic_store.h"
#include "state/workspaces/rule_intake.h"
#include "storage/saved_request_repository.h"
#include "storage/session_repository.h"
#include "telemetry/feature_flags.h"

namespace corvane::platform {
class CommandRunner;
}
namespace corvane::certs::trust {
class CaTrust;
}

namespace corvane::state {

class StateDialerSource final : public network::connect::DialerSource {
 public:
  explicit StateDialerSource(const NetworkSettings& network) : network_(network) {}
  std::shared_ptr<const network::dialer::Dialer> dialer() const override { return network_.dialer(); }

 private:
  const NetworkSettings& network_;
};

struct AppStateFields {
  AppStateFields(std::filesystem::path dir, const AppStateOptions& options);

  const base::Clock& clock;
  const std::filesystem::path data_dir;
  boost::asio::any_io_executor executor;
  base::BlockingPool& pool;
  // Every background save the state requests goes through here, so the state can wait for them.
  PendingSaves saves{pool};
  SettingsSaver saver{data_dir, &saves};
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<platform::SystemProxy> system_proxy;

  health::HealthMonitor health_monitor;
  Events events;
  TrafficStore traffic;  // requests, sources and WebSocket frames
  // Told of every change the store makes; it lives as long as the store.
  session_recorder::SessionRecorder session_recorder;
  SslHostList ssl_hosts;
  std::shared_ptr<rules::RuleEngine> rule_engine;
  std::shared_ptr<RuleIntake> rule_intake;

  mutable std::shared_mutex active_workspace_mu;
  std::string active_workspace_id;
  mutable std::shared_mutex workspaces_mu;
  std::vector<models::Workspace> workspaces;
  mutable std::shared_mutex scenario_registries_mu;
  std::map<std::string, models::ScenarioRegistryPayload, std::less<>> scenario_registries;

  RemoteDevices remote_devices;
  ProxyListenSettings listen;  // allow-LAN switch and port
  TlsPassthroughHosts tls_passthrough_hosts;
  McpSettings mcp{saver};
  RequestMarkers request_markers;
  DiffPoolState diff_pool;
  Breakpoints breakpoints;
  base::ShardedMap<std::string, std::string> request_breakpoint_rules;  // request id -> rule id
  // The saved-request and session stores' lookups, installed once those stores run.
  mutable std::mutex request_lookups_mu;
  RequestDetailsLookup saved_request_lookup;
  RequestDetailsLookup session_request_lookup;
  std::shared_ptr<error_tracking::ErrorTracker> error_tracker;
  // The installation's anonymous id, read or made once per run, and the flags asked with it.
  std::string analytics_distinct_id;
  std::shared_ptr<feature_flags::FeatureFlagService> feature_flags;
  // The two databases, opened on first use and kept for the life of the state.
  OnceSlot<storage::SessionRepository> session_repository;
  OnceSlot<storage::SavedRequestRepository> saved_request_repository;
  ClientCatalog client_catalog;
  SavedFilters saved_filters;

  // The proxy's pool, task registry and tunnel budget, made with the state.
  std::unique_ptr<ProxyMachinery> proxy_machinery;
  std::shared_ptr<network::ConnectCoordinator> connect_coordinator;
  NetworkSettings network;
  StateDialerSource dialer_source{network};
  // The background saves of the network settings: each takes its number when decided, and one
  // that finds a newer one landed writes nothing, so the file and the credential store end with
  // the newest settings whatever order the pool runs them in.
  struct NetworkSaves {
    std::atomic<uint64_t> decided{0};
    std::mutex mu;
    uint64_t landed = 0;  // under mu
  } network_saves;
  PassthroughControl passthrough;
  CaptureSessions capture_sessions;
  UpstreamTrustStore upstream_trust;
  CertificateRejections certificate_rejections;

  // Single values read on every request: atomics in place of a lock around one flag.
  std::atomic<bool> proxy_running{false};
  std::atomic<bool> map_local_enabled{false};
  std::atomic<bool> breakpoints_enabled{false};
  std::atomic<bool> block_list_enabled{false};
  std::atomic<bool> network_conditioning_enabled{false};
  std::atomic<bool> scripting_enabled{false};
  // Held by the writer of the five switches above and by a reader of all five together, so such a
  // reader never sees half of a scenario's switches; the proxy path reads one flag without it.
  mutable std::shared_mutex tool_states_mu;
  std::atomic<bool> system_proxy_control{true};
  // This process has the system proxy pointed at itself; one state per process, so it is the
  // process's record.
  std::atomic<bool> system_proxy_configured{false};
  std::atomic<bool> proxy_claimed{false};
  std::atomic<bool> cert_server_claimed{false};
  std::atomic<bool> shutting_down{false};

  std::shared_ptr<network::FairSemaphore> certificate_operation_lock = network::FairSemaphore::make(1);
  std::shared_ptr<network::FairSemaphore> proxy_start_stop_lock = network::FairSemaphore::make(1);
  ProxyRunControl proxy_run;
  // Made as the state is built, after these fields (it holds the state).
  std::unique_ptr<ProxyRun> proxy_runner;
  mutable std::mutex workspace_write_lock;

  // Allow-LAN, port, then the pass-through list, read in that lock order, saved in the background.
  void save_proxy_settings() const {
    saver.save_proxy_settings(listen.proxy_settings(tls_passthrough_hosts));
  }

  // The process's MCP server, made by AppState::create once the state has its shared handle and set
  // before the handle is handed out. Last, so that it stops before anything its sessions reach goes.
  std::unique_ptr<McpServerControl> mcp_server;
  // The CA tools' command runner and trust layer (this platform's unless the options gave others).
  std::shared_ptr<platform::CommandRunner> command_runner;
  std::shared_ptr<certs::trust::CaTrust> ca_trust;

  // The recording writer's own thread for its copies and batch writes: on the shared pool they
  // queued behind the proxy's blocking work (a process lookup for every new connection), and under
  // load a batch waited seconds for a thread. SQLite takes one writer at a time, so one thread
  // loses nothing. Last, so that it finishes the jobs it holds while everything they use is alive.
  // The options may give one of their own instead (a test's, ended before its clock).
  std::unique_ptr<base::ThreadBlockingPool> own_session_writer_pool;
  base::BlockingPool& session_writer_pool;
};

}  // namespace corvane::state
