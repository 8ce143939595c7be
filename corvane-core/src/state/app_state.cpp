// AppState's construction, the set-up of its fields and the accessors every subsystem shares.

#include "state/app_state.h"
#include "state/network.h"
#include "state/traffic/breakpoints.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/client_catalog.h"
#include "state/traffic/saved_filters.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "base/limits.h"
#include "base/runtime.h"
#include "base/timestamp.h"
#include "base/url.h"
#include "certs/trust.h"
#include "mcp/server.h"
#include "mcp/state_server.h"
#include "platform/command_runner.h"
#include "rules/engine.h"
#include "state/app_state_fields.h"
#include "state/app_state_options.h"
#include "state/hosts/ssl_hosts_file.h"
#include "state/network_dialer.h"
#include "state/sessions/sessions.h"
#include "telemetry/analytics_identity.h"
#include "telemetry/feature_flags.h"
#include "telemetry/http_clients.h"

namespace corvane::state {

std::filesystem::path default_data_dir() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / kDataDirUnderHome;
}

std::string feature_flags_line(const std::optional<feature_flags::FeatureFlagConfig>& config) {
  if (!config) return "Feature flags are off: this build names no feature flag endpoint";
  // The host, not the whole endpoint: a build may carry more in it than the log should.
  const auto url = base::parse_url(config->endpoint);
  const std::string host =
      url && url->has_host() ? std::string(url->host()) : std::string("an unreadable endpoint");
  return fmt::format("Remote feature flags are configured: {}", host);
}

namespace {

boost::asio::any_io_executor executor_of(const AppStateOptions& options) {
  return options.executor ? *options.executor : base::runtime::handle();
}

// Resolver lookups run on the shared pool itself, not through the state's tracked saves: a dialer
// taken by a task may outlive the state.
NetworkSettings::MakeDialer dialer_of(const AppState::Fields& f) {
  network::resolver::ResolverDeps deps;
  deps.executor = f.executor;
  deps.pool = &f.pool;
  deps.clock = &f.clock;
  return dialer_factory(std::move(deps));
}

TrafficStore::Options traffic_options(AppState::Fields& f, const AppStateOptions& state_options) {
  TrafficStore::Options options;
  options.clock = &f.clock;
  options.spool.root = state_options.spool_root ? *state_options.spool_root : spool_parent(f.data_dir);
  if (state_options.body_memory_budget_bytes)
    options.body_memory_budget_bytes = *state_options.body_memory_budget_bytes;
  // The capture path asks for the open session only once the state is built.
  options.active_session_id = [&f] { return f.capture_sessions.active_capture_session_id(); };
  // Built right after the store; the store calls it only once the state is built.
  options.sessions = &f.session_recorder;
  options.pool = &f.pool;
  return options;
}

std::shared_ptr<feature_flags::FeatureFlagService> boot_feature_flags(const std::string& distinct_id) {
  auto config = feature_flags::build_feature_flag_config();
  spdlog::info("{}", feature_flags_line(config));
  return std::make_shared<feature_flags::FeatureFlagService>(std::move(config), distinct_id,
                                                             telemetry::http_feature_flag_client_factory());
}

}  // namespace

