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
#include "platform/command_runner.h"
#include "rules/engine.h"
#include "state/app_state_fields.h"
#include "state/app_state_options.h"
#include "state/hosts/ssl_hosts_file.h"
#include "state/mcp/mcp.h"
#include "state/network_dialer.h"
#include "state/sessions/sessions.h"
#include "telemetry/analytics_identity.h"
#include "telemetry/feature_flags.h"
#include "telemetry/http_clients.h"

namespace corvane::state {

// With HOME unset the path has no root, so it is relative and resolves against the process's
// working directory. Nothing is created or checked here.
std::filesystem::path default_data_dir() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / kDataDirUnderHome;
}

std::string feature_flags_line(const std::optional<feature_flags::FeatureFlagConfig>& config) {
  if (!config) return "Feature flags are off: this build names no feature flag endpoint";
  // The host, not the whole endpoint: a build may carry more in it than the log should.
  const auto url = base::parse_url(config->endpoint);
  // Text that fails to parse and a URL that parses without a host both end in the placeholder, so
  // the raw endpoint is not written to the log in either case.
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

// Called from the field initialisers, while f is only partly built. It may read just the fields
// made before the traffic store, here clock, data_dir and pool; capture_sessions and
// session_recorder are reached later, through a captured reference and a stored address.
TrafficStore::Options traffic_options(AppState::Fields& f, const AppStateOptions& state_options) {
  TrafficStore::Options options;
  options.clock = &f.clock;
  options.spool.root = state_options.spool_root ? *state_options.spool_root : spool_parent(f.data_dir);
  // An option left unset keeps the default that TrafficStore::Options carries, so only values
  // given explicitly override it.
  if (state_options.body_memory_budget_bytes)
    options.body_memory_budget_bytes = *state_options.body_memory_budget_bytes;
  // One option sets two limits: a value of 1000 makes both live_exchange_bytes and
  // live_intercepted_exchange_bytes 1000.
  if (state_options.live_exchange_bytes)
    options.live_exchange_bytes = options.live_intercepted_exchange_bytes =
        *state_options.live_exchange_bytes;
  // The capture path asks for the open session only once the state is built.
  options.active_session_id = [&f] { return f.capture_sessions.active_capture_session_id(); };
  // Built right after the store; the store calls it only once the state is built.
  options.sessions = &f.session_recorder;
  options.pool = &f.pool;
  return options;
}

std::shared_ptr<feature_flags::FeatureFlagService> boot_feature_flags(const std::string& distinct_id) {
  auto config = feature_flags::build_feature_flag_config();
  // Logged before the service is made, because the next statement moves config away.
  spdlog::info("{}", feature_flags_line(config));
  return std::make_shared<feature_flags::FeatureFlagService>(std::move(config), distinct_id,
                                                             telemetry::http_feature_flag_client_factory());
}

}  // namespace

// options.clock must not be null, as it is dereferenced at once. C++ initialises members in the
// order the struct declares them, not in the order of this list, so the declarations must keep
// each source ahead of its users: events before traffic, traffic before session_recorder,
// rule_engine before rule_intake, analytics_distinct_id before feature_flags,
// own_session_writer_pool before session_writer_pool. The lambdas capture this and read their
// fields when called, which is why the breakpoints' check copes with an mcp_server that is
// assigned only later, in create().
AppStateFields::AppStateFields(std::filesystem::path dir, const AppStateOptions& options)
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
      upstream_trust(clock),
      own_session_writer_pool(
          options.session_writer_pool != nullptr ? nullptr : std::make_unique<base::ThreadBlockingPool>(1)),
      session_writer_pool(options.session_writer_pool != nullptr ? *options.session_writer_pool
                                                                 : *own_session_writer_pool) {}

// Builds the fields alone. The MCP server, proxy runner, command runner and CA trust are assigned
// by create(), since the server needs a shared handle that does not exist while a constructor
// runs.
AppState::AppState(std::filesystem::path data_dir, const AppStateOptions& options)
    : f_(std::make_unique<Fields>(std::move(data_dir), options)) {}

AppState::~AppState() {
  // Must happen in the destructor's body: the fields are destroyed after it, and a pending save
  // may still need them.
  f_->saves.finish();
}

// The one place where a state is put together, in a fixed order: fields, MCP server and proxy
// runner, the load from disk, the remaining services, then the request lookups. The caller
// receives the handle only after the last step.
std::shared_ptr<AppState> AppState::create(std::filesystem::path data_dir, const AppStateOptions& options) {
  // Plain new, because the constructor is private and std::make_shared could not call it. Owning
  // the object through a shared_ptr from the start also makes shared_from_this() usable in the
  // steps below.
  std::shared_ptr<AppState> state(new AppState(std::move(data_dir), options));
  // The server needs the state's own handle, so it is made here, stopped, before the load; it is
  // started only later, by the shell, when its switch is on.
  state->f_->mcp_server = make_mcp_server(state, options.mcp_stdio_resolve);
  state->f_->proxy_runner = make_proxy_run(*state);
  // Runs with mcp_server and proxy_runner assigned but before command_runner and ca_trust are, so
  // a load step must not rely on those two.
  state->load_all_persisted_data();
  state->f_->command_runner =
      options.command_runner ? options.command_runner : platform::make_command_runner();
  state->f_->ca_trust = options.ca_trust ? options.ca_trust : certs::trust::make_ca_trust();
  // Both lookups take the shared handle, so they too are installed here and not in the
  // constructor. They come after the load.
  install_saved_request_lookup(state);
  install_session_request_lookup(state);
  return state;
}

