#pragma once
// Capture sessions: named spans of the live traffic log. While a session is open, every request the
// traffic store records for the first time carries its id. At most one session is open; starting one
// closes the one before. Sessions live in memory only: the last 50 are kept, none survive a restart.
//
// The traffic store asks for the open session's id on every new request, and the summaries walk the
// store, so the two refer to each other. The owner builds the store first, handing it a hook that
// calls active_capture_session_id() on this object, built next (the hook runs only on capture):
//
//   TrafficStore traffic{events, {.active_session_id = [this] { return sessions.active_capture_session_id();
//   }}}; CaptureSessions sessions{traffic, clock};

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/snapshot.h"
#include "base/timestamp.h"
#include "models/exchange.h"
#include "models/json_form.h"

namespace corvane::state {

class TrafficStore;

inline constexpr std::size_t kCaptureSessionHistory = 50;
inline constexpr std::size_t kCaptureSessionNameMaxChars = 120;

struct CaptureSession {
  std::string id;  // lower-case UUID v4
  std::string name;
  base::Timestamp started_at;
  std::optional<base::Timestamp> ended_at;  // set once, when the session closes

  static constexpr std::string_view kName = "CaptureSession";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"startedAt"}, self.started_at);
    visit(Field{"endedAt", Write::WhenPresent}, self.ended_at);
  }
  friend bool operator==(const CaptureSession&, const CaptureSession&) = default;
};

struct CaptureSessionTrafficSummary {
  std::map<models::ToolName, uint64_t> response_tool_counts;  // only tools that occurred
  uint64_t request_count = 0;                                 // counted requests, internal ones excluded
  uint64_t answered_by_origin_count = 0;
  uint64_t internal_count = 0;  // the program's own traffic; counted here and nowhere else
  friend bool operator==(const CaptureSessionTrafficSummary&, const CaptureSessionTrafficSummary&) = default;
};

struct RequestCaptureAttribution {
  std::optional<std::string> session_id;
  bool answered_by_origin = false;
  bool internal = false;
  friend bool operator==(const RequestCaptureAttribution&, const RequestCaptureAttribution&) = default;
};

struct StartedCaptureSession {
  CaptureSession session;
  std::optional<CaptureSession> previous;  // the session this start closed
};

// Whether a request passes the caller's filter. The caller hands one only when its filter group
// takes part (given, not muted, with an active rule); without one every request of the session counts.
using CaptureRequestFilter = std::function<bool(const models::RequestDetails&)>;

class CaptureSessions {
 public:
  explicit CaptureSessions(const TrafficStore& store, const base::Clock& clock = base::real_clock());
  CaptureSessions(const CaptureSessions&) = delete;
  CaptureSessions& operator=(const CaptureSessions&) = delete;

  // Trims the name; "Session name must not be empty", "Session name must be at most 120 characters".
  std::expected<StartedCaptureSession, std::string> start_capture_session(std::string_view name);
  // Without an id, the open session. Ending a closed session returns it as it was closed.
  // "No capture session is currently open", "Capture session '{id}' was not found".
  std::expected<CaptureSession, std::string> end_capture_session(std::optional<std::string_view> id);
  std::optional<CaptureSession> capture_session(std::string_view id) const;
  // On the capture path of every new request: takes no lock of the history.
  std::optional<std::string> active_capture_session_id() const;
  std::vector<CaptureSession> history() const;

  // Counts the requests now in the store that carry the id; an id that names no session gives zeros.
  // Say when the filter reads no bodies, so those in the store's spool are not read back for it.
  CaptureSessionTrafficSummary summarize_session_requests(std::string_view session_id,
                                                          const CaptureRequestFilter& filter = {},
                                                          bool filter_reads_bodies = true) const;
  RequestCaptureAttribution request_capture_attribution(std::string_view request_id) const;

 private:
  const TrafficStore& store_;
  const base::Clock& clock_;
  mutable std::shared_mutex history_mu_;
  std::vector<CaptureSession> history_;  // oldest first
  // The open session as it was at start, read lock-free of the history; written under history_mu_.
  base::Snapshot<std::optional<CaptureSession>> active_;
};

// Closes the first session with the id (oldest first) unless it is closed already; returns a copy of
// it, or none. The caller holds the history for writing.
std::optional<CaptureSession> close_in_history(std::vector<CaptureSession>& history, std::string_view id,
                                               base::Timestamp now);

}  // namespace corvane::state
