#pragma once
// The state's part that hands out the services held for the whole process: the data directory,
// the clock, the event sink, the stores and registries each area keeps, the runtime and pools.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state_part.h"

namespace boost::asio {
class any_io_executor;
}

namespace corvane::state {

inline constexpr std::string_view kDataDirUnderHome = "Library/Application Support/com.halvik.corvane";

// The per-user data directory: the folder above under $HOME.
std::filesystem::path default_data_dir();

// The start-up line that says where feature flags come from: the endpoint's host alone, or that
// they are off when the build names no endpoint.
std::string feature_flags_line(const std::optional<feature_flags::FeatureFlagConfig>& config);

class AppStateServices : public AppStatePart<AppStateServices> {
 public:
  // --- services held for the whole process ---
  const std::filesystem::path& data_dir() const;
  const base::Clock& clock() const;
  Events& events() const;
  health::HealthMonitor& health_monitor() const;
  TrafficStore& traffic() const;
  Breakpoints& breakpoints() const;
  ClientCatalog& client_catalog() const;
  SslHostList& ssl_hosts() const;
  PassthroughControl& passthrough() const;
  // Counts one pass-through denial in the run tally, when one is kept.
  void tally_passthrough_denial(std::string_view method, std::string_view url) const;
  TlsPassthroughHosts& tls_passthrough_hosts() const;
  UpstreamTrustStore& upstream_trust() const;
  CertificateRejections& certificate_rejections() const;
  RequestMarkers& request_markers() const;
  DiffPoolState& diff_pool() const;
  // The proxy's pool, task registry and tunnel budget, made with the state (see
  // proxy/server/machinery.h).
  ProxyMachinery& proxy_machinery() const;
  // Where the state's own tasks run.
  const boost::asio::any_io_executor& executor() const;
  // Where its blocking work runs.
  base::BlockingPool& blocking_pool() const;
  const std::shared_ptr<network::ConnectCoordinator>& connect_coordinator() const;
  const std::shared_ptr<rules::RuleEngine>& rule_engine() const;
  const std::shared_ptr<error_tracking::ErrorTracker>& error_tracker() const;
  const std::string& analytics_distinct_id() const;
  const feature_flags::FeatureFlagService& feature_flags() const;

  CaptureSessions& capture_sessions() const;
  const std::shared_ptr<platform::SystemProxy>& system_proxy() const;

  // Serialise the areas' read-modify-save sequences; they guard no data. (The client catalog and the
  // SSL host list hold theirs inside.)

  std::mutex& saved_filters_write_lock() const;
};

}  // namespace corvane::state
