#pragma once
// The engine's one state object. Every IPC command, MCP tool and proxy task works through it. There
// is no lock around the whole: each field sits behind its own lock, sharded map, atomic or swapped
// snapshot, and each method takes only the guards of the fields it touches. The fields live behind a
// private pointer so that this header, which every proxy file includes, pulls in no networking code.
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

namespace corvane::base {
class BlockingPool;
class Clock;
}  // namespace corvane::base
namespace corvane::proxy {
class ShutdownSender;
class JoinableTask;
}  // namespace corvane::proxy
namespace corvane::feature_flags {
class FeatureFlagService;
struct FeatureFlagConfig;
}  // namespace corvane::feature_flags
namespace corvane::error_tracking {
class ErrorTracker;
}
namespace corvane::filter::evaluator {
class ShownTexts;
}
namespace corvane::filter::types {
struct QueryRuleGroup;
}
namespace corvane::health {
class HealthMonitor;
}
namespace corvane::mcp {
class McpServer;
struct McpEndpointInfo;
}  // namespace corvane::mcp
namespace corvane::certs::trust {
class CaTrust;
}
namespace corvane::network {
class ConnectCoordinator;
class SemaphorePermit;
namespace config {
struct NetworkConfig;
}
namespace dialer {
struct Dialer;
}
namespace connect {
class DialerSource;
}
}  // namespace corvane::network
namespace corvane::rules {
class RuleEngine;
struct ThrottleDelays;  // rules/engine.h
}  // namespace corvane::rules
namespace corvane::platform {
class SystemProxy;
class CommandRunner;
}  // namespace corvane::platform
namespace corvane::storage {
class SessionRepository;
class SavedRequestRepository;
struct SavedRequestPage;
struct SessionRow;
}  // namespace corvane::storage
namespace corvane::state::sessions {
struct SessionScope;
struct SessionSummary;
struct CreateSessionInput;
struct RecordSessionInput;
struct SessionRequestSummary;
struct SessionRequestSide;
struct SessionRequestPage;
enum class SessionSide : uint8_t;
enum class RecordingStopReason : uint8_t;
}  // namespace corvane::state::sessions
namespace corvane::state::session_recorder {
class SessionRecorder;
struct ActiveRecording;
}  // namespace corvane::state::session_recorder

namespace corvane::state {
namespace sessions {
struct HarExportInput;  // state/sessions/sessions.h
}

class Events;
class TrafficStore;
// The areas the state serves, each declared in its own header, which a caller includes when it uses
// that area: state/traffic/breakpoints.h, capture_sessions.h, client_catalog.h, saved_filters.h,
// state/mcp.h, state/network.h, state/scenarios/scenarios.h.
class Breakpoints;
struct BreakpointEdit;
struct BreakpointResolution;
using models::BreakpointAction;
class CaptureSessions;
struct CaptureSession;
struct CaptureSessionTrafficSummary;
struct RequestCaptureAttribution;
struct StartedCaptureSession;
class ClientCatalog;
enum class ClientCatalogKind : uint8_t;
struct SavedFilter;
struct McpClientConnection;
struct McpError;
struct McpPrivacySettings;
struct NetworkState;
namespace scenarios {
struct EffectiveState;
struct RuleMembershipIndex;
struct ScenarioActivationReport;
struct ScenarioActivationSummary;
struct ScenarioDraft;
}  // namespace scenarios
class SslHostList;
class PassthroughControl;
class TlsPassthroughHosts;
class UpstreamTrustStore;
class CertificateRejections;
struct CertificateRejection;
class RequestMarkers;
class DiffPoolState;
struct AppStateOptions;  // state/app_state_options.h

inline constexpr std::string_view kDataDirUnderHome = "Library/Application Support/com.halvik.corvane";

// The per-user data directory: the folder above under $HOME.
std::filesystem::path default_data_dir();

// The start-up line that says where feature flags come from: the endpoint's host alone, or that
// they are off when the build names no endpoint.
std::string feature_flags_line(const std::optional<feature_flags::FeatureFlagConfig>& config);

struct ActiveScenarioMetadata {
  std::string id;
  std::string name;
  bool operator==(const ActiveScenarioMetadata&) const = default;
};

// A captured request that no map-local rule answered.
struct UnmatchedRequest {
  std::string id;
  std::string method;
  std::string url;
  base::Timestamp timestamp;       // capture time
  std::optional<uint16_t> status;  // absent until a response arrived
  std::optional<std::string> session_id;

  static constexpr std::string_view kName = "UnmatchedRequest";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"id"}, self.id);
    visit(Field{"method"}, self.method);
    visit(Field{"url"}, self.url);
    visit(Field{"timestamp"}, self.timestamp);
    visit(Field{"status", Write::WhenPresent}, self.status);
    visit(Field{"sessionId", Write::WhenPresent}, self.session_id);
  }
  bool operator==(const UnmatchedRequest&) const = default;
};

// What a store other than the live one answers for a request id: the record, nothing when the id
// is not known there, or the text of a failed lookup.
using RequestDetailsLookupResult = std::expected<std::optional<models::RequestDetails>, std::string>;
using RequestDetailsLookup =
    std::function<boost::asio::awaitable<RequestDetailsLookupResult>(std::string id)>;

// "workspaces.json" and the payload of "workspaces:updated".
struct WorkspacesPayload {
  std::string active_id;
  std::vector<models::Workspace> workspaces;

  static constexpr std::string_view kName = "WorkspacesPayload";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"activeId"}, self.active_id);
    visit(models::json_form::Field{"workspaces"}, self.workspaces);
  }
  friend bool operator==(const WorkspacesPayload&, const WorkspacesPayload&) = default;
};

class AppState : public std::enable_shared_from_this<AppState> {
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
  std::mutex& workspace_write_lock() const;
  std::mutex& saved_filters_write_lock() const;

