#pragma once
// The state's part for captured traffic: remote devices, the client catalog, certificate refusals,
// paused breakpoint hits, saved filters and capture sessions. The records themselves go straight to
// the traffic store (traffic()).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/exchange.h"
#include "models/rule_common.h"
#include "models/sources.h"
#include "state/app_state_part.h"
#include "state/scenarios/scenario_attribution.h"
#include "state/traffic/remote.h"

namespace corvane::state {

using models::BreakpointAction;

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

// An unmatched request as a walk meets it: its texts are the record's own, good only during the visit.
struct UnmatchedRequestView {
  std::string_view id;
  std::string_view method;
  std::string_view url;
  base::Timestamp timestamp;
  std::optional<uint16_t> status;
  std::optional<std::string_view> session_id;
};

// What a store other than the live one answers for a request id: the record, nothing when the id
// is not known there, or the text of a failed lookup.
using RequestDetailsLookupResult = std::expected<std::optional<models::RequestDetails>, std::string>;
using RequestDetailsLookup =
    std::function<boost::asio::awaitable<RequestDetailsLookupResult>(std::string id)>;

class AppStateTraffic : public AppStatePart<AppStateTraffic> {
 public:
  // --- remote devices ---
  // False for "127." prefixes, "localhost" and "::1" (exact text); true for everything else.
  static bool is_remote_ip(std::string_view ip) { return state::is_remote_ip(ip); }
  // Counts one connection from `ip`; true (and "proxy:remote-devices") when the device is new.
  bool track_remote_device(std::string_view ip);
  std::optional<std::string> remote_device_name(std::string_view ip) const;
  std::vector<models::RemoteDevice> get_remote_devices() const;
  void clear_remote_devices();

  // --- traffic queries ---
  // The stored requests no map-local rule answered, of one capture session when `session_id` is
  // given; the rules are asked only while Map Local is on, once for each distinct (method, URL)
  // whose URL is below kCountedHeadBytes, and each time for a larger one.
  std::vector<UnmatchedRequest> map_local_unmatched_requests(
      std::optional<std::string_view> session_id) const;
  // The same requests, each handed to `visit` as the walk meets it and kept nowhere, so a walk over
  // heads in the spool holds one of them at a time, and the rule answers kept are of small URLs only.
  // `visit` may run under a shard's read lock: it must not call back into the store.
  void for_each_map_local_unmatched_request(
      std::optional<std::string_view> session_id,
      const std::function<void(const UnmatchedRequestView&)>& visit) const;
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
};

}  // namespace corvane::state