AppState::Fields::Fields(std::filesystem::path dir, const AppStateOptions& options)
    : clock(*options.clock),
      data_dir(std::move(dir)),
      executor(executor_of(options)),
      pool(options.pool != nullptr ? *options.pool : base::blocking_pool()),
      credentials(options.credentials ? options.credentials
                                      : std::make_shared<platform::MemoryCredentialStore>()),
      system_proxy(options.system_proxy ? options.system_proxy : platform::make_system_proxy()),
      health_monitor(options.health_timing),
      traffic(events, traffic_options(*this, options)),
      session_recorder(
          traffic, executor,
          options.detached_session_body_budget_bytes.value_or(session_recorder::kDetachedBodyBudgetBytes)),
      ssl_hosts(events,
                [this](std::vector<SslHost> hosts, std::string label) {
                  save_ssl_hosts_file(data_dir, std::move(hosts), std::move(label), saves);
                }),
      rule_engine(options.rule_engine ? options.rule_engine : rules::RuleEngine::create(clock)),
      rule_intake(options.rule_intake ? options.rule_intake : engine_rule_intake(rule_engine)),
      remote_devices(events, clock),
      tls_passthrough_hosts([this] { save_proxy_settings(); }),
      request_markers(events, clock, [this] { return traffic.last_request_id(); }),
      diff_pool(events),
      breakpoints(events, clock, [this] { return mcp_server != nullptr && mcp_server->is_running(); }),
      error_tracker(options.error_tracker),
      analytics_distinct_id(analytics::identity::load_or_create_anonymous_distinct_id(data_dir)),
      feature_flags(options.feature_flags ? options.feature_flags
                                          : boot_feature_flags(analytics_distinct_id)),
      client_catalog(events, clock, data_dir, &saves),
      saved_filters(events, clock, data_dir),
      proxy_machinery(make_proxy_machinery(executor, clock)),
      connect_coordinator(std::make_shared<network::ConnectCoordinator>(
          base::kUpstreamLimits.max_connecting_count, base::kUpstreamLimits.max_connecting_per_origin_count)),
      network(dialer_of(*this), [this] { proxy_machinery->network_changed(); }),
      capture_sessions(traffic, clock),
      upstream_trust(clock) {}

AppState::AppState(std::filesystem::path data_dir, const AppStateOptions& options)
    : f_(std::make_unique<Fields>(std::move(data_dir), options)) {}

AppState::~AppState() {
  f_->saves.finish();
}

