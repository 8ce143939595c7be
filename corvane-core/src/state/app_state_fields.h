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
#include "proxy/fd_budget.h"
#include "proxy/pool.h"
#include "proxy/tasks.h"
#include "state/app_state.h"
#include "state/breakpoints.h"
#include "state/certificate_rejections.h"
#include "state/client_catalog.h"
#include "state/diff_pool.h"
#include "state/events.h"
#include "state/passthrough.h"
#include "state/persistence.h"
#include "state/request_markers.h"
#include "state/requests.h"
#include "state/ssl_hosts.h"
#include "state/tls_passthrough_hosts.h"
#include "state/upstream_trust.h"

namespace corvane::state {

inline constexpr std::chrono::seconds kPoolIdleTimeout{90};
inline constexpr std::size_t kPoolMaxIdlePerKey = 8;

class StateDialerSource final : public network::connect::DialerSource {
 public:
  explicit StateDialerSource(const base::Snapshot<NetworkSnapshot>& network) : network_(network) {}
  std::shared_ptr<const network::dialer::Dialer> dialer() const override { return network_.load()->dialer; }

 private:
  const base::Snapshot<NetworkSnapshot>& network_;
};

struct AppState::Fields {
  Fields(std::filesystem::path dir, const AppStateOptions& options);

  const base::Clock& clock;
  const std::filesystem::path data_dir;
  boost::asio::any_io_executor executor;
  base::BlockingPool& pool;
  std::shared_ptr<platform::CredentialStore> credentials;

  health::HealthMonitor health_monitor;
  Events events;
  TrafficStore traffic;  // requests, sources and WebSocket frames
  SslHostList ssl_hosts;
  std::shared_ptr<rules::RuleEngine> rule_engine;
  std::shared_ptr<RuleIntake> rule_intake;

  mutable std::shared_mutex active_workspace_mu;
  std::string active_workspace_id;
  mutable std::shared_mutex workspaces_mu;
  std::vector<models::Workspace> workspaces;
  mutable std::shared_mutex scenario_registries_mu;
  std::map<std::string, models::ScenarioRegistryPayload, std::less<>> scenario_registries;

  base::ShardedMap<std::string, models::RemoteDevice> remote_devices;
  TlsPassthroughHosts tls_passthrough_hosts;
  RequestMarkers request_markers;
  DiffPoolState diff_pool;
  Breakpoints breakpoints;
  base::ShardedMap<std::string, std::string> request_breakpoint_rules;  // request id -> rule id
  std::shared_ptr<error_tracking::ErrorTracker> error_tracker;
  ClientCatalog client_catalog;

  std::shared_ptr<proxy::pool::ConnectionPool> connection_pool;
  std::shared_ptr<network::ConnectCoordinator> connect_coordinator;
  proxy::ProxyTaskRegistry task_registry;
  std::shared_ptr<proxy::TunnelBudget> tunnel_budget;
  base::Snapshot<NetworkSnapshot> network;
  StateDialerSource dialer_source{network};
  PassthroughControl passthrough;
  UpstreamTrustStore upstream_trust;
  CertificateRejections certificate_rejections;

  // Single values read on every request: atomics in place of a lock around one flag.
  std::atomic<uint16_t> proxy_port{kDefaultProxyPort};
  std::atomic<bool> proxy_running{false};
  std::atomic<bool> allow_lan{false};
  std::atomic<bool> map_local_enabled{false};
  std::atomic<bool> breakpoints_enabled{false};
  std::atomic<bool> block_list_enabled{false};
  std::atomic<bool> network_conditioning_enabled{false};
  std::atomic<bool> scripting_enabled{false};
  std::atomic<bool> mcp_enabled{false};
  std::atomic<bool> mcp_hide_sensitive_data{true};
  std::atomic<bool> mcp_server_running{false};
  std::atomic<bool> system_proxy_control{true};
  std::atomic<bool> proxy_claimed{false};
  std::atomic<bool> cert_server_claimed{false};
  std::atomic<bool> shutting_down{false};

  std::shared_ptr<network::FairSemaphore> certificate_operation_lock = network::FairSemaphore::make(1);
  std::shared_ptr<network::FairSemaphore> proxy_start_stop_lock = network::FairSemaphore::make(1);
  mutable std::mutex workspace_write_lock;
  mutable std::mutex client_catalog_write_lock;
  mutable std::mutex saved_filters_write_lock;
};

// Builds the resolver and dialer of `config` and stamps them with `generation`.
NetworkSnapshot make_network_snapshot(const AppState::Fields& f, network::config::NetworkConfig config,
                                      uint64_t generation);

}  // namespace corvane::state