  // Certificate operations run one at a time, in arrival order; the lock is held across awaits and
  // is not re-entrant.
  boost::asio::awaitable<network::SemaphorePermit> hold_certificate_operation() const;
  boost::asio::awaitable<network::SemaphorePermit> hold_proxy_start_stop() const;

  // --- network settings ---
  // Settings, dialer and generation, swapped as one value.
  std::shared_ptr<const NetworkState> network_snapshot() const;
  std::shared_ptr<const network::config::NetworkConfig> network_config() const;
  std::shared_ptr<const network::dialer::Dialer> dialer() const;
  uint64_t network_generation() const;
  // The settings must have been validated. Builds the resolver and dialer, swaps all three at once
  // and empties the idle upstream pool.
  void set_network_config(network::config::NetworkConfig config);
  // Saves the settings in force at the call to "network_config.json" in the background (the parent
  // proxy's password goes to the credential store); a failure is logged: all of the settings, or
  // the password alone when the credential store could not keep it. Of saves that overtake each
  // other, the newest decided is the one kept.
  void save_network_config_to_file() const;
  // The dialer as the connect path reads it.
  const network::connect::DialerSource& dialer_source() const;

  // --- remote devices ---
  // False for "127." prefixes, "localhost" and "::1" (exact text); true for everything else.
  static bool is_remote_ip(std::string_view ip) { return state::is_remote_ip(ip); }
  // Counts one connection from `ip`; true (and "proxy:remote-devices") when the device is new.
  bool track_remote_device(std::string_view ip);
  std::optional<std::string> remote_device_name(std::string_view ip) const;
  std::vector<models::RemoteDevice> get_remote_devices() const;
  void clear_remote_devices();

  // --- traffic capture ---
  std::string next_request_id();
  void emit_request(const models::HttpRequest& request);
  void emit_request_with_tools(const models::HttpRequest& request,
                               std::vector<models::ToolName> request_tools,
                               std::vector<models::ToolName> response_tools);
  void emit_request_record(const models::HttpRequest& request, std::vector<models::ToolName> request_tools,
                           std::vector<models::ToolName> response_tools, bool failure);
  void emit_response(models::HttpResponse response);
  void emit_response_with_answering_rule(models::HttpResponse response, models::AnsweringRule rule);
  void emit_response_with_metadata(models::HttpResponse response, std::optional<uint64_t> body_size,
                                   std::optional<ScenarioAttribution> attribution = std::nullopt);
  void set_remote_address(std::string_view id, std::string address);
  void set_timing(std::string_view id, models::TimingInfo timing);
  void merge_timing(std::string_view id, const models::TimingInfo& timing);
  void set_http_version(std::string_view id, std::string version);
  void mark_request_answered_by_origin(std::string_view id);
  void add_request_tools(std::string_view id, const std::vector<models::ToolName>& request_tools,
                         const std::vector<models::ToolName>& response_tools);
  void update_request_body_streamed(std::string_view id, models::Bytes body);

  // --- traffic queries ---
  // The stored requests no map-local rule answered, of one capture session when `session_id` is
  // given; each distinct (method, URL) asks the rules once, and only while Map Local is on.
  std::vector<UnmatchedRequest> map_local_unmatched_requests(
      std::optional<std::string_view> session_id) const;
  // A request from the live store, or from the saved requests or a session recording through the
  // lookup that store installed; an origin without one knows no id.
  boost::asio::awaitable<RequestDetailsLookupResult> get_request_details_by_origin(
      std::string id, models::RequestOrigin origin) const;
  void set_request_details_lookup(models::RequestOrigin origin, RequestDetailsLookup lookup);

  // --- the interception certificate ---
  // Whether a client's failed handshake on the interception certificate counts as a refusal of
  // it; when it does, the refused CONNECT is recorded as a failed exchange. Never fails.
  bool record_certificate_rejection(CertificateRejection report);
  // Forgets every client that accepted the interception certificate: called once the CA changes,
  // after which a closed handshake counts as a refusal again.
  void forget_certificate_acceptances();
  // Remembers that this client completed a handshake on the interception certificate for `host`.
  void note_certificate_accepted(std::string_view peer_ip, std::optional<std::string_view> application_name,
                                 const std::optional<models::SimulatorDevice>& simulator,
                                 std::string_view host);

  // --- client catalog ---
  void observe_remote_client(std::string_view ip, std::string_view display_name);
  void upsert_observed_client(ClientCatalogKind kind, std::string_view value, std::string_view display_name,
                              std::optional<std::string> icon, models::ClientRuntime runtime);
  // The final write at exit, now and on the calling thread; an empty catalog is written as [].
  void flush_client_catalog();
  // The exit flush: writes what every recording session has pending, blocking the calling thread
  // (never a runtime thread) at most `bound`; at once when nothing records.
  void flush_session_recordings_blocking(std::chrono::milliseconds bound);

  // --- breakpoints ---
  // Parks the message as a pending hit and suspends (never blocking a thread) until a decision
  // arrives, the hit is dropped, or 300 s pass on the state's clock. Nothing when the hit could not
  // be shown, was cancelled without a decision, or timed out.
  boost::asio::awaitable<std::optional<BreakpointAction>> wait_for_breakpoint(
      std::string rule_id, std::string request_id, std::string method, std::string url,
      models::HeaderList headers, std::optional<models::Bytes> body, std::optional<uint16_t> status,
      models::BreakpointPhase phase);
  bool resolve_breakpoint(BreakpointAction action);
  bool cancel_breakpoint(std::string_view hit_id);
  std::expected<BreakpointResolution, std::string> resolve_pending_breakpoint(std::string_view hit_id,
                                                                              const BreakpointEdit& edit);
  std::expected<BreakpointResolution, std::string> cancel_pending_breakpoint(std::string_view hit_id);

