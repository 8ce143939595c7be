#include "state/app_state.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "base/runtime.h"
#include "base/timestamp.h"
#include "state/app_state_fields.h"
#include "state/app_state_options.h"
#include "state/json_payload.h"
#include "state/ssl_hosts_file.h"

namespace corvane::state {

std::filesystem::path default_data_dir() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / kDataDirUnderHome;
}

NetworkSnapshot make_network_snapshot(const AppState::Fields& f, network::config::NetworkConfig config,
                                      uint64_t generation) {
  network::resolver::ResolverDeps deps;
  deps.executor = f.executor;
  deps.pool = &f.pool;
  deps.clock = &f.clock;
  auto resolver = network::resolver::DnsResolver::from_config(config, std::move(deps));
  auto shared_config = std::make_shared<const network::config::NetworkConfig>(config);
  auto dialer = std::make_shared<const network::dialer::Dialer>(
      network::dialer::Dialer{std::move(config), std::move(resolver), network::dialer::DialTimings{}});
  return NetworkSnapshot{std::move(shared_config), std::move(dialer), generation};
}

namespace {

boost::asio::any_io_executor executor_of(const AppStateOptions& options) {
  return options.executor ? *options.executor : base::runtime_executor();
}

}  // namespace

AppState::Fields::Fields(std::filesystem::path dir, const AppStateOptions& options)
    : clock(*options.clock),
      data_dir(std::move(dir)),
      executor(executor_of(options)),
      pool(options.pool != nullptr ? *options.pool : base::blocking_pool()),
      credentials(options.credentials ? options.credentials
                                      : std::make_shared<platform::MemoryCredentialStore>()),
      traffic(events, TrafficStore::Options{&clock, nullptr, {}, {}}),
      ssl_hosts(events,
                [this](std::vector<SslHost> hosts, std::string label) {
                  save_ssl_hosts_file(data_dir, std::move(hosts), std::move(label), pool);
                }),
      rule_intake(options.rule_intake),
      request_markers(events, clock, [this] { return traffic.last_request_id(); }),
      diff_pool(events),
      breakpoints(events, clock, [this] { return mcp_server_running.load(std::memory_order_acquire); }),
      error_tracker(options.error_tracker),
      client_catalog(events, clock, data_dir, &pool),
      connection_pool(
          proxy::pool::ConnectionPool::create(kPoolIdleTimeout, kPoolMaxIdlePerKey, executor, clock)),
      connect_coordinator(std::make_shared<network::ConnectCoordinator>(network::kGlobalConnectLimit,
                                                                        network::kPerOriginConnectLimit)),
      task_registry(executor),
      tunnel_budget(proxy::TunnelBudget::from_process_limits()),
      network(make_network_snapshot(*this, network::config::NetworkConfig{}, 0)),
      upstream_trust(clock) {}

AppState::AppState(std::filesystem::path data_dir, const AppStateOptions& options)
    : f_(std::make_unique<Fields>(std::move(data_dir), options)) {}

AppState::~AppState() = default;

std::shared_ptr<AppState> AppState::create(std::filesystem::path data_dir, const AppStateOptions& options) {
  std::shared_ptr<AppState> state(new AppState(std::move(data_dir), options));
  state->load_all_persisted_data();
  return state;
}

std::shared_ptr<AppState> AppState::with_error_tracker(
    std::filesystem::path data_dir, std::shared_ptr<error_tracking::ErrorTracker> tracker) {
  AppStateOptions options;
  options.error_tracker = std::move(tracker);
  std::shared_ptr<platform::CredentialStore> store = platform::make_secret_service_store();
  options.credentials = std::move(store);
  return create(std::move(data_dir), options);
}

std::shared_ptr<AppState> AppState::for_tests(std::filesystem::path data_dir, const base::Clock* clock) {
  AppStateOptions options;
  if (clock != nullptr) options.clock = clock;
  return create(std::move(data_dir), options);
}

// --- services ---