std::shared_ptr<AppState> AppState::with_error_tracker(
    std::filesystem::path data_dir, std::shared_ptr<error_tracking::ErrorTracker> tracker) {
  AppStateOptions options;
  options.error_tracker = std::move(tracker);
  // The fields fall back to a memory store when options.credentials is empty, which would lose
  // secrets at exit; a boot therefore sets the store explicitly. The other options keep their
  // defaults.
  std::shared_ptr<platform::CredentialStore> store = platform::make_secret_service_store();
  options.credentials = std::move(store);
  return create(std::move(data_dir), options);
}

std::shared_ptr<AppState> AppState::for_tests(std::filesystem::path data_dir, const base::Clock* clock) {
  AppStateOptions options;
  // A null clock keeps the default in AppStateOptions; copying the null over it would break the
  // field initialiser that dereferences it.
  if (clock != nullptr) options.clock = clock;
  return create(std::move(data_dir), options);
}

// --- services ---

const std::filesystem::path& AppStateServices::data_dir() const {
  return fields().data_dir;
}
const base::Clock& AppStateServices::clock() const {
  return fields().clock;
}
Events& AppStateServices::events() const {
  // The method is const but the result is not: fields() gives a mutable reference even from a
  // const state. Const on these accessors therefore says nothing about whether the caller may
  // change the service, and each service has to do its own locking.
  return fields().events;
}
health::HealthMonitor& AppStateServices::health_monitor() const {
  return fields().health_monitor;
}
TrafficStore& AppStateServices::traffic() const {
  return fields().traffic;
}
Breakpoints& AppStateServices::breakpoints() const {
  return fields().breakpoints;
}
ClientCatalog& AppStateServices::client_catalog() const {
  return fields().client_catalog;
}
SslHostList& AppStateServices::ssl_hosts() const {
  return fields().ssl_hosts;
}
PassthroughControl& AppStateServices::passthrough() const {
  return fields().passthrough;
}
void AppStateServices::tally_passthrough_denial(std::string_view method, std::string_view url) const {
  fields().passthrough.tally_denial(method, url);
}
TlsPassthroughHosts& AppStateServices::tls_passthrough_hosts() const {
  return fields().tls_passthrough_hosts;
}
UpstreamTrustStore& AppStateServices::upstream_trust() const {
  return fields().upstream_trust;
}
CertificateRejections& AppStateServices::certificate_rejections() const {
  return fields().certificate_rejections;
}
RequestMarkers& AppStateServices::request_markers() const {
  return fields().request_markers;
}
DiffPoolState& AppStateServices::diff_pool() const {
  return fields().diff_pool;
}
ProxyMachinery& AppStateServices::proxy_machinery() const {
  // Filled in by the fields' constructor and dereferenced without a null check. The reference is
  // good only as long as the state lives.
  return *fields().proxy_machinery;
}
const boost::asio::any_io_executor& AppStateServices::executor() const {
  return fields().executor;
}
base::BlockingPool& AppStateServices::blocking_pool() const {
  return fields().pool;
}
const std::shared_ptr<network::ConnectCoordinator>& AppStateServices::connect_coordinator() const {
  // Returns a reference to the state's own pointer, not a new share of ownership. Work that may
  // outlive the state has to copy the shared_ptr.
  return fields().connect_coordinator;
}
const std::shared_ptr<rules::RuleEngine>& AppStateServices::rule_engine() const {
  return fields().rule_engine;
}
const std::shared_ptr<error_tracking::ErrorTracker>& AppStateServices::error_tracker() const {
  return fields().error_tracker;
}
const std::string& AppStateServices::analytics_distinct_id() const {
  return fields().analytics_distinct_id;
}
const feature_flags::FeatureFlagService& AppStateServices::feature_flags() const {
  return *fields().feature_flags;
}
std::mutex& AppStateServices::saved_filters_write_lock() const {
  return fields().saved_filters.write_lock();
}
CaptureSessions& AppStateServices::capture_sessions() const {
  return fields().capture_sessions;
}
const std::shared_ptr<platform::SystemProxy>& AppStateServices::system_proxy() const {
  return fields().system_proxy;
}

// The lock makes the five stores one change for readers that hold tool_states_mu. A reader that
// loads single switches without it can meet a mix: going from all on to all off, it may find
// map_local off while scripting is still on.
void AppState::set_tool_states(const models::ScenarioToolStates& states) {
  std::unique_lock lock(f_->tool_states_mu);
  // Release order lets a thread that sees the new value through an acquire load also see what this
  // thread wrote before the store.
  f_->map_local_enabled.store(states.map_local, std::memory_order_release);
  f_->breakpoints_enabled.store(states.breakpoints, std::memory_order_release);
  f_->block_list_enabled.store(states.block_list, std::memory_order_release);
  f_->network_conditioning_enabled.store(states.network_conditioning, std::memory_order_release);
  f_->scripting_enabled.store(states.scripting, std::memory_order_release);
}

// The parts an area's caller reaches without the whole state's header.
#define CORVANE_STATE_PART(Part)           \
  template Part& part_of<Part>(AppState&); \
  template const Part& part_of<Part>(const AppState&);
// part_of is defined in app_state.h, so a caller that sees only its declaration links against the
// instantiations made here, one mutable and one const for each part. A new part needs its own
// line, or such callers fail to link.
CORVANE_STATE_PART(AppStateServices)
CORVANE_STATE_PART(AppStateSettings)
CORVANE_STATE_PART(AppStateTraffic)
CORVANE_STATE_PART(AppStateProxyPath)
CORVANE_STATE_PART(AppStateProxy)
CORVANE_STATE_PART(AppStateMcp)
CORVANE_STATE_PART(AppStateSessions)
CORVANE_STATE_PART(AppStateWorkspaces)
CORVANE_STATE_PART(AppStateScenarios)
CORVANE_STATE_PART(AppStateRules)
#undef CORVANE_STATE_PART

}  // namespace corvane::state