  // --- tool switches of the active scenario ---
  bool map_local_enabled() const;
  bool breakpoints_enabled() const;
  bool block_list_enabled() const;
  bool network_conditioning_enabled() const;
  bool scripting_enabled() const;
  // The five together, as one scenario's switches were last applied.
  models::ScenarioToolStates tool_states() const;

  // --- questions of the proxy path ---
  // Whether a CONNECT to `host` is decrypted: a matching enabled host entry, or an application entry
  // naming `application` unless the host is on the TLS pass-through list; never the built-in
  // non-HTTP hosts.
  bool is_ssl_enabled_for_request(std::string_view host, std::optional<std::string_view> application) const;
  bool is_ssl_enabled(std::string_view host) const;
  std::optional<ActiveScenarioMetadata> active_scenario_metadata() const;
  ScenarioAttribution active_scenario_attribution() const;
  ScenarioAttribution request_scenario_attribution(std::string_view request_id) const;
  void track_request_breakpoint_rule(std::string_view request_id, std::string_view rule_id);
  void clear_request_breakpoint_rule(std::string_view request_id);
  std::optional<std::string> get_tracked_response_breakpoint_rule(std::string_view request_id) const;
  // The id of the breakpoint rule that pauses this message (its hit counted), or nothing.
  std::optional<std::string> should_break(std::string_view url, std::string_view method,
                                          models::BreakpointPhase phase) const;
  bool has_matching_request_breakpoint(std::string_view url, std::string_view method) const;
  bool has_matching_response_breakpoint(std::string_view url, std::string_view method) const;
  bool has_matching_request_script(std::string_view url, std::string_view method) const;
  bool has_matching_map_local(std::string_view url, std::string_view method) const;
  // The rule engine's delays while network conditioning is on.
  std::optional<rules::ThrottleDelays> get_throttle_delays(std::string_view url,
                                                           std::string_view method) const;

  // --- proxy settings ("proxy_settings.json") ---
  uint16_t proxy_port() const;
  bool allow_lan() const;
  bool get_allow_lan() const { return allow_lan(); }
  // The store_ setters change memory only (the start-up load, tests); their callers save with
  // save_proxy_settings_to_file once they are done.
  void store_proxy_port(uint16_t port);
  void store_allow_lan(bool on);
  // The commands' setters: they store, save and log. The port cannot change while the proxy runs
  // ("Cannot change port while proxy is running") and must pass the port check; it waits for a
  // start or stop under way, and announces "proxy:status". Allow-LAN takes effect at the next start.
  std::expected<void, error::ProxyError> set_proxy_port(uint16_t port);
  void set_allow_lan(bool on);
  bool proxy_running() const;
  void set_proxy_running(bool on);

  // --- the proxy's run ---
  // Starts the listener on `port` (0: one the system chooses) and returns the bound port. The CA is
  // opened before the proxy counts as running, so a start never reports success for a proxy that
  // cannot serve. With `configure_system_proxy` (and system-proxy control on) the system proxy is
  // pointed at it shortly after. Fails with AlreadyRunning, InvalidPort, BindFailed or
  // CertificateError; a failed start leaves the proxy stopped and the claim free.
  boost::asio::awaitable<std::expected<uint16_t, error::ProxyError>> start_proxy_internal(
      uint16_t port, bool configure_system_proxy);
  // Stops the accept loop, lets the proxy's tasks finish within `drain_timeout`, then aborts what is
  // left, empties the pool and the trust verdicts, stops the certificate server and resets the
  // system proxy it set. Never fails.
  static constexpr std::chrono::seconds kStopDrainTimeout{3};
  boost::asio::awaitable<void> drain_and_stop_proxy(std::chrono::nanoseconds drain_timeout);
  // The end of every stop; blocks while the system proxy is reset.
  void finish_proxy_stop(bool emit_status);
  // Keeps the running accept loop; an older one still running is told to stop and aborted.
  void register_proxy_lifecycle(const proxy::ShutdownSender& shutdown,
                                std::shared_ptr<proxy::JoinableTask> accept_loop);
  models::ProxyStatus proxy_status() const;
  // "proxy:status" with the status, then the sink's proxy_status_changed.
  void emit_proxy_status() const;
  bool may_configure_system_proxy(bool requested) const;
  bool try_claim_proxy();
  bool try_claim_cert_server();
  void release_proxy_claim();
  void release_cert_server_claim();
  // Where the connections of the next start run (the desktop's event loops); empty: the runtime.
  void set_connection_executor(std::function<boost::asio::any_io_executor()> next);
  // Where the upstream HTTP/2 sessions of the next start run (a loop of their own); empty: on the
  // loop that dialled each.
  void set_session_executor(std::function<boost::asio::any_io_executor()> next);
  const std::function<boost::asio::any_io_executor()>& session_executor() const;
  // The certificate server's port while it runs, and its stop.
  std::optional<uint16_t> get_cert_server_port() const;
  void set_cert_server_started(uint16_t port, std::function<void()> shutdown);
  // Stops a running certificate server, clears the port and frees its claim; with no server running
  // the claim stays as it is (a start under way or a CA change holds it).
  void shutdown_cert_server();
  // Set once by the engine shutdown; work that would reach the user stops.
  bool is_shutting_down() const;
  void set_shutting_down();
  std::vector<std::string> get_tls_passthrough_hosts() const;
  // Replaces the list and saves the proxy settings; on an error the list in force stays.
  std::expected<std::vector<std::string>, error::ProxyError> set_tls_passthrough_hosts(
      const std::vector<std::string>& texts);
  // Allow-LAN, port and pass-through list read together, saved in the background.
  void save_proxy_settings_to_file() const;