const std::filesystem::path& AppState::data_dir() const {
  return f_->data_dir;
}
const base::Clock& AppState::clock() const {
  return f_->clock;
}
Events& AppState::events() const {
  return f_->events;
}
health::HealthMonitor& AppState::health_monitor() const {
  return f_->health_monitor;
}
TrafficStore& AppState::traffic() const {
  return f_->traffic;
}
Breakpoints& AppState::breakpoints() const {
  return f_->breakpoints;
}
ClientCatalog& AppState::client_catalog() const {
  return f_->client_catalog;
}
SslHostList& AppState::ssl_hosts() const {
  return f_->ssl_hosts;
}
PassthroughControl& AppState::passthrough() const {
  return f_->passthrough;
}
TlsPassthroughHosts& AppState::tls_passthrough_hosts() const {
  return f_->tls_passthrough_hosts;
}
UpstreamTrustStore& AppState::upstream_trust() const {
  return f_->upstream_trust;
}
CertificateRejections& AppState::certificate_rejections() const {
  return f_->certificate_rejections;
}
RequestMarkers& AppState::request_markers() const {
  return f_->request_markers;
}
DiffPoolState& AppState::diff_pool() const {
  return f_->diff_pool;
}
const proxy::ProxyTaskRegistry& AppState::task_registry() const {
  return f_->task_registry;
}
const std::shared_ptr<proxy::TunnelBudget>& AppState::tunnel_budget() const {
  return f_->tunnel_budget;
}
const std::shared_ptr<network::ConnectCoordinator>& AppState::connect_coordinator() const {
  return f_->connect_coordinator;
}
const std::shared_ptr<proxy::pool::ConnectionPool>& AppState::connection_pool() const {
  return f_->connection_pool;
}
const std::shared_ptr<rules::RuleEngine>& AppState::rule_engine() const {
  return f_->rule_engine;
}
const std::shared_ptr<error_tracking::ErrorTracker>& AppState::error_tracker() const {
  return f_->error_tracker;
}
std::mutex& AppState::workspace_write_lock() const {
  return f_->workspace_write_lock;
}
std::mutex& AppState::client_catalog_write_lock() const {
  return f_->client_catalog_write_lock;
}
std::mutex& AppState::saved_filters_write_lock() const {
  return f_->saved_filters_write_lock;
}

boost::asio::awaitable<network::SemaphorePermit> AppState::hold_certificate_operation() const {
  return f_->certificate_operation_lock->acquire();
}
boost::asio::awaitable<network::SemaphorePermit> AppState::hold_proxy_start_stop() const {
  return f_->proxy_start_stop_lock->acquire();
}

// --- network settings ---

std::shared_ptr<const NetworkSnapshot> AppState::network_snapshot() const {
  return f_->network.load();
}
std::shared_ptr<const network::config::NetworkConfig> AppState::network_config() const {
  return f_->network.load()->config;
}
std::shared_ptr<const network::dialer::Dialer> AppState::dialer() const {
  return f_->network.load()->dialer;
}
uint64_t AppState::network_generation() const {
  return f_->network.load()->generation;
}
const network::connect::DialerSource& AppState::dialer_source() const {
  return f_->dialer_source;
}

void AppState::set_network_config(network::config::NetworkConfig config) {
  // The resolver is built outside the snapshot's writer lock; the generation is read inside it, so
  // two racing changes still count two.
  auto built = make_network_snapshot(*f_, std::move(config), 0);
  f_->network.update([&](const NetworkSnapshot& current) {
    built.generation = current.generation + 1;
    return built;
  });
  f_->connection_pool->clear();
}

// --- remote devices ---

bool AppState::is_remote_ip(std::string_view ip) {
  return !(ip.starts_with("127.") || ip == "localhost" || ip == "::1");
}

bool AppState::track_remote_device(std::string_view ip) {
  const base::Timestamp now = base::Timestamp::now(f_->clock);
  const auto seen_again = [&](models::RemoteDevice& d) {
    ++d.request_count;
    d.last_seen = now;
  };
  const std::string key(ip);
  if (f_->remote_devices.modify(key, seen_again)) return false;
  if (!f_->remote_devices.insert(key, models::RemoteDevice{key, key, key, 1, now, now})) {
    f_->remote_devices.modify(key, seen_again);  // another connection created it first
    return false;
  }
  f_->events.emit_with("proxy:remote-devices",
                       [&] { return Json<std::vector<models::RemoteDevice>>{get_remote_devices()}; });
  return true;
}

