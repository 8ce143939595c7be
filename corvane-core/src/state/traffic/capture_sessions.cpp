// Opening, closing and listing capture sessions.

#include "state/traffic/capture_sessions.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "base/log_url.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "state/traffic/traffic_store.h"

namespace corvane::state {

CaptureSessions::CaptureSessions(const TrafficStore& store, const base::Clock& clock)
    : store_(store), clock_(clock) {}

std::optional<CaptureSession> close_in_history(std::vector<CaptureSession>& history, std::string_view id,
                                               base::Timestamp now) {
  for (auto& session : history) {
    if (session.id != id) continue;
    if (!session.ended_at) session.ended_at = now;
    return session;
  }
  return std::nullopt;
}

std::expected<StartedCaptureSession, std::string> CaptureSessions::start_capture_session(
    std::string_view name) {
  const std::string_view trimmed = base::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected("Session name must not be empty");
  if (base::count_scalar_values(trimmed) > kCaptureSessionNameMaxChars)
    return std::unexpected(
        fmt::format("Session name must be at most {} characters", kCaptureSessionNameMaxChars));

  std::unique_lock lock(history_mu_);
  const base::Timestamp now = base::Timestamp::now(clock_);
  StartedCaptureSession started{CaptureSession{base::new_uuid_v4(), std::string(trimmed), now, std::nullopt},
                                std::nullopt};
  const auto previous = active_.load();
  active_.store(std::optional<CaptureSession>(started.session));
  if (*previous) started.previous = close_in_history(history_, (*previous)->id, now);
  history_.push_back(started.session);
  if (history_.size() > kCaptureSessionHistory) history_.erase(history_.begin());
  spdlog::info("Capture session started session_id={} name={}", started.session.id,
               base::LogText{started.session.name});
  return started;
}

std::expected<CaptureSession, std::string> CaptureSessions::end_capture_session(
    std::optional<std::string_view> id) {
  std::unique_lock lock(history_mu_);
  const auto active = active_.load();
  std::string target;
  if (id) {
    target = *id;
  } else if (*active) {
    target = (*active)->id;
  } else {
    return std::unexpected("No capture session is currently open");
  }
  // Looked up before the slot is emptied, so that a failed end changes nothing.
  auto closed = close_in_history(history_, target, base::Timestamp::now(clock_));
  if (!closed) return std::unexpected(fmt::format("Capture session '{}' was not found", target));
  if (*active && (*active)->id == target) active_.store(std::optional<CaptureSession>());
  spdlog::info("Capture session ended session_id={}", closed->id);
  return *closed;
}

std::optional<CaptureSession> CaptureSessions::capture_session(std::string_view id) const {
  std::shared_lock lock(history_mu_);
  for (const auto& session : history_)
    if (session.id == id) return session;
  return std::nullopt;
}

std::optional<std::string> CaptureSessions::active_capture_session_id() const {
  const auto active = active_.load();
  if (!*active) return std::nullopt;
  return (*active)->id;
}

std::vector<CaptureSession> CaptureSessions::history() const {
  std::shared_lock lock(history_mu_);
  return history_;
}

CaptureSessionTrafficSummary CaptureSessions::summarize_session_requests(std::string_view session_id,
                                                                         const CaptureRequestFilter& filter,
                                                                         bool filter_reads_bodies) const {
  CaptureSessionTrafficSummary summary;
  auto count = [&](const models::RequestDetails& d) {
    if (!d.session_id || *d.session_id != session_id) return;
    if (filter && !filter(d)) return;
    if (d.internal) {
      ++summary.internal_count;
      return;
    }
    ++summary.request_count;
    if (d.answered_by_origin) ++summary.answered_by_origin_count;
    for (const auto tool : d.meta.response_tools) ++summary.response_tool_counts[tool];
  };
  // Only a filter that reads bodies needs those in the spool read back.
  if (filter && filter_reads_bodies)
    store_.for_each_request(count);
  else
    store_.for_each_request_head(count);
  return summary;
}

RequestCaptureAttribution CaptureSessions::request_capture_attribution(std::string_view request_id) const {
  RequestCaptureAttribution out;
  store_.read_request_meta(request_id, [&](const models::RequestDetails& d) {
    out = {d.session_id, d.answered_by_origin, d.internal};
  });
  return out;
}

}  // namespace corvane::state
