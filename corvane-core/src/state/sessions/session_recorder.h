#pragma once
// The live side of traffic sessions: the recordings that run, the request ids that changed since
// the last flush, and which exchanges each recording takes. Proxy tasks only note ids here (one
// relaxed load while nothing records); the writer task (state/sessions/session_writer.cpp) turns the notes
// into database writes under the recording lock.
//
// Lock order: the recording lock first, then at most one of the short mutexes (pending ids,
// detached copies, one recording's stored sequences), each held for one take, insert or lookup and
// never across an await.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/snapshot.h"
#include "base/timestamp.h"
#include "filter/types.h"
#include "models/exchange.h"
#include "network/fair_semaphore.h"
#include "state/sessions/sessions.h"
#include "state/traffic/traffic_store.h"

namespace corvane::filter::evaluator {
class FilterEvaluator;
}

namespace corvane::state::session_recorder {

inline constexpr uint64_t kSessionEntryLimit = 25'000;
inline constexpr std::size_t kMaxLiveRecordings = 5;
inline constexpr std::chrono::milliseconds kWriterDebounce{250};
inline constexpr std::chrono::seconds kTimerStep{10};
inline constexpr std::chrono::seconds kExitFlushBound{2};
// What the copies kept for exchanges that left the traffic store before a flush read them take
// (heads and bodies), which also counts against the store's body budget while they are held. Past it
// every recording ends (writeFailed) rather than a proxy task holding more.
inline constexpr uint64_t kDetachedBodyBudgetBytes = 256ull << 20;
// What a flush copies out of the store at once: its changes are read, matched and written in turns
// of about this much, so a writer that fell behind holds one turn of copies, not every change.
inline constexpr uint64_t kFlushCopyBytes = 8ull << 20;

// What a copy of an exchange takes in memory: its URL, headers and bodies.
uint64_t copy_bytes(const models::RequestDetails& details);

// A session scope ready for matching.
class CompiledScope {
 public:
  struct All {};
  struct App {
    std::string name;
  };
  struct Host {
    std::string host;
  };
  struct Query {
    filter::types::QueryRuleGroup group;
  };
  struct Selection {};

  explicit CompiledScope(const sessions::SessionScope& scope);

  // App: the client byte for byte; host: the URL's host without case, any port; query: the
  // evaluator; selection: never.
  bool matches(const models::RequestDetails& details, filter::evaluator::FilterEvaluator& evaluator) const;
  bool is_query() const { return std::holds_alternative<Query>(kind_); }
  // What matching reads beyond the record's own fields, so a walk reads no more back from the spool:
  // nothing (all, app, selection), the head (host, a query of heads) or the bodies as well.
  enum class Reads { Record, Head, Bodies };
  Reads reads() const;

 private:
  std::variant<All, App, Host, Query, Selection> kind_;
};

// One running recording, shared between the list of recordings and whoever looked it up.
struct ActiveRecording {
  ActiveRecording(std::string session_id, CompiledScope scope, uint64_t generation,
                  base::Timestamp started_at, std::optional<base::Timestamp> stops_at,
                  std::optional<base::MonoTime> stop_deadline)
      : session_id(std::move(session_id)),
        scope(std::move(scope)),
        generation(generation),
        started_at(started_at),
        stops_at(stops_at),
        stop_deadline(stop_deadline) {}

  const std::string session_id;
  const CompiledScope scope;
  const uint64_t generation;  // unique to this start within the run
  // The capture sequence the first exchange stored after the start receives. Set once, under the
  // recording lock, right after the recording is published.
  std::atomic<uint64_t> first_live_sequence{UINT64_MAX};
  const base::Timestamp started_at;
  const std::optional<base::Timestamp> stops_at;  // shown to the user
  // When the duration timer ends it, on the monotonic clock: a wall clock set back must not
  // stretch a timed recording.
  const std::optional<base::MonoTime> stop_deadline;

  // Captured after the start, or stored in the session by this recording.
  bool accepts(const models::RequestDetails& details) const;
  bool holds(uint64_t sequence) const;
  void remember(std::span<const uint64_t> stored, std::span<const uint64_t> forgotten);
  sessions::SessionRecordingInfo info() const { return {started_at, stops_at}; }