std::optional<std::string> AppState::remote_device_name(std::string_view ip) const {
  std::optional<std::string> name;
  f_->remote_devices.read(ip, [&](const models::RemoteDevice& d) { name = d.name; });
  return name;
}

std::vector<models::RemoteDevice> AppState::get_remote_devices() const {
  std::vector<models::RemoteDevice> out;
  f_->remote_devices.for_each([&](const std::string&, const models::RemoteDevice& d) { out.push_back(d); });
  return out;
}

void AppState::clear_remote_devices() {
  f_->remote_devices.clear();
  f_->events.emit_with("proxy:remote-devices",
                       [&] { return Json<std::vector<models::RemoteDevice>>{get_remote_devices()}; });
}

// --- traffic capture ---

std::string AppState::next_request_id() {
  return f_->traffic.next_request_id();
}
void AppState::emit_request(const models::HttpRequest& request) {
  f_->traffic.emit_request(request);
}
void AppState::emit_request_with_tools(const models::HttpRequest& request,
                                       std::vector<models::ToolName> request_tools,
                                       std::vector<models::ToolName> response_tools) {
  f_->traffic.emit_request_with_tools(request, std::move(request_tools), std::move(response_tools));
}
void AppState::emit_request_record(const models::HttpRequest& request,
                                   std::vector<models::ToolName> request_tools,
                                   std::vector<models::ToolName> response_tools, bool failure) {
  f_->traffic.emit_request_record(request, std::move(request_tools), std::move(response_tools), failure);
}
void AppState::emit_response(const models::HttpResponse& response) {
  f_->traffic.emit_response(response);
}
void AppState::emit_response_with_answering_rule(const models::HttpResponse& response,
                                                 models::AnsweringRule rule) {
  f_->traffic.emit_response_with_answering_rule(response, std::move(rule));
}
void AppState::emit_response_with_metadata(const models::HttpResponse& response,
                                           std::optional<uint64_t> body_size,
                                           std::optional<ScenarioAttribution> /*attribution*/) {
  // The request record carries the attribution it was captured with; a response adds none.
  f_->traffic.emit_response_with_metadata(response, body_size, std::nullopt);
}
void AppState::set_remote_address(std::string_view id, std::string address) {
  f_->traffic.set_remote_address(id, std::move(address));
}
void AppState::set_timing(std::string_view id, models::TimingInfo timing) {
  f_->traffic.set_timing(id, std::move(timing));
}
void AppState::merge_timing(std::string_view id, const models::TimingInfo& timing) {
  f_->traffic.merge_timing(id, timing);
}
void AppState::set_http_version(std::string_view id, std::string version) {
  f_->traffic.set_http_version(id, std::move(version));
}
void AppState::mark_request_answered_by_origin(std::string_view id) {
  f_->traffic.mark_request_answered_by_origin(id);
}
void AppState::add_request_tools(std::string_view id, const std::vector<models::ToolName>& request_tools,
                                 const std::vector<models::ToolName>& response_tools) {
  f_->traffic.add_request_tools(id, request_tools, response_tools);
}
void AppState::update_request_body_streamed(std::string_view id, models::Bytes body) {
  f_->traffic.update_request_body_streamed(id, std::move(body));
}

// --- client catalog ---

void AppState::observe_remote_client(std::string_view ip, std::string_view display_name) {
  f_->client_catalog.observe_remote_client(ip, display_name);
}
void AppState::upsert_observed_client(ClientCatalogKind kind, std::string_view value,
                                      std::string_view display_name, std::optional<std::string> icon,
                                      ClientRuntime runtime) {
  f_->client_catalog.upsert_observed_client(kind, value, display_name, std::move(icon), runtime);
}

// --- breakpoints (the wait itself is in app_state_breakpoints.cpp) ---