std::shared_ptr<AppState> AppState::create(std::filesystem::path data_dir, const AppStateOptions& options) {
  std::shared_ptr<AppState> state(new AppState(std::move(data_dir), options));
  // The server needs the state's own handle, so it is made here, stopped, before the load; it is
  // started only later, by the shell, when its switch is on.
  state->f_->mcp_server = mcp::make_state_mcp_server(state, options.mcp_stdio_resolve);
  state->load_all_persisted_data();
  state->f_->command_runner =
      options.command_runner ? options.command_runner : platform::make_command_runner();
  state->f_->ca_trust = options.ca_trust ? options.ca_trust : certs::trust::make_ca_trust();
  install_saved_request_lookup(state);
  install_session_request_lookup(state);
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
void AppState::tally_passthrough_denial(std::string_view method, std::string_view url) const {
  f_->passthrough.tally_denial(method, url);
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
ProxyMachinery& AppState::proxy_machinery() const {
  return *f_->proxy_machinery;
}
const boost::asio::any_io_executor& AppState::executor() const {
  return f_->executor;
}
base::BlockingPool& AppState::blocking_pool() const {
  return f_->pool;
}
const std::shared_ptr<network::ConnectCoordinator>& AppState::connect_coordinator() const {
  return f_->connect_coordinator;
}
const std::shared_ptr<rules::RuleEngine>& AppState::rule_engine() const {
  return f_->rule_engine;
}
const std::shared_ptr<error_tracking::ErrorTracker>& AppState::error_tracker() const {
  return f_->error_tracker;
}
const std::string& AppState::analytics_distinct_id() const {
  return f_->analytics_distinct_id;
}
const feature_flags::FeatureFlagService& AppState::feature_flags() const {
  return *f_->feature_flags;
}
std::mutex& AppState::workspace_write_lock() const {
  return f_->workspace_write_lock;
}
std::mutex& AppState::saved_filters_write_lock() const {
  return f_->saved_filters.write_lock();
}
CaptureSessions& AppState::capture_sessions() const {
  return f_->capture_sessions;
}
const std::shared_ptr<platform::SystemProxy>& AppState::system_proxy() const {
  return f_->system_proxy;
}

boost::asio::awaitable<network::SemaphorePermit> AppState::hold_certificate_operation() const {
  return f_->certificate_operation_lock->acquire();
}
boost::asio::awaitable<network::SemaphorePermit> AppState::hold_proxy_start_stop() const {
  return f_->proxy_start_stop_lock->acquire();
}

// --- network settings ---

std::shared_ptr<const NetworkState> AppState::network_snapshot() const {
  return f_->network.snapshot();
}
std::shared_ptr<const network::config::NetworkConfig> AppState::network_config() const {
  return f_->network.network_config();
}
std::shared_ptr<const network::dialer::Dialer> AppState::dialer() const {
  return f_->network.dialer();
}
uint64_t AppState::network_generation() const {
  return f_->network.network_generation();
}
const network::connect::DialerSource& AppState::dialer_source() const {
  return f_->dialer_source;
}
void AppState::set_network_config(network::config::NetworkConfig config) {
  f_->network.set_network_config(std::move(config));
}
void AppState::save_network_config_to_file() const {
  // The settings as they are now: a later change has a save of its own.
  network::config::NetworkConfig settings = *f_->network.network_config();
  const uint64_t number = f_->network_saves.decided.fetch_add(1, std::memory_order_relaxed) + 1;
  // The state's own queue of saves, which its end waits for, so a change made just before exit is
  // kept.
  f_->saves.post([&f = *f_, settings = std::move(settings), number] {
    std::lock_guard lock(f.network_saves.mu);
    if (number < f.network_saves.landed) {
      spdlog::info("Skipped stale network config write");
      return;
    }
    f.network_saves.landed = number;
    // The text names the file's label already ("Failed to write network config: ...").
    if (auto saved = state::save_network_config_to_file(f.data_dir, settings, *f.credentials); !saved)
      spdlog::error("{}", saved.error());
  });
}

// --- remote devices ---

bool AppState::track_remote_device(std::string_view ip) {
  return f_->remote_devices.track_remote_device(ip);
}
std::optional<std::string> AppState::remote_device_name(std::string_view ip) const {
  return f_->remote_devices.remote_device_name(ip);
}
std::vector<models::RemoteDevice> AppState::get_remote_devices() const {
  return f_->remote_devices.get_remote_devices();
}
void AppState::clear_remote_devices() {
  f_->remote_devices.clear_remote_devices();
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
void AppState::emit_response(models::HttpResponse response) {
  f_->traffic.emit_response(std::move(response));
}
void AppState::emit_response_with_answering_rule(models::HttpResponse response, models::AnsweringRule rule) {
  f_->traffic.emit_response_with_answering_rule(std::move(response), std::move(rule));
}
void AppState::emit_response_with_metadata(models::HttpResponse response, std::optional<uint64_t> body_size,
                                           std::optional<ScenarioAttribution> /*attribution*/) {
  // The request record carries the attribution it was captured with; a response adds none.
  f_->traffic.emit_response_with_metadata(std::move(response), body_size, std::nullopt);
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
                                      models::ClientRuntime runtime) {
  f_->client_catalog.upsert_observed_client(kind, value, display_name, std::move(icon), runtime);
}

void AppState::flush_client_catalog() {
  f_->client_catalog.flush_client_catalog();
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
models::ScenarioToolStates AppState::tool_states() const {
  std::shared_lock lock(f_->tool_states_mu);
  return {map_local_enabled(), breakpoints_enabled(), block_list_enabled(), network_conditioning_enabled(),
          scripting_enabled()};
}

void AppState::set_tool_states(const models::ScenarioToolStates& states) {
  std::unique_lock lock(f_->tool_states_mu);
  f_->map_local_enabled.store(states.map_local_enabled, std::memory_order_release);
  f_->breakpoints_enabled.store(states.breakpoints_enabled, std::memory_order_release);
  f_->block_list_enabled.store(states.block_list_enabled, std::memory_order_release);
  f_->network_conditioning_enabled.store(states.network_conditioning_enabled, std::memory_order_release);
  f_->scripting_enabled.store(states.scripting_enabled, std::memory_order_release);
}

// --- settings held in memory (their files: app_state_settings.cpp) ---

uint16_t AppState::proxy_port() const {
  return f_->listen.port();
}
void AppState::store_proxy_port(uint16_t port) {
  f_->listen.set_port(port);
}
bool AppState::allow_lan() const {
  return f_->listen.allow_lan();
}
void AppState::store_allow_lan(bool on) {
  f_->listen.set_allow_lan(on);
}
bool AppState::proxy_running() const {
  return f_->proxy_running.load(std::memory_order_acquire);
}
void AppState::set_proxy_running(bool on) {
  f_->proxy_running.store(on, std::memory_order_release);
}
bool AppState::system_proxy_control() const {
  return f_->system_proxy_control.load(std::memory_order_acquire);
}
void AppState::set_system_proxy_control(bool on) {
  f_->system_proxy_control.store(on, std::memory_order_release);
}

}  // namespace corvane::state
