#pragma once
// The state is one object, `AppState`, built from one part per area (state/app_state_<area>.h). A
// file that uses one area includes that area's header and reaches the part through `part_of`; the
// whole state (state/app_state.h) is for files that use several. The parts hold no data: the
// fields they read are the state's, in state/app_state_fields.h.

#include <cstdint>
#include <mutex>

namespace corvane::base {
class BlockingPool;
class Clock;
}  // namespace corvane::base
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
struct PickedExchange;
struct HarExportInput;  // state/sessions/sessions.h
enum class SessionSide : uint8_t;
enum class RecordingStopReason : uint8_t;
}  // namespace corvane::state::sessions
namespace corvane::state::session_recorder {
class SessionRecorder;
struct ActiveRecording;
}  // namespace corvane::state::session_recorder

namespace corvane::state {

class AppState;
// The proof a `_locked` member takes that its caller holds workspace_write_lock(): the caller's own
// guard, so a call made without the lock does not compile. The recording lock's proof is its permit
// (network::SemaphorePermit).
using WorkspaceWriteGuard = std::lock_guard<std::mutex>;
struct AppStateFields;   // state/app_state_fields.h
struct AppStateOptions;  // state/app_state_options.h
class Events;            // state/events.h
class TrafficStore;      // state/traffic/traffic_store.h
class ProxyMachinery;    // state/proxy_machinery.h
class ProxyRun;          // state/proxy_run.h
// The areas' own records, each declared in its own header, which a caller includes when it uses
// them: state/traffic/breakpoints.h, capture_sessions.h, client_catalog.h, saved_filters.h,
// state/mcp/mcp.h, state/network.h, state/scenarios/scenarios.h, state/hosts/.
class Breakpoints;
struct BreakpointEdit;
struct BreakpointResolution;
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

// The base of each part: the part's way to the whole state and its fields, for the part's own
// definitions (which include state/app_state.h).
template <class Part>
class AppStatePart {
 protected:
  using Fields = AppStateFields;
  AppStatePart() = default;
  ~AppStatePart() = default;
  AppStatePart(const AppStatePart&) = delete;
  AppStatePart& operator=(const AppStatePart&) = delete;

  AppState& app();
  const AppState& app() const;
  Fields& fields() const;
};

// The one part of the state an area's caller uses: `part_of<AppStateSessions>(*state)`.
template <class Part>
Part& part_of(AppState& state);
template <class Part>
const Part& part_of(const AppState& state);

}  // namespace corvane::state