  // --- MCP settings ("mcp_settings.json") ---
  bool mcp_enabled() const;
  bool mcp_hide_sensitive_data() const;
  // Each stores its switch, then saves both in the background.
  void set_mcp_server_enabled(bool enabled);
  void set_mcp_hide_sensitive_data(bool hide);
  McpPrivacySettings get_mcp_privacy_settings() const;
  void save_mcp_settings_to_file() const;
  // Whether an MCP client could release a breakpoint that no window shows: the MCP server runs.
  bool mcp_server_running() const;

  // --- the MCP server (the process's one, held for the state's life) ---
  // Opens "mcp/default.sock" in the data directory (on the blocking pool) and starts accepting
  // sessions over this state. "MCP server is already running", or "Failed to start MCP server:
  // {reason}" with the reason also kept in the endpoint information.
  boost::asio::awaitable<std::expected<void, McpError>> start_mcp_server();
  // Signals every session and removes the socket; "MCP server is not running" when stopped.
  std::expected<void, McpError> stop_mcp_server();
  mcp::McpEndpointInfo get_mcp_endpoint_info() const;
  // Records the client that completed initialization (one record per client family), logs "MCP
  // client completed initialization" and emits "mcp:client-connected". Never fails.
  McpClientConnection record_mcp_client_connection(std::string_view client_name,
                                                   std::string_view client_version);
  mcp::McpServer& mcp_server() const;
  // What the CA tools run the system's tools with, and how this machine trusts the CA.
  platform::CommandRunner& command_runner() const;
  certs::trust::CaTrust& ca_trust() const;

  // --- the system proxy ("proxy_state.json") ---
  // Whether this run may configure and reset the system proxy; the boot sets it first.
  bool system_proxy_control() const;
  void set_system_proxy_control(bool on);
  // Writes "proxy_state.json" now; a failure is logged at error level and otherwise ignored.
  static void save_proxy_state_to_file(const std::filesystem::path& data_dir, bool configured);
  // Record that this process pointed the system proxy at itself, or put it back; the flag changes
  // once the file call has returned.
  void mark_proxy_configured();
  void mark_proxy_reset();
  bool proxy_configured() const;
  // With system-proxy control on and "proxy_state.json" saying configured: turns the system proxy
  // off, and on success records it as reset. Blocks while the system's tools run.
  void reset_system_proxy_if_configured();
  // At boot, after the start-up load: a system proxy a crashed run left pointing here is reset.
  void cleanup_stale_proxy_on_startup();

  // --- saved filters ("saved_filters.json") ---
  std::vector<SavedFilter> get_saved_filters() const;
  std::expected<SavedFilter, std::string> create_saved_filter(std::string_view name,
                                                              filter::types::QueryRuleGroup query);
  std::expected<SavedFilter, std::string> update_saved_filter(std::string_view id, std::string_view name,
                                                              filter::types::QueryRuleGroup query);
  std::expected<SavedFilter, std::string> clone_saved_filter(std::string_view id, std::string_view name);
  std::expected<bool, std::string> remove_saved_filter(std::string_view id);

  // --- capture sessions ---
  std::expected<StartedCaptureSession, std::string> start_capture_session(std::string_view name);
  std::expected<CaptureSession, std::string> end_capture_session(std::optional<std::string_view> id);
  std::optional<CaptureSession> capture_session(std::string_view id) const;
  std::optional<std::string> active_capture_session_id() const;
  // The filter takes part only when given, not muted and holding an active rule; with `shown` it
  // tests the texts as that viewer is shown them.
  CaptureSessionTrafficSummary summarize_session_requests(
      std::string_view session_id, const std::optional<filter::types::QueryRuleGroup>& filter,
      const filter::evaluator::ShownTexts* shown = nullptr) const;
  RequestCaptureAttribution request_capture_attribution(std::string_view request_id) const;

  // --- traffic sessions ("sessions.db") ---
  // Opened by the first successful call, then the same repository at once. The error reads
  // "Sessions are unavailable: " and the whole chain; the next call tries again.
  boost::asio::awaitable<std::expected<std::shared_ptr<const storage::SessionRepository>, std::string>>
  session_repository() const;

  // The live recordings (state/sessions/session_recorder.h); the traffic store reports every change to it.
  session_recorder::SessionRecorder& session_recorder() const;
  void note_request_changed(std::string_view id) const;
  void detach_pending_session_changes(std::optional<std::span<const std::string>> leaving) const;

  // Session queries and commands (state/sessions/sessions.cpp, state/sessions/session_commands.cpp). A
  // failure is the message the user sees.
  template <class T>
  using SessionAnswer = boost::asio::awaitable<std::expected<T, std::string>>;
  SessionAnswer<std::vector<sessions::SessionSummary>> get_sessions() const;
  sessions::SessionSummary session_summary(storage::SessionRow row) const;
  SessionAnswer<std::optional<sessions::SessionSummary>> get_session_summary(std::string id) const;
  // The entry's exchange with both bodies whole; none when no entry has the id.
  SessionAnswer<std::optional<models::RequestDetails>> get_session_request_details(
      std::string entry_id) const;
  // The entry with at most the asked side's body.
  SessionAnswer<std::optional<sessions::SessionRequestSide>> get_session_request_side(
      std::string entry_id, sessions::SessionSide side, bool with_body) const;
  // Copies of live exchanges; they walk the store and read spooled bodies back, so run them on
  // the blocking pool.
  std::vector<models::RequestDetails> snapshot_matching(const sessions::SessionScope& scope) const;
  std::vector<models::RequestDetails> snapshot_requests(const std::vector<std::string>& ids) const;
  // "sessions:changed" with the whole list; nothing once shutdown began.
  boost::asio::awaitable<void> emit_sessions_changed() const;
  SessionAnswer<sessions::SessionSummary> create_session(sessions::CreateSessionInput input);
  SessionAnswer<sessions::SessionSummary> rename_session(std::string id, std::string name);
  SessionAnswer<void> delete_session(std::string id);
  SessionAnswer<std::vector<sessions::SessionRequestSummary>> get_session_requests(
      std::string session_id) const;
  // One window of the session's entries in sequence order (newest first or oldest first) with the
  // session's entry count; what a running recording captured is written first. "This session no
  // longer exists" without the session.
  SessionAnswer<sessions::SessionRequestPage> get_session_requests_page(std::string session_id,
                                                                        uint64_t limit, uint64_t offset,
                                                                        bool newest_first);
  SessionAnswer<std::optional<models::RequestDetailsPreview>> get_session_request_details_preview(
      std::string entry_id, std::optional<uint64_t> body_size_limit) const;
  SessionAnswer<sessions::SessionSummary> start_session_recording(std::string id,
                                                                  sessions::RecordSessionInput input);
  SessionAnswer<sessions::SessionSummary> stop_session_recording(std::string id);