 private:
  mutable std::mutex stored_mu_;
  std::unordered_set<uint64_t> stored_sequences_;
};

using RecordingList = std::vector<std::shared_ptr<ActiveRecording>>;

// What a flush takes from the proxy side, whole.
struct PendingChanges {
  std::vector<std::string> ids;
  std::vector<models::RequestDetails> detached;  // in the order they were appended
  BodyReservation detached_charge;               // what the detached copies count against the body budget
  bool overflowed = false;                       // detached copies were dropped: every recording must end
};

// Counters for tests and benchmarks.
struct RecorderStats {
  uint64_t wake_ups = 0;       // wake-ups given to the writer
  uint64_t writer_pauses = 0;  // debounce pauses the writer began
  uint64_t flushes = 0;        // flushes that found something to write
  uint64_t timer_sleeps = 0;   // sleeps the duration timers began
};

class SessionRecorder final : public SessionChangeObserver {
 public:
  // `traffic` is read only while pending changes are detached; `executor` runs the writer's wake-up;
  // `detached_body_budget_bytes` bounds the bodies of the detached copies (tests lower it).
  SessionRecorder(const TrafficStore& traffic, boost::asio::any_io_executor executor,
                  uint64_t detached_body_budget_bytes = kDetachedBodyBudgetBytes);
  ~SessionRecorder() override;
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  const std::string& run_id() const { return run_id_; }
  // run id, ":", the capture sequence in decimal.
  std::string capture_key(uint64_t capture_sequence) const;

  std::shared_ptr<const RecordingList> recordings() const { return recordings_.load(); }
  // Beside the snapshot, so the proxy path never takes the snapshot's reader lock.
  std::size_t live_count() const { return live_count_.load(std::memory_order_relaxed); }
  std::shared_ptr<ActiveRecording> recording(std::string_view session_id) const;
  // Puts `recording` at the end of the list in place of any of the same session.
  void activate(std::shared_ptr<ActiveRecording> recording);
  // Removes the first recording of the session (of that generation when one is given); when none is
  // left, the pending ids and detached copies go too.
  std::shared_ptr<ActiveRecording> deactivate(std::string_view session_id,
                                              std::optional<uint64_t> generation);
  void deactivate_session(std::string_view session_id) { deactivate(session_id, std::nullopt); }
  uint64_t take_generation() { return next_generation_.fetch_add(1, std::memory_order_relaxed); }

  // The proxy path.
  void note_request_changed(std::string_view id) override;
  void detach_pending_session_changes(std::optional<std::span<const std::string>> leaving) override;

  // The flush's first two steps.
  PendingChanges take_pending();

  // The recording lock: one holder at a time, waited for asynchronously and held across awaits.
  boost::asio::awaitable<network::SemaphorePermit> hold_lock() const;
  // The writer task: started once; waits for a wake-up (several while it is busy count as one)
  // through a handle that outlives the recorder.
  struct Wake;
  bool claim_writer() { return !writer_started_.exchange(true, std::memory_order_acq_rel); }
  std::shared_ptr<Wake> wake_handle() const { return wake_; }
  void count_writer_pause() { writer_pauses_.fetch_add(1, std::memory_order_relaxed); }
  void count_flush() { flushes_.fetch_add(1, std::memory_order_relaxed); }
  void count_timer_sleep() { timer_sleeps_.fetch_add(1, std::memory_order_relaxed); }
  RecorderStats stats() const;

 private:
  void wake_writer();
  void store_list(RecordingList next);

  const TrafficStore& traffic_;
  const uint64_t detached_body_budget_;
  const std::string run_id_;
  base::Snapshot<RecordingList> recordings_;
  std::mutex list_mu_;  // one list change at a time, so the live count follows the snapshot
  std::atomic<std::size_t> live_count_{0};
  mutable std::mutex pending_mu_;
  std::unordered_set<std::string> pending_ids_;
  mutable std::mutex detached_mu_;
  std::vector<models::RequestDetails> detached_;
  uint64_t detached_body_bytes_ = 0;
  BodyReservation detached_charge_;  // detached_body_bytes_, held against the store's body budget
  bool detached_overflowed_ = false;
  std::shared_ptr<Wake> wake_;
  std::shared_ptr<network::FairSemaphore> recording_lock_ = network::FairSemaphore::make(1);
  std::atomic<uint64_t> next_generation_{1};
  std::atomic<bool> writer_started_{false};
  std::atomic<uint64_t> wake_ups_{0};
  std::atomic<uint64_t> writer_pauses_{0};
  std::atomic<uint64_t> flushes_{0};
  std::atomic<uint64_t> timer_sleeps_{0};
};

// False once the recorder is gone.
boost::asio::awaitable<bool> wait_for_wake(std::shared_ptr<SessionRecorder::Wake> wake);
// Takes a wake-up that is already there without waiting; whether there was one.
bool take_stored_wake(const std::shared_ptr<SessionRecorder::Wake>& wake);

// An await of `deadline` on `clock`: a timer for the real clock, and each move of a manual clock
// checks again, so tests run out long waits without sleeping. Runs on the caller's executor, which
// must run one handler at a time (a strand). `clock` must outlive the wait.
boost::asio::awaitable<void> sleep_until(const base::Clock& clock, base::MonoTime deadline);

}  // namespace corvane::state::session_recorder
