// The write side of recordings: beginning one with its duration timer, the writer task that turns
// noted changes into debounced batches, the flush, the end of a recording and the exit flush.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <future>
#include <unordered_map>
#include <unordered_set>

#include "base/logging.h"
#include "base/run_blocking.h"
#include "filter/evaluator.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/sessions/session_recorder.h"
#include "state/sessions/sessions.h"

namespace corvane::state {

namespace asio = boost::asio;
using session_recorder::ActiveRecording;
using session_recorder::kSessionEntryLimit;
using sessions::RecordingStopReason;

namespace {

spdlog::logger& recorder_log() {
  static const std::shared_ptr<spdlog::logger> instance =
      base::named_logger("corvane_core::state::session_recorder");
  return *instance;
}

std::string_view reason_name(RecordingStopReason reason) {
  switch (reason) {
    case RecordingStopReason::Stopped:
      return "Stopped";
    case RecordingStopReason::Duration:
      return "Duration";
    case RecordingStopReason::Limit:
      return "Limit";
    case RecordingStopReason::WriteFailed:
      return "WriteFailed";
  }
  return "Stopped";
}

// Detached tasks never end with an exception unnoticed.
auto log_failure(std::string_view task) {
  return [task](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      recorder_log().error("Session {} ended: {}", task, e.what());
    } catch (...) {
      recorder_log().error("Session {} ended", task);
    }
  };
}

// One exchange of a batch with its capture key.
struct Keyed {
  std::string key;
  const models::RequestDetails* details;
};

std::vector<Keyed> keyed(const session_recorder::SessionRecorder& recorder,
                         std::span<const models::RequestDetails* const> exchanges) {
  std::vector<Keyed> out;
  out.reserve(exchanges.size());
  for (const auto* d : exchanges) out.push_back({recorder.capture_key(d->capture_sequence), d});
  return out;
}

std::vector<storage::EntryWrite> entry_writes(const std::vector<Keyed>& batch) {
  std::vector<storage::EntryWrite> out;
  out.reserve(batch.size());
  for (const auto& k : batch) out.push_back({k.key, k.details});
  return out;
}

void remember_stored(ActiveRecording& recording, const std::vector<Keyed>& batch,
                     std::span<const uint64_t> forgotten, const storage::EntriesWriteOutcome& outcome) {
  std::unordered_set<std::string_view> written;
  for (const auto& w : outcome.written) written.insert(w.capture_key);
  std::vector<uint64_t> stored;
  for (const auto& k : batch)
    if (written.contains(k.key)) stored.push_back(k.details->capture_sequence);
  recording.remember(stored, forgotten);
}

void emit_entries_written(const AppState& state, std::string_view session_id, const std::vector<Keyed>& batch,
                          storage::EntriesWriteOutcome outcome, bool reset) {
  if (outcome.written.empty() && outcome.removed_ids.empty() && !reset) return;
  if (state.is_shutting_down()) return;
  // Built only while a front end listens.
  state.events().emit_with("sessions:entries", [&] {
    std::unordered_map<std::string_view, const models::RequestDetails*> by_key;
    for (const auto& k : batch) by_key.emplace(k.key, k.details);
    sessions::SessionEntriesEvent event{std::string(session_id), reset, {}, std::move(outcome.removed_ids)};
    event.upserted.reserve(outcome.written.size());
    for (const auto& w : outcome.written) {
      auto found = by_key.find(w.capture_key);
      if (found != by_key.end())
        event.upserted.push_back(sessions::session_request_summary(session_id, w, *found->second));
    }
    return event;
  });
}

asio::awaitable<void> after_recording_stopped(AppState& state, std::string session_id,
                                              RecordingStopReason reason) {
  recorder_log().info("Session recording stopped session_id={} reason={}", session_id, reason_name(reason));
  auto summary = co_await state.get_session_summary(session_id);
  sessions::RecordingStoppedEvent event;
  event.session_id = session_id;
  if (summary && *summary) {
    event.name = (*summary)->name;
    event.request_count = (*summary)->request_count;
  }
  event.reason = reason;
  if (!state.is_shutting_down()) state.events().emit("sessions:recording-stopped", event);
  co_await state.emit_sessions_changed();
}

asio::awaitable<void> stop_after_failed_write(AppState& state, std::shared_ptr<ActiveRecording> recording,
                                              RecordingStopReason reason) {
  if (!state.session_recorder().deactivate(recording->session_id, recording->generation)) co_return;
  co_await after_recording_stopped(state, recording->session_id, reason);
}

// Whether any entry was stored, updated or removed.
asio::awaitable<bool> write_recording_batch(AppState& state, const storage::SessionRepository& repository,
                                            std::shared_ptr<ActiveRecording> recording,
                                            std::vector<const models::RequestDetails*> writes,
                                            std::vector<uint64_t> removals) {
  auto& recorder = state.session_recorder();
  const std::vector<Keyed> batch = keyed(recorder, writes);
  std::vector<std::string> removal_keys;
  removal_keys.reserve(removals.size());
  for (uint64_t sequence : removals) removal_keys.push_back(recorder.capture_key(sequence));
  auto outcome = co_await repository.write_entries(recording->session_id, entry_writes(batch),
                                                   std::move(removal_keys), kSessionEntryLimit);
  if (!outcome) {
    recorder_log().error("Session recording write failed: {} session_id={}", outcome.error().full(),
                         recording->session_id);
    co_await stop_after_failed_write(state, recording, RecordingStopReason::WriteFailed);
    co_return false;
  }
  if (!outcome->session_found) {
    // Deleted while recording: the deletion already told the user.
    recorder.deactivate(recording->session_id, recording->generation);
    co_return false;
  }
  remember_stored(*recording, batch, removals, *outcome);
  const bool changed = !outcome->written.empty() || !outcome->removed_ids.empty();
  const uint64_t skipped = outcome->skipped;
  emit_entries_written(state, recording->session_id, batch, std::move(*outcome), false);
  if (skipped != 0) {
    recorder_log().warn("Session is full; recording stopped session_id={}", recording->session_id);
    co_await stop_after_failed_write(state, recording, RecordingStopReason::Limit);
  }
  co_return changed;
}

// One change a flush writes: the store's record of `id`, or the detached copy at `detached`.
struct PlannedChange {
  uint64_t sequence;
  std::string id;
  std::size_t detached = SIZE_MAX;
};

// The flush's changes in capture order with one per capture sequence: the store's current records
// first, then the detached ones (the last appended first), so the store's copy wins over a detached
// one and the latest detached copy over earlier ones. Reads only the records' sequences, so nothing is
// copied yet.
std::vector<PlannedChange> plan_changes(const TrafficStore& traffic, std::vector<std::string> ids,
                                        const std::vector<models::RequestDetails>& detached) {
  std::vector<PlannedChange> plan;
  plan.reserve(ids.size() + detached.size());
  for (auto& id : ids) {
    std::optional<uint64_t> sequence;
    traffic.read_request_meta(id, [&](const models::RequestDetails& d) { sequence = d.capture_sequence; });
    if (sequence) plan.push_back({*sequence, std::move(id)});
  }
  for (std::size_t i = detached.size(); i-- > 0;) plan.push_back({detached[i].capture_sequence, {}, i});
  std::stable_sort(plan.begin(), plan.end(),
                   [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  plan.erase(std::unique(plan.begin(), plan.end(),
                         [](const auto& a, const auto& b) { return a.sequence == b.sequence; }),
             plan.end());
  return plan;
}

// The copies of the next turn, from `next` on: up to kFlushCopyBytes of them, and at least one when
// any is left; `copied` is what the turn copied out of the store (the detached copies it moves are
// counted already). A record removed since it was planned is passed over.
std::vector<models::RequestDetails> copy_turn(const TrafficStore& traffic,
                                              const std::vector<PlannedChange>& plan, std::size_t& next,
                                              std::vector<models::RequestDetails>& detached,
                                              uint64_t& copied) {
  std::vector<models::RequestDetails> copies;
  uint64_t bytes = 0;
  copied = 0;
  while (next < plan.size() && (copies.empty() || bytes < session_recorder::kFlushCopyBytes)) {
    const PlannedChange& change = plan[next++];
    std::optional<models::RequestDetails> copy;
    const bool from_store = change.detached == SIZE_MAX;
    if (from_store)
      copy = traffic.get_request_details(change.id);
    else
      copy = std::move(detached[change.detached]);
    // The record may have been replaced under the same id by a clear since: only the planned one.
    if (!copy || copy->capture_sequence != change.sequence) continue;
    const uint64_t size = session_recorder::copy_bytes(*copy);
    bytes += size;
    if (from_store) copied += size;
    copies.push_back(std::move(*copy));
  }
  return copies;
}

asio::awaitable<void> writer_loop(std::weak_ptr<AppState> weak,
                                  std::shared_ptr<session_recorder::SessionRecorder::Wake> wake,
                                  const base::Clock& clock) {
  // When the last flush began. A change noted while a flush runs waits for the next one 250 ms
  // after that start, not 250 ms after the flush ends: a slow flush then delays the changes behind
  // it by its own length once, instead of adding a whole pause to every batch, so the writer keeps
  // up under load and what a crash can lose stays about one pause.
  std::optional<base::MonoTime> last_start;
  for (;;) {
    base::MonoTime flush_at;
    if (last_start && session_recorder::take_stored_wake(wake)) {
      flush_at = *last_start + session_recorder::kWriterDebounce;
    } else {
      if (!co_await session_recorder::wait_for_wake(wake)) co_return;
      flush_at = clock.monotonic_now() + session_recorder::kWriterDebounce;
    }
    {
      auto state = weak.lock();
      if (!state) co_return;
      state->session_recorder().count_writer_pause();
    }
    // Changes noted meanwhile join this flush; their wake-ups fold into the one kept.
    co_await session_recorder::sleep_until(clock, flush_at);
    auto state = weak.lock();
    if (!state) co_return;
    last_start = clock.monotonic_now();
    co_await state->flush_session_recordings();
  }
}

asio::awaitable<void> run_recording_timer(std::weak_ptr<AppState> weak, const base::Clock& clock,
                                          std::string session_id, uint64_t generation,
                                          base::MonoTime deadline) {
  for (;;) {
    const base::MonoTime now = clock.monotonic_now();
    if (now >= deadline) {
      auto state = weak.lock();
      if (state) co_await state->end_recording(session_id, generation, RecordingStopReason::Duration);
      co_return;
    }
    const base::MonoTime next = std::min(deadline, now + session_recorder::kTimerStep);
    {
      auto state = weak.lock();
      if (!state) co_return;
      state->session_recorder().count_timer_sleep();
    }
    co_await session_recorder::sleep_until(clock, next);
    auto state = weak.lock();
    if (!state) co_return;
    // Ended some other way, or replaced by a new start with a timer of its own.
    auto running = state->session_recorder().recording(session_id);
    if (!running || running->generation != generation) co_return;
  }
}

asio::awaitable<void> exit_flush(std::shared_ptr<AppState> state, std::shared_ptr<std::promise<void>> done) {
  co_await state->flush_session_recordings();
  done->set_value();
}

}  // namespace

asio::awaitable<network::SemaphorePermit> AppStateSessions::hold_recording_lock() const {
  return fields().session_recorder.hold_lock();
}

std::shared_ptr<ActiveRecording> AppStateSessions::begin_recording_locked(
    const network::SemaphorePermit&, std::string session_id, const sessions::SessionScope& scope,
    std::optional<std::chrono::seconds> stop_after) {
  Fields& f = fields();
  auto& recorder = f.session_recorder;
  const base::Timestamp started_at = base::Timestamp::now(f.clock);
  const base::MonoTime started_mono = f.clock.monotonic_now();
  const uint64_t generation = recorder.take_generation();
  std::optional<base::Timestamp> stops_at;
  std::optional<base::MonoTime> deadline;
  if (stop_after) {
    stops_at =
        base::Timestamp::from_unix(started_at.seconds() + stop_after->count(), started_at.nanoseconds());
    deadline = started_mono + *stop_after;
  }
  auto recording = std::make_shared<ActiveRecording>(session_id, session_recorder::CompiledScope(scope),
                                                     generation, started_at, stops_at, deadline);
  recorder.activate(recording);
  // Read after the recording is visible to the proxy path: an exchange numbered from here on is
  // noted, one numbered before is not taken.
  recording->first_live_sequence.store(f.traffic.next_capture_sequence(), std::memory_order_relaxed);
  ensure_session_writer();
  if (deadline) {
    asio::co_spawn(
        asio::make_strand(f.executor),
        run_recording_timer(app().weak_from_this(), f.clock, std::move(session_id), generation, *deadline),
        log_failure("recording timer"));
  }
  return recording;
}

void AppStateSessions::ensure_session_writer() {
  auto& recorder = fields().session_recorder;
  if (!recorder.claim_writer()) return;
  // Holds the state weakly: it ends with the state, or with the process.
  asio::co_spawn(asio::make_strand(fields().executor),
                 writer_loop(app().weak_from_this(), recorder.wake_handle(), fields().clock),
                 log_failure("recording writer"));
}

asio::awaitable<void> AppStateSessions::end_recording(std::string session_id,
                                                      std::optional<uint64_t> generation,
                                                      RecordingStopReason reason) {
  auto permit = co_await hold_recording_lock();
  co_await end_recording_locked(permit, std::move(session_id), generation, reason);
}

asio::awaitable<bool> AppStateSessions::end_recording_locked(const network::SemaphorePermit& recording_lock,
                                                             std::string session_id,
                                                             std::optional<uint64_t> generation,
                                                             RecordingStopReason reason) {
  auto& recorder = fields().session_recorder;
  auto running = recorder.recording(session_id);
  if (!running) co_return false;
  if (generation && running->generation != *generation) co_return false;
  co_await flush_recordings_locked(recording_lock);
  // The flush may have ended it (full, failed, deleted) and announced that itself.
  if (!recorder.deactivate(session_id, generation)) co_return false;
  co_await after_recording_stopped(app(), std::move(session_id), reason);
  co_return true;
}

asio::awaitable<void> AppStateSessions::stop_if_filled_locked(const network::SemaphorePermit& recording_lock,
                                                              std::string session_id,
                                                              std::shared_ptr<ActiveRecording> recording,
                                                              uint64_t rejected) {
  if (rejected == 0) co_return;
  recorder_log().warn("Session filled while copying requests session_id={} rejected={}", session_id,
                      rejected);
  if (recording)
    co_await end_recording_locked(recording_lock, std::move(session_id), recording->generation,
                                  RecordingStopReason::Limit);
}

AppState::SessionAnswer<uint64_t> AppStateSessions::copy_into_session_locked(
    const network::SemaphorePermit&, const storage::SessionRepository& repository, std::string session_id,
    std::vector<sessions::PickedExchange> picked, std::shared_ptr<ActiveRecording> recording) {
  if (picked.empty()) co_return 0;
  std::stable_sort(picked.begin(), picked.end(),
                   [](const auto& a, const auto& b) { return a.capture_sequence < b.capture_sequence; });
  std::vector<PlannedChange> plan;
  plan.reserve(picked.size());
  for (auto& p : picked) plan.push_back({p.capture_sequence, std::move(p.id)});
  picked = {};
  // Copied and written a turn at a time, so a copy of many large exchanges holds one turn of them.
  std::vector<models::RequestDetails> none;
  BodyReservation turn_charge = fields().traffic.reserve_body_memory();
  uint64_t skipped = 0;
  for (std::size_t next = 0; next < plan.size();) {
    uint64_t bytes = 0;
    auto copying =
        base::run_blocking(fields().pool, [&traffic = fields().traffic, &plan, &next, &none, &bytes] {
          return copy_turn(traffic, plan, next, none, bytes);
        });
    const std::vector<models::RequestDetails> copies = co_await std::move(copying);
    turn_charge.set(bytes);
    if (copies.empty()) continue;
    std::vector<const models::RequestDetails*> exchanges;
    exchanges.reserve(copies.size());
    for (const auto& c : copies) exchanges.push_back(&c);
    const std::vector<Keyed> batch = keyed(fields().session_recorder, exchanges);
    auto outcome = co_await repository.write_entries(session_id, entry_writes(batch), {}, kSessionEntryLimit);
    if (!outcome)
      co_return std::unexpected(fmt::format("Could not save the requests: {}", outcome.error().outermost()));
    if (!outcome->session_found) break;  // removed meanwhile: nothing to remember or announce
    if (recording) remember_stored(*recording, batch, {}, *outcome);
    skipped += outcome->skipped;
    emit_entries_written(app(), session_id, batch, std::move(*outcome), false);
  }
  co_return skipped;
}

asio::awaitable<void> AppStateSessions::flush_session_recordings() {
  auto permit = co_await hold_recording_lock();
  co_await flush_recordings_locked(permit);
}

asio::awaitable<void> AppStateSessions::flush_recordings_locked(const network::SemaphorePermit&) {
  Fields& f = fields();
  auto& recorder = f.session_recorder;
  session_recorder::PendingChanges taken = recorder.take_pending();
  if (taken.ids.empty() && taken.detached.empty() && !taken.overflowed) co_return;
  const auto recordings = recorder.recordings();
  if (recordings->empty()) co_return;
  recorder.count_flush();
  bool changed = false;
  auto repository = co_await session_repository();
  if (!repository) {
    recorder_log().error("Session recording cannot reach its database: {}", repository.error());
  } else {
    // Copying reads spooled bodies back: off the runtime threads, on the writer's own thread like
    // the batches, so neither waits behind the proxy's blocking work. The changes are copied and
    // written a turn at a time, so a flush holds one turn's copies however far the writer fell behind;
    // the detached copies wait in the flush, still counted against the body budget.
    const storage::SessionRepository writer = (*repository)->on(f.session_writer_pool);
    std::vector<models::RequestDetails> detached = std::move(taken.detached);
    auto planning = base::run_blocking(
        f.session_writer_pool, [&traffic = f.traffic, ids = std::move(taken.ids), &detached]() mutable {
          return plan_changes(traffic, std::move(ids), detached);
        });
    const std::vector<PlannedChange> plan = co_await std::move(planning);
    // One evaluator for every recording of the flush: each pattern compiles once.
    filter::evaluator::FilterEvaluator evaluator(f.clock);
    BodyReservation turn_charge = f.traffic.reserve_body_memory();
    for (std::size_t next = 0; next < plan.size();) {
      uint64_t bytes = 0;
      auto copying =
          base::run_blocking(f.session_writer_pool, [&traffic = f.traffic, &plan, &next, &detached, &bytes] {
            return copy_turn(traffic, plan, next, detached, bytes);
          });
      const std::vector<models::RequestDetails> changes = co_await std::move(copying);
      turn_charge.set(bytes);
      for (const auto& recording : *recordings) {
        // Ended by an earlier turn (full, failed, its session deleted): the rest is not its own.
        if (recorder.recording(recording->session_id) != recording) continue;
        std::vector<const models::RequestDetails*> writes;
        std::vector<uint64_t> removals;
        for (const auto& d : changes) {
          if (!recording->accepts(d)) continue;
          if (recording->scope.matches(d, evaluator))
            writes.push_back(&d);
          else if (recording->scope.is_query() && recording->holds(d.capture_sequence))
            removals.push_back(d.capture_sequence);
        }
        if (writes.empty() && removals.empty()) continue;
        if (co_await write_recording_batch(app(), writer, recording, std::move(writes), std::move(removals)))
          changed = true;
      }
    }
    taken.detached_charge.set(0);
  }
  if (taken.overflowed) {
    // Changes were dropped: no recording can claim to hold every matching exchange any more.
    for (const auto& recording : *recorder.recordings())
      co_await stop_after_failed_write(app(), recording, RecordingStopReason::WriteFailed);
  }
  if (changed) co_await emit_sessions_changed();
}

void AppStateSessions::flush_session_recordings_blocking(std::chrono::milliseconds bound) {
  if (fields().session_recorder.live_count() == 0) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> signalled = done->get_future();
  asio::co_spawn(fields().executor, exit_flush(app().shared_from_this(), std::move(done)), asio::detached);
  bool finished = signalled.wait_for(bound) == std::future_status::ready;
  if (finished) {
    try {
      signalled.get();
    } catch (...) {
      finished = false;  // the task ended without signalling
    }
  }
  if (!finished) recorder_log().warn("Timed out writing session recordings on exit");
}

}  // namespace corvane::state