  // The recording life cycle (state/sessions/session_writer.cpp). The recording lock serialises every start,
  // stop, copy into and flush of recordings; `_locked` operations need it held for the whole call.
  boost::asio::awaitable<network::SemaphorePermit> hold_recording_lock() const;
  std::shared_ptr<session_recorder::ActiveRecording> begin_recording_locked(
      std::string session_id, const sessions::SessionScope& scope,
      std::optional<std::chrono::seconds> stop_after);
  // The number of exchanges left out because the session was full.
  SessionAnswer<uint64_t> copy_into_session_locked(
      const storage::SessionRepository& repository, std::string session_id,
      std::vector<models::RequestDetails> copies,
      std::shared_ptr<session_recorder::ActiveRecording> recording);
  boost::asio::awaitable<void> stop_if_filled_locked(
      std::string session_id, std::shared_ptr<session_recorder::ActiveRecording> recording,
      uint64_t rejected);
  boost::asio::awaitable<void> end_recording(std::string session_id, std::optional<uint64_t> generation,
                                             sessions::RecordingStopReason reason);
  // Whether this call ended the recording: everything noted is written first.
  boost::asio::awaitable<bool> end_recording_locked(std::string session_id,
                                                    std::optional<uint64_t> generation,
                                                    sessions::RecordingStopReason reason);
  void ensure_session_writer();
  // Writes everything noted so far, for every recording; readers of a session (HAR export) call it
  // first so that what they see includes what was captured a moment ago.
  boost::asio::awaitable<void> flush_session_recordings();
  boost::asio::awaitable<void> flush_recordings_locked();
  // "sessions:entries" with reset true, after a session was emptied.
  void emit_session_reset(std::string_view session_id) const;

  // --- HAR export ---
  // Writes the session's entries as a HAR file at `path` (the session's name as the log comment),
  // after what its recording has pending. Returns the number of entries written. A failure leaves
  // the file at `path` as it was.
  boost::asio::awaitable<std::expected<uint64_t, std::string>> export_session_har(
      std::string id, std::filesystem::path path, sessions::HarExportInput input);
  // The live exchanges among `request_ids`, oldest capture first; ids no longer stored are skipped.
  boost::asio::awaitable<std::expected<uint64_t, std::string>> export_requests_har(
      std::vector<std::string> request_ids, std::filesystem::path path, sessions::HarExportInput input);

  // --- saved requests ("quorlin.db") ---
  // Opened by the first successful call; else "failed to initialize saved request repository".
  boost::asio::awaitable<std::expected<std::shared_ptr<const storage::SavedRequestRepository>, std::string>>
  saved_request_repository() const;
  // Saves a captured HTTPS exchange that is intercepted for its client; saving it again gives the
  // first snapshot back. Errors are the outermost message.
  boost::asio::awaitable<std::expected<models::SavedRequestSummary, std::string>> save_saved_request(
      std::string id) const;
  boost::asio::awaitable<std::expected<std::vector<models::SavedRequestSummary>, std::string>>
  get_saved_requests() const;
  boost::asio::awaitable<std::expected<storage::SavedRequestPage, std::string>> get_saved_requests_page(
      uint64_t limit, uint64_t offset) const;
  boost::asio::awaitable<std::expected<std::optional<models::RequestDetails>, std::string>>
  get_saved_request_details(std::string id) const;
  boost::asio::awaitable<std::expected<std::optional<models::RequestDetailsPreview>, std::string>>
  get_saved_request_details_preview(std::string id, uint64_t body_size_limit) const;
  // "Saved request not found" when no saved request has the id.
  boost::asio::awaitable<std::expected<void, std::string>> remove_saved_request(std::string id) const;

  // --- the active workspace's rule files, saved in the background from what the engine holds ---
  template <class Rule>
  void save_rules_to_file() const;
  void save_block_rules_to_file() const { save_rules_to_file<models::BlockRule>(); }
  void save_throttle_rules_to_file() const { save_rules_to_file<models::ThrottleRule>(); }

  // --- workspaces ---
  std::string active_workspace_id() const;
  std::vector<models::Workspace> workspaces() const;
  WorkspacesPayload workspaces_payload() const;
  // <data dir>/workspaces/<id>
  std::filesystem::path workspace_folder(std::string_view workspace_id) const;
  std::filesystem::path workspace_rule_file(std::string_view workspace_id, std::string_view file_name) const;
  // The active workspace's folder.
  std::filesystem::path workspace_dir() const;
  void ensure_workspace_dir(std::string_view workspace_id) const;
  void save_workspaces_registry() const;
  bool workspace_exists(std::string_view workspace_id) const;
  // The changes below take the workspace lock and block on file writes: async callers run them on
  // the blocking pool. The `_locked` forms expect the caller to hold workspace_write_lock().
  // A failed write of the folder, its scenario registry or the workspace registry, or a failed
  // switch to it, is the answer, and the workspace is taken out again (folder included).
  std::expected<models::Workspace, std::string> create_workspace(std::string_view name);
  // A registry write that fails is the answer, with the old name kept.
  std::expected<void, std::string> rename_workspace(std::string_view workspace_id, std::string_view name);
  // The registry is written without the workspace before anything is removed; its failure is the
  // answer and nothing is deleted.
  std::expected<void, std::string> delete_workspace(std::string_view workspace_id);
  // Writes the outgoing workspace's five rule files and tool states, then the registry naming the
  // incoming one; when one of those writes fails the switch fails with its message and nothing
  // changes.
  std::expected<void, std::string> switch_workspace(std::string_view workspace_id);
  std::expected<void, std::string> switch_workspace_locked(std::string_view workspace_id);
  void touch_workspace(std::string_view workspace_id);
  void cancel_all_breakpoints();

