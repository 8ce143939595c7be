#pragma once
// The state's part for traffic sessions ("sessions.db"), their recordings and HAR export, and the
// saved requests ("quorlin.db").

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "state/app_state_part.h"

// The records the part names; a caller that reads them includes their headers (models/exchange.h,
// models/request_summary.h, state/sessions/sessions.h).
namespace corvane::models {
struct RequestDetails;
struct RequestDetailsPreview;
struct SavedRequestSummary;
}  // namespace corvane::models

namespace corvane::state {

class AppStateSessions : public AppStatePart<AppStateSessions> {
 public:
  // The exit flush: writes what every recording session has pending, blocking the calling thread
  // (never a runtime thread) at most `bound`; at once when nothing records.
  void flush_session_recordings_blocking(std::chrono::milliseconds bound);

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
  // The live exchanges a copy into a session takes, in store order; the scope's walk may read spooled
  // heads and bodies back, so run them on the blocking pool.
  std::vector<sessions::PickedExchange> snapshot_matching(const sessions::SessionScope& scope) const;
  std::vector<sessions::PickedExchange> snapshot_requests(const std::vector<std::string>& ids) const;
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
      const network::SemaphorePermit& recording_lock, std::string session_id,
      const sessions::SessionScope& scope, std::optional<std::chrono::seconds> stop_after);
  // The number of exchanges left out because the session was full. The exchanges are copied from the
  // store and written in turns of about kFlushCopyBytes, each turn one batch.
  SessionAnswer<uint64_t> copy_into_session_locked(
      const network::SemaphorePermit& recording_lock, const storage::SessionRepository& repository,
      std::string session_id, std::vector<sessions::PickedExchange> picked,
      std::shared_ptr<session_recorder::ActiveRecording> recording);
  boost::asio::awaitable<void> stop_if_filled_locked(
      const network::SemaphorePermit& recording_lock, std::string session_id,
      std::shared_ptr<session_recorder::ActiveRecording> recording, uint64_t rejected);
  boost::asio::awaitable<void> end_recording(std::string session_id, std::optional<uint64_t> generation,
                                             sessions::RecordingStopReason reason);
  // Whether this call ended the recording: everything noted is written first.
  boost::asio::awaitable<bool> end_recording_locked(const network::SemaphorePermit& recording_lock,
                                                    std::string session_id,
                                                    std::optional<uint64_t> generation,
                                                    sessions::RecordingStopReason reason);
  void ensure_session_writer();
  // Writes everything noted so far, for every recording; readers of a session (HAR export) call it
  // first so that what they see includes what was captured a moment ago.
  boost::asio::awaitable<void> flush_session_recordings();
  boost::asio::awaitable<void> flush_recordings_locked(const network::SemaphorePermit& recording_lock);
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
};

}  // namespace corvane::state
