// The session commands the front end and the agents share: create, rename, delete, list and preview
// entries, start and stop a recording. Their order of steps, lock spans and undo paths are what
// keeps a session and its live recording in agreement.

#include <fmt/format.h>

#include "base/run_blocking.h"
#include "models/json_form.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/sessions/session_recorder.h"
#include "state/sessions/sessions.h"

namespace corvane::state {

namespace asio = boost::asio;
using session_recorder::kSessionEntryLimit;

namespace {

constexpr std::string_view kPickedRequestsCannotRecord =
    "This session holds picked requests, so there is no rule to record new ones by";

bool records(sessions::SessionCapture capture) {
  return capture != sessions::SessionCapture::Existing;
}

}  // namespace

AppState::SessionAnswer<sessions::SessionSummary> AppStateSessions::create_session(
    sessions::CreateSessionInput input) {
  auto name = sessions::validate_session_name(input.name);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto scope = std::move(input.scope).normalized();
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  auto stop_after = sessions::validate_stop_after(input.stop_after_secs);
  if (!stop_after) co_return std::unexpected(std::move(stop_after.error()));
  const bool recording_wanted = records(input.capture);
  if (std::holds_alternative<sessions::SessionScope::Selection>(scope->value)) {
    if (recording_wanted) co_return std::unexpected(std::string(kPickedRequestsCannotRecord));
    if (!input.request_ids)
      co_return std::unexpected(std::string("Pick the requests the session should hold"));
  }
  const std::string scope_text = models::json_form::write_compact(*scope);
  auto opened = co_await session_repository();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const storage::SessionRepository& repository = **opened;

  auto permit = co_await hold_recording_lock();
  if (recording_wanted) {
    if (auto slot = sessions::ensure_recording_slot(app()); !slot)
      co_return std::unexpected(std::move(slot.error()));
  }
  auto created = co_await repository.create_session(*name, scope_text);
  if (!created)
    co_return std::unexpected(fmt::format("Could not create the session: {}", created.error().outermost()));
  const std::string id = created->id;

  std::shared_ptr<session_recorder::ActiveRecording> recording;
  if (recording_wanted) recording = begin_recording_locked(permit, id, *scope, *stop_after);
  if (input.capture != sessions::SessionCapture::New) {
    // The snapshot walks the store and may read spooled bodies: off the runtime threads.
    auto snapshot =
        input.request_ids
            ? base::run_blocking(
                  fields().pool,
                  [this, ids = std::move(*input.request_ids)] { return snapshot_requests(ids); })
            : base::run_blocking(fields().pool, [this, &scope] { return snapshot_matching(*scope); });
    auto picked = co_await std::move(snapshot);
    auto copied = co_await copy_into_session_locked(permit, repository, id, std::move(picked), recording);
    if (!copied) {
      // Undo the session: no half-filled session is left behind, and nothing is announced.
      fields().session_recorder.deactivate_session(id);
      (void)co_await repository.delete_session(id);
      co_return std::unexpected(std::move(copied.error()));
    }
    co_await stop_if_filled_locked(permit, id, recording, *copied);
  }
  auto summary = co_await get_session_summary(id);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  if (!*summary) co_return std::unexpected(std::string("The session was removed while it was being created"));
  co_await emit_sessions_changed();
  co_return std::move(**summary);
}

AppState::SessionAnswer<sessions::SessionSummary> AppStateSessions::rename_session(std::string id,
                                                                                   std::string name) {
  auto trimmed = sessions::validate_session_name(name);
  if (!trimmed) co_return std::unexpected(std::move(trimmed.error()));
  auto repository = co_await session_repository();
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto row = co_await (*repository)->rename_session(std::move(id), std::move(*trimmed));
  if (!row) co_return std::unexpected(row.error().outermost());
  if (!*row) co_return std::unexpected(sessions::session_not_found());
  sessions::SessionSummary summary = session_summary(std::move(**row));
  co_await emit_sessions_changed();
  co_return summary;
}

AppState::SessionAnswer<void> AppStateSessions::delete_session(std::string id) {
  auto repository = co_await session_repository();
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto permit = co_await hold_recording_lock();
  // Its recording ends quietly: the session's removal is the announcement.
  fields().session_recorder.deactivate_session(id);
  auto deleted = co_await (*repository)->delete_session(std::move(id));
  if (!deleted) co_return std::unexpected(deleted.error().outermost());
  if (!*deleted) co_return std::unexpected(sessions::session_not_found());
  co_await emit_sessions_changed();
  co_return std::expected<void, std::string>{};
}

AppState::SessionAnswer<std::vector<sessions::SessionRequestSummary>> AppStateSessions::get_session_requests(
    std::string session_id) const {
  auto repository = co_await session_repository();
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // Rows that do not decode are left out with a warning by the read itself.
  auto entries = co_await (*repository)->list_entries(std::move(session_id));
  if (!entries) co_return std::unexpected(entries.error().outermost());
  std::vector<sessions::SessionRequestSummary> out;
  out.reserve(entries->size());
  for (auto& entry : *entries) out.push_back(sessions::entry_summary(std::move(entry)));
  co_return out;
}

AppState::SessionAnswer<sessions::SessionRequestPage> AppStateSessions::get_session_requests_page(
    std::string session_id, uint64_t limit, uint64_t offset, bool newest_first) {
  auto repository = co_await session_repository();
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // A request captured a moment ago is listed: a recording writes what it holds first.
  if (fields().session_recorder.recording(session_id)) co_await flush_session_recordings();
  auto row = co_await (*repository)->get_session(session_id);
  if (!row) co_return std::unexpected(row.error().outermost());
  if (!*row) co_return std::unexpected(sessions::session_not_found());
  auto entries =
      co_await (*repository)->list_entries_window(std::move(session_id), newest_first, limit, offset);
  if (!entries) co_return std::unexpected(entries.error().outermost());
  sessions::SessionRequestPage page;
  page.total = (*row)->entry_count;
  page.summaries.reserve(entries->size());
  for (auto& entry : *entries) page.summaries.push_back(sessions::entry_summary(std::move(entry)));
  co_return page;
}

AppState::SessionAnswer<std::optional<models::RequestDetailsPreview>>
AppStateSessions::get_session_request_details_preview(std::string entry_id,
                                                      std::optional<uint64_t> body_size_limit) const {
  auto repository = co_await session_repository();
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto entry = co_await (*repository)->get_entry(std::move(entry_id), body_size_limit.value_or(0));
  if (!entry) co_return std::unexpected(entry.error().outermost());
  if (!*entry) co_return std::nullopt;
  co_return sessions::entry_preview(std::move(**entry));
}

AppState::SessionAnswer<sessions::SessionSummary> AppStateSessions::start_session_recording(
    std::string id, sessions::RecordSessionInput input) {
  auto stop_after = sessions::validate_stop_after(input.stop_after_secs);
  if (!stop_after) co_return std::unexpected(std::move(stop_after.error()));
  auto opened = co_await session_repository();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const storage::SessionRepository& repository = **opened;

  auto permit = co_await hold_recording_lock();
  auto row = co_await repository.get_session(id);
  if (!row) co_return std::unexpected(row.error().outermost());
  if (!*row) co_return std::unexpected(sessions::session_not_found());
  if (fields().session_recorder.recording(id))
    co_return std::unexpected(std::string("This session is already recording"));
  if (auto slot = sessions::ensure_recording_slot(app()); !slot)
    co_return std::unexpected(std::move(slot.error()));
  if (!input.replace && (*row)->entry_count >= kSessionEntryLimit)
    co_return std::unexpected(
        fmt::format("This session is full ({} requests). Record again with Replace, or create a new session.",
                    kSessionEntryLimit));
  auto scope = sessions::parse_scope(**row);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  if (std::holds_alternative<sessions::SessionScope::Selection>(scope->value))
    co_return std::unexpected(std::string(kPickedRequestsCannotRecord));
  if (input.replace) {
    auto cleared = co_await repository.clear_entries(id);
    if (!cleared)
      co_return std::unexpected(fmt::format("Could not empty the session: {}", cleared.error().outermost()));
    // The emptied session's pages go back to the disk; a failure there is only logged.
    if (*cleared) co_await repository.reclaim_space();
    emit_session_reset(id);
  }
  auto recording = begin_recording_locked(permit, id, *scope, *stop_after);
  if (input.include_existing) {
    auto snapshot = base::run_blocking(fields().pool, [this, &scope] { return snapshot_matching(*scope); });
    auto picked = co_await std::move(snapshot);
    auto copied = co_await copy_into_session_locked(permit, repository, id, std::move(picked), recording);
    if (!copied) {
      fields().session_recorder.deactivate_session(id);
      co_return std::unexpected(std::move(copied.error()));
    }
    co_await stop_if_filled_locked(permit, id, recording, *copied);
  }
  auto summary = co_await get_session_summary(id);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  if (!*summary) co_return std::unexpected(sessions::session_not_found());
  co_await emit_sessions_changed();
  co_return std::move(**summary);
}

AppState::SessionAnswer<sessions::SessionSummary> AppStateSessions::stop_session_recording(std::string id) {
  co_await end_recording(id, std::nullopt, sessions::RecordingStopReason::Stopped);
  auto summary = co_await get_session_summary(std::move(id));
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  if (!*summary) co_return std::unexpected(sessions::session_not_found());
  co_return std::move(**summary);
}

}  // namespace corvane::state