bool AppState::resolve_breakpoint(BreakpointAction action) {
  return f_->breakpoints.resolve_breakpoint(std::move(action));
}
bool AppState::cancel_breakpoint(std::string_view hit_id) {
  return f_->breakpoints.cancel_breakpoint(hit_id);
}
std::expected<BreakpointResolution, std::string> AppState::resolve_pending_breakpoint(
    std::string_view hit_id, const BreakpointEdit& edit) {
  return f_->breakpoints.resolve_pending_breakpoint(hit_id, edit);
}
std::expected<BreakpointResolution, std::string> AppState::cancel_pending_breakpoint(
    std::string_view hit_id) {
  return f_->breakpoints.cancel_pending_breakpoint(hit_id);
}

// --- tool switches ---

bool AppState::map_local_enabled() const {
  return f_->map_local_enabled.load(std::memory_order_acquire);
}
bool AppState::breakpoints_enabled() const {
  return f_->breakpoints_enabled.load(std::memory_order_acquire);
}
bool AppState::block_list_enabled() const {
  return f_->block_list_enabled.load(std::memory_order_acquire);
}
bool AppState::network_conditioning_enabled() const {
  return f_->network_conditioning_enabled.load(std::memory_order_acquire);
}
bool AppState::scripting_enabled() const {
  return f_->scripting_enabled.load(std::memory_order_acquire);
}
void AppState::set_map_local_enabled(bool on) {
  f_->map_local_enabled.store(on, std::memory_order_release);
}
void AppState::set_breakpoints_enabled(bool on) {
  f_->breakpoints_enabled.store(on, std::memory_order_release);
}
void AppState::set_block_list_enabled(bool on) {
  f_->block_list_enabled.store(on, std::memory_order_release);
}
void AppState::set_network_conditioning_enabled(bool on) {
  f_->network_conditioning_enabled.store(on, std::memory_order_release);
}
void AppState::set_scripting_enabled(bool on) {
  f_->scripting_enabled.store(on, std::memory_order_release);
}

models::ScenarioToolStates AppState::tool_states() const {
  return {map_local_enabled(), breakpoints_enabled(), block_list_enabled(), network_conditioning_enabled(),
          scripting_enabled()};
}

void AppState::set_tool_states(const models::ScenarioToolStates& states) {
  set_map_local_enabled(states.map_local_enabled);
  set_breakpoints_enabled(states.breakpoints_enabled);
  set_block_list_enabled(states.block_list_enabled);
  set_network_conditioning_enabled(states.network_conditioning_enabled);
  set_scripting_enabled(states.scripting_enabled);
}

// --- settings held in memory ---

uint16_t AppState::proxy_port() const {
  return f_->proxy_port.load(std::memory_order_acquire);
}
void AppState::set_proxy_port(uint16_t port) {
  f_->proxy_port.store(port, std::memory_order_release);
}
bool AppState::allow_lan() const {
  return f_->allow_lan.load(std::memory_order_acquire);
}
void AppState::set_allow_lan(bool on) {
  f_->allow_lan.store(on, std::memory_order_release);
}
bool AppState::proxy_running() const {
  return f_->proxy_running.load(std::memory_order_acquire);
}
void AppState::set_proxy_running(bool on) {
  f_->proxy_running.store(on, std::memory_order_release);
}
bool AppState::mcp_enabled() const {
  return f_->mcp_enabled.load(std::memory_order_acquire);
}
void AppState::set_mcp_enabled(bool on) {
  f_->mcp_enabled.store(on, std::memory_order_release);
}
bool AppState::mcp_hide_sensitive_data() const {
  return f_->mcp_hide_sensitive_data.load(std::memory_order_acquire);
}
void AppState::set_mcp_hide_sensitive_data_flag(bool on) {
  f_->mcp_hide_sensitive_data.store(on, std::memory_order_release);
}
bool AppState::mcp_server_running() const {
  return f_->mcp_server_running.load(std::memory_order_acquire);
}
void AppState::set_mcp_server_running(bool on) {
  f_->mcp_server_running.store(on, std::memory_order_release);
}
bool AppState::system_proxy_control() const {
  return f_->system_proxy_control.load(std::memory_order_acquire);
}
void AppState::set_system_proxy_control(bool on) {
  f_->system_proxy_control.store(on, std::memory_order_release);
}

}  // namespace corvane::state