  // --- workspace rule files ---
  std::expected<WorkspaceRulesPayload, std::string> get_workspace_rules(std::string_view workspace_id);
  // What a Scenario bundle export reads of a workspace: get_workspace_rules under the export's name.
  std::expected<WorkspaceRulesPayload, std::string> read_workspace_rule_definitions(
      std::string_view workspace_id);
  std::expected<WorkspaceRulesPayload, std::string> workspace_rules_payload_locked(
      std::string_view workspace_id) const;
  // Runs `fn(workspace id, payload)` under the workspace lock; fn must not take that lock.
  template <class Fn>
  auto with_workspace_rules_snapshot(std::optional<std::string_view> workspace_id, Fn&& fn)
      -> std::expected<std::invoke_result_t<Fn&, std::string, WorkspaceRulesPayload>, std::string>;
  // Unregistered ids have no files: they read as a workspace without rules.
  std::expected<models::MapLocalRule, std::string> read_workspace_map_local_rule(
      std::string_view workspace_id, std::string_view rule_id);
  std::expected<void, std::string> set_workspace_tool_enabled(std::string_view workspace_id,
                                                              models::RuleKind kind, bool enabled);
  models::ScenarioToolStates load_workspace_tools_enabled(std::string_view workspace_id) const;
  // The caller holds the workspace lock. Validates the rule, then replaces the stored rule with its
  // id in place (keeping the stored priority) or appends it, and writes the file now. Breakpoint,
  // block, throttle and script rules.
  template <class Rule>
  std::expected<void, std::string> upsert_rule_on_disk(std::string_view workspace_id, Rule rule);
  // The same for Map Local; a replaced rule's managed payload goes once the write has landed, when
  // the new rule no longer uses that file.
  std::expected<void, std::string> upsert_map_local_on_disk(std::string_view workspace_id,
                                                            models::MapLocalRule rule);
  void emit_workspace_rules_updated(std::string_view workspace_id) const;

  // --- scenario registries ---
  // A copy, or "Workspace not found".
  std::expected<models::ScenarioRegistryPayload, std::string> scenario_registry(
      std::string_view workspace_id) const;
  std::optional<std::string> workspace_active_scenario_id(std::string_view workspace_id) const;
  // Writes "scenarios.json" and answers the write's failure.
  std::expected<void, std::string> write_scenario_registry(
      std::string_view workspace_id, const models::ScenarioRegistryPayload& registry) const;
  // Writes "scenarios.json"; a failure is logged and memory stays authoritative.
  void save_scenario_registry(std::string_view workspace_id,
                              const models::ScenarioRegistryPayload& registry) const;
  // The ids of the rules in the workspace's five rule files, in file order; an unregistered id has none.
  models::ScenarioRuleRefs all_workspace_rule_refs(std::string_view workspace_id) const;
  // A fresh registry with one active "Current setup" scenario over every rule of the workspace.
  models::ScenarioRegistryPayload migrated_scenario_registry(std::string_view workspace_id) const;

  // --- scenario lifecycle ---
  std::expected<models::Scenario, std::string> create_scenario(std::string_view workspace_id,
                                                               const models::ScenarioMetadata& metadata);
  std::expected<models::Scenario, std::string> create_scenario_with(std::string_view workspace_id,
                                                                    const models::ScenarioMetadata& metadata,
                                                                    const scenarios::ScenarioDraft& draft);
  std::expected<models::Scenario, std::string> update_scenario(std::string_view workspace_id,
                                                               std::string_view scenario_id,
                                                               const models::ScenarioMetadata& metadata);
  std::expected<models::Scenario, std::string> duplicate_scenario(std::string_view workspace_id,
                                                                  std::string_view source_id,
                                                                  std::string_view name);
  // The workspace's active scenario id after the deletion.
  std::expected<std::string, std::string> delete_scenario(std::string_view workspace_id,
                                                          std::string_view scenario_id);
  std::expected<models::Scenario, std::string> set_scenario_tags(
      std::string_view workspace_id, std::string_view scenario_id,
      const std::map<std::string, std::string>& tags);
  std::expected<models::Scenario, std::string> set_scenario_passthrough(
      std::string_view workspace_id, std::string_view scenario_id,
      const std::optional<models::ScenarioPassthrough>& passthrough);
  std::expected<models::Scenario, std::string> set_scenario_ssl_prerequisites(
      std::string_view workspace_id, std::string_view scenario_id, const std::vector<std::string>& hosts);
  void emit_scenarios_updated(std::string_view workspace_id,
                              const models::ScenarioRegistryPayload& registry) const;

  // --- activation and the effective rule set ---
  std::optional<scenarios::EffectiveState> active_scenario_effective_state(
      std::string_view workspace_id) const;
  std::set<std::string, std::less<>> active_rule_ids(models::RuleKind kind) const;
  // The engine's rules of one kind that the shared references or the active scenario hold.
  template <class Rule>
  std::vector<Rule> active_rules() const;
  std::vector<models::MapLocalRule> active_map_local_rules() const {
    return active_rules<models::MapLocalRule>();
  }
  std::vector<models::BlockRule> active_block_rules() const { return active_rules<models::BlockRule>(); }
  // The caller holds workspace_write_lock(): applies the active scenario of the active workspace.
  void apply_active_scenario_runtime_locked();
  // The caller holds workspace_write_lock(), with the active workspace already switched (or its
  // files replaced): applies its active scenario, then in one bulk load empties the engine and
  // loads the workspace's five rule files. Until that load ends, traffic keeps the snapshots it had;
  // the map-local rules are emptied at once and refilled.
  void reload_active_workspace_rules_locked();
  // The same, taking workspace_write_lock() itself.
  void reload_active_workspace_rules();
  void write_workspace_tool_states_mirror(std::string_view workspace_id,
                                          const models::ScenarioToolStates& states) const;
  std::expected<scenarios::ScenarioActivationReport, std::string> activate_scenario(
      std::string_view workspace_id, std::string_view scenario_id);
  std::expected<scenarios::ScenarioActivationSummary, std::string> preview_scenario_activation(
      std::string_view workspace_id, std::string_view scenario_id);
  std::expected<void, std::string> set_scenario_tool_enabled(std::string_view workspace_id,
                                                             std::string_view scenario_id,
                                                             models::RuleKind kind, bool enabled);
  std::expected<void, std::string> set_tool_enabled_for_scenario(std::optional<std::string_view> workspace_id,
                                                                 std::optional<std::string_view> scenario_id,
                                                                 models::RuleKind kind, bool enabled);
  std::expected<void, std::string> set_scenario_tool_enabled_locked(std::string_view workspace_id,
                                                                    std::string_view scenario_id,
                                                                    models::RuleKind kind, bool enabled);
  bool workspace_rule_exists(std::string_view workspace_id, models::RuleKind kind,
                             std::string_view rule_id) const;
  scenarios::RuleMembershipIndex rule_membership_for_workspace(std::string_view workspace_id,
                                                               models::RuleKind kind) const;
  // "tools:map-local-updated" ... "tools:script-rules-updated" with the active lists, only while a
  // sink is connected.
  void emit_active_tool_lists() const;

  // --- rule operations on the active workspace ---
  // The definition add: normalises tags and externalKey, requires the key to be free in the active
  // workspace, adds the rule to the engine and queues its file. It assigns and announces nothing.
  template <class Rule>
  std::expected<void, std::string> add_rule_definition(Rule rule);
  // The definition add and then the assignment (none: the active scenario), under the workspace
  // lock; a refused assignment takes the rule out again and is the answer.
  template <class Rule>
  std::expected<void, std::string> add_rule_assigned(Rule rule,
                                                     std::optional<models::RuleAssignmentTarget> target);
  template <class Rule>
  std::expected<void, std::string> add_rule_assigned_locked(
      Rule rule, std::optional<models::RuleAssignmentTarget> target);
  std::expected<void, std::string> add_map_local_rule(models::MapLocalRule rule);
  // Replaces the stored rule with the id, keeping its priority, externalKey and tags; false (and
  // nothing written) when the active workspace holds no rule with the id.
  template <class Rule>
  std::expected<bool, std::string> update_rule(Rule rule);
  // Stores the rule as given, authored fields included: the throttle bound, the engine update, a
  // managed payload a Map Local rule stopped using, the queued file and the kind's event.
  template <class Rule>
  std::expected<bool, std::string> apply_rule_update(Rule rule);
  // Adds the rule when the engine has none with its id, else updates it.
  std::expected<void, std::string> upsert_active_map_local(models::MapLocalRule rule);
  // Takes the workspace lock; false when the engine held no such rule (references untouched). A
  // registry that cannot be written fails with the write's message and leaves rule and references.
  std::expected<bool, std::string> remove_rule_and_references(models::RuleKind kind,
                                                              std::string_view rule_id);
  // From the engine only, with its managed payload; false when not stored.
  bool remove_map_local_rule_definition(std::string_view rule_id);
  // The engine removal of any kind, then its file and its event when a rule was removed.
  bool remove_active_rule(models::RuleKind kind, std::string_view rule_id);
  // The kind's "tools:...-updated" with its active list, built only while a sink listens.
  void emit_active_rules_updated(models::RuleKind kind) const;
  // The switches of the active scenario: they change its tool state; a failure is only logged.
  void set_tool_enabled(models::RuleKind kind, bool enabled);
  void set_map_local_enabled(bool on) { set_tool_enabled(models::RuleKind::MapLocal, on); }
  void set_breakpoints_enabled(bool on) { set_tool_enabled(models::RuleKind::Breakpoints, on); }
  void set_block_list_enabled(bool on) { set_tool_enabled(models::RuleKind::BlockList, on); }
  void set_network_conditioning_enabled(bool on) {
    set_tool_enabled(models::RuleKind::NetworkConditioning, on);
  }
  void set_scripting_enabled(bool on) { set_tool_enabled(models::RuleKind::Scripting, on); }
  // A block rule's tunnel gap, unless the gap's host is intercepted (then the rule sees the
  // decrypted requests).
  std::optional<models::BlockTunnelGap> block_rule_tunnel_gap(std::string_view url_pattern,
                                                              const std::optional<std::string>& method) const;

  // --- rule assignment ---
  std::expected<void, std::string> set_rule_assignment(std::string_view workspace_id, models::RuleKind kind,
                                                       std::string_view rule_id,
                                                       const models::RuleAssignmentTarget& target,
                                                       bool assigned);
  std::expected<void, std::string> set_rule_assignment_locked(std::string_view workspace_id,
                                                              models::RuleKind kind, std::string_view rule_id,
                                                              const models::RuleAssignmentTarget& target,
                                                              bool assigned);
  // After a new rule was stored: no target means the workspace's active scenario.
  std::expected<void, std::string> assign_new_rule_locked(
      std::string_view workspace_id, models::RuleKind kind, std::string_view rule_id,
      const std::optional<models::RuleAssignmentTarget>& target);
  // Before anything is stored.
  std::expected<void, std::string> validate_assignment_target_locked(
      std::string_view workspace_id, const std::optional<models::RuleAssignmentTarget>& target) const;
  std::expected<void, std::string> swap_scenario_rule_reference(std::string_view workspace_id,
                                                                std::string_view scenario_id,
                                                                models::RuleKind kind,
                                                                std::string_view old_id,
                                                                std::string_view new_id);
  // Removes a rule with `remove_rule` and its references from the workspace's registry. The
  // references go first and are saved before the rule goes: a registry that cannot be saved fails the
  // removal with nothing changed, and a rule that then cannot be removed gets its references back.
  std::expected<void, std::string> remove_rule_references_locked(
      std::string_view workspace_id, models::RuleKind kind, std::string_view rule_id,
      const std::function<std::expected<void, std::string>()>& remove_rule);
  // Copies the rule into the workspace's library and moves this scenario's reference to the copy,
  // at the same position; answers the copy's id.
  boost::asio::awaitable<std::expected<std::string, std::string>> make_scenario_rule_independent(
      std::string workspace_id, std::string scenario_id, models::RuleKind kind, std::string rule_id);

  // --- rule library edits in any workspace ---
  std::expected<void, std::string> ensure_external_key_free(std::string_view workspace_id,
                                                            std::string_view key,
                                                            std::string_view own_rule_id) const;
  std::expected<void, std::string> set_rule_annotations(std::string_view workspace_id, models::RuleKind kind,
                                                        std::string_view rule_id,
                                                        const RuleAnnotationEdit& edit);
  std::expected<void, std::string> set_rule_priority(std::string_view workspace_id, models::RuleKind kind,
                                                     std::string_view rule_id,
                                                     std::optional<int32_t> priority);
  // `rule` is a complete rule record of the kind as JSON; a new rule is assigned to `target`.
  std::expected<void, std::string> set_workspace_rule_assigned(
      std::string_view workspace_id, models::RuleKind kind, const nlohmann::json& rule,
      const std::optional<models::RuleAssignmentTarget>& target);
  std::expected<void, std::string> remove_workspace_rule(std::string_view workspace_id, models::RuleKind kind,
                                                         std::string_view rule_id);

  // --- rule batches ---
  // Creates, refreshes (by externalKey) and prunes in one unit: all of it is stored, or none.
  std::expected<rule_batch::RuleBatchResult, std::string> reconcile_rule_batch_in(
      std::optional<std::string> workspace_id, std::vector<rule_batch::BatchRuleSpec> rules,
      std::optional<models::RuleAssignmentTarget> assignment, std::vector<std::string> prune_keys);
  // True when the active rule set changed.
  std::expected<bool, std::string> reconcile_batch_rule_references_locked(
      std::string_view workspace_id, const std::vector<std::pair<models::RuleKind, std::string>>& created,
      const std::vector<std::pair<models::RuleKind, std::string>>& pruned,
      const std::optional<models::RuleAssignmentTarget>& assignment);

  // --- copies between workspaces ---
  // Called on the shared handle; file work runs on the blocking pool. Answers the new rule's id.
  boost::asio::awaitable<std::expected<std::string, std::string>> copy_rule_to_workspace_assigned(
      models::RuleKind kind, std::string rule_id, std::string source_workspace_id,
      std::string target_workspace_id, std::optional<models::RuleAssignmentTarget> target);
  // The source rule under a new id with fresh times; "{Kind} rule not found: {id}".
  template <class Rule>
  std::expected<Rule, std::string> clone_rule_for_copy(std::string_view source_workspace_id,
                                                       std::string_view rule_id);
  // Runs the placement on the blocking pool; a job that throws fails the copy with "Target workspace
  // copy task failed: {}".
  template <class Rule>
  boost::asio::awaitable<std::expected<void, std::string>> place_cloned_rule(
      std::string target_workspace_id, std::optional<models::RuleAssignmentTarget> target, Rule rule);
  template <class Rule>
  std::expected<void, std::string> place_cloned_rule_blocking(
      std::string_view target_workspace_id, const std::optional<models::RuleAssignmentTarget>& target,
      Rule rule);

  // --- managed Map Local payloads ---
  struct MapLocalSourceClone {
    std::string local_path;
    std::optional<std::string> remote_url;
    std::optional<std::filesystem::path> created_file;  // a payload duplicated for the new rule
  };
  boost::asio::awaitable<std::expected<MapLocalSourceClone, std::string>> clone_map_local_source(
      models::MapLocalRule source, std::string new_id) const;
  // The file step of the clone, on the calling thread.
  std::expected<MapLocalSourceClone, std::string> copy_map_local_payload(const models::MapLocalRule& source,
                                                                         std::string_view new_id) const;
  // "{name} (copy)" with a new id and its own payload, added to the active scenario.
  boost::asio::awaitable<std::expected<models::MapLocalRule, std::string>> duplicate_map_local_rule(
      std::string id);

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
  struct Fields;
  Fields& fields() const { return *f_; }

 private:
  AppState(std::filesystem::path data_dir, const AppStateOptions& options);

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

template <class Fn>
auto AppState::with_workspace_rules_snapshot(std::optional<std::string_view> workspace_id, Fn&& fn)
    -> std::expected<std::invoke_result_t<Fn&, std::string, WorkspaceRulesPayload>, std::string> {
  std::lock_guard lock(workspace_write_lock());
  std::string id = workspace_id ? std::string(*workspace_id) : active_workspace_id();
  if (!workspace_exists(id)) return std::unexpected(std::string("Workspace not found"));
  auto payload = workspace_rules_payload_locked(id);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return fn(std::move(id), std::move(*payload));
}

}  // namespace corvane::state
