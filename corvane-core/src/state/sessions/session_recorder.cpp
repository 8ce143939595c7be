// The live recordings: which exchanges each takes and the ids changed since the last flush.

#include "state/sessions/session_recorder.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.h"
#include "base/logging.h"
#include "base/url.h"
#include "base/uuid.h"
#include "filter/evaluator.h"

namespace corvane::state::session_recorder {

namespace asio = boost::asio;

namespace {

spdlog::logger& recorder_log() {
  static const std::shared_ptr<spdlog::logger> instance =
      base::named_logger("corvane_core::state::session_recorder");
  return *instance;
}

uint64_t header_bytes(const models::HeaderList& headers) {
  uint64_t size = 0;
  for (const auto& [name, value] : headers) size += name.size() + value.size();
  return size;
}

}  // namespace

uint64_t copy_bytes(const models::RequestDetails& details) {
  uint64_t size = details.request.url.size() + header_bytes(details.request.headers);
  if (details.request.body) size += details.request.body->size();
  if (details.response) {
    size += header_bytes(details.response->headers);
    if (details.response->body) size += details.response->body->size();
  }
  return size;
}

// --- scopes ---

CompiledScope::CompiledScope(const sessions::SessionScope& scope) {
  using S = sessions::SessionScope;
  std::visit(
      [this](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, S::All>)
          kind_ = All{};
        else if constexpr (std::is_same_v<K, S::App>)
          kind_ = App{kind.name};
        else if constexpr (std::is_same_v<K, S::Host>)
          kind_ = Host{kind.host};
        else if constexpr (std::is_same_v<K, S::Query>)
          kind_ = Query{kind.query};
        else
          kind_ = Selection{};
      },
      scope.value);
}

bool CompiledScope::matches(const models::RequestDetails& details,
                            filter::evaluator::FilterEvaluator& evaluator) const {
  if (std::holds_alternative<All>(kind_)) return true;
  if (const auto* app = std::get_if<App>(&kind_))
    return details.request.client && *details.request.client == app->name;
  if (const auto* host = std::get_if<Host>(&kind_)) {
    auto url = base::parse_url(details.request.url);
    if (!url || !url->has_host()) return false;
    return base::equals_ignore_ascii_case(url->host(), host->host);
  }
  if (const auto* query = std::get_if<Query>(&kind_)) return evaluator.evaluate_group(details, query->group);
  return false;
}

CompiledScope::Reads CompiledScope::reads() const {
  if (std::holds_alternative<Host>(kind_)) return Reads::Head;
  if (const auto* query = std::get_if<Query>(&kind_))
    return query_reads_bodies(query->group) ? Reads::Bodies : Reads::Head;
  return Reads::Record;
}

// --- one recording ---

bool ActiveRecording::accepts(const models::RequestDetails& details) const {
  if (details.capture_sequence >= first_live_sequence.load(std::memory_order_relaxed)) return true;
  return holds(details.capture_sequence);
}

bool ActiveRecording::holds(uint64_t sequence) const {
  std::lock_guard lock(stored_mu_);
  return stored_sequences_.contains(sequence);
}

void ActiveRecording::remember(std::span<const uint64_t> stored, std::span<const uint64_t> forgotten) {
  std::lock_guard lock(stored_mu_);
  stored_sequences_.insert(stored.begin(), stored.end());
  for (uint64_t sequence : forgotten) stored_sequences_.erase(sequence);
}

// --- the recorder ---

// The writer's wake-up: a channel of one slot, so a wake-up given while the writer is busy is kept
// once and several count as one. Shared with the waiting writer, which may outlive the recorder.
struct SessionRecorder::Wake {
  explicit Wake(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

SessionRecorder::SessionRecorder(const TrafficStore& traffic, asio::any_io_executor executor,
                                 uint64_t detached_body_budget_bytes)
    : traffic_(traffic),
      detached_body_budget_(detached_body_budget_bytes),
      run_id_(base::new_uuid_v4()),
      detached_charge_(traffic.reserve_body_memory()),
      wake_(std::make_shared<Wake>(std::move(executor))) {}

SessionRecorder::~SessionRecorder() {
  // A waiting writer wakes with an error and ends.
  wake_->channel.close();
}

std::string SessionRecorder::capture_key(uint64_t capture_sequence) const {
  std::string key;
  key.reserve(run_id_.size() + 21);
  key += run_id_;
  key += ':';
  key += std::to_string(capture_sequence);
  return key;
}

std::shared_ptr<ActiveRecording> SessionRecorder::recording(std::string_view session_id) const {
  auto list = recordings_.load();
  for (const auto& r : *list)
    if (r->session_id == session_id) return r;
  return nullptr;
}

void SessionRecorder::store_list(RecordingList next) {
  const std::size_t count = next.size();
  recordings_.store(std::move(next));
  // Sequentially consistent: a proxy task that got its capture sequence after a start read the
  // counter sees the recording when it notes the exchange.
  live_count_.store(count, std::memory_order_seq_cst);
}

void SessionRecorder::activate(std::shared_ptr<ActiveRecording> recording) {
  std::lock_guard lock(list_mu_);
  RecordingList next;
  for (const auto& r : *recordings_.load())
    if (r->session_id != recording->session_id) next.push_back(r);
  next.push_back(std::move(recording));
  store_list(std::move(next));
}

std::shared_ptr<ActiveRecording> SessionRecorder::deactivate(std::string_view session_id,
                                                             std::optional<uint64_t> generation) {
  std::shared_ptr<ActiveRecording> removed;
  bool none_left = false;
  {
    std::lock_guard lock(list_mu_);
    RecordingList next;
    for (const auto& r : *recordings_.load()) {
      if (!removed && r->session_id == session_id && (!generation || r->generation == *generation))
        removed = r;
      else
        next.push_back(r);
    }
    none_left = next.empty();
    store_list(std::move(next));
  }
  if (none_left) {
    std::unordered_set<std::string> ids;
    std::vector<models::RequestDetails> copies;
    {
      std::lock_guard lock(pending_mu_);
      ids.swap(pending_ids_);
    }
    {
      std::lock_guard lock(detached_mu_);
      copies.swap(detached_);
      detached_body_bytes_ = 0;
      detached_charge_.set(0);
      detached_overflowed_ = false;
    }
    // Freed here, outside the mutexes.
  }
  return removed;
}

void SessionRecorder::wake_writer() {
  wake_ups_.fetch_add(1, std::memory_order_relaxed);
  // A full slot already holds a wake-up: this one folds into it.
  (void)wake_->channel.try_send(boost::system::error_code());
}

void SessionRecorder::note_request_changed(std::string_view id) {
  if (live_count_.load(std::memory_order_relaxed) == 0) return;
  bool added = false;
  {
    std::lock_guard lock(pending_mu_);
    added = pending_ids_.emplace(id).second;
  }
  if (added) wake_writer();
}

void SessionRecorder::detach_pending_session_changes(std::optional<std::span<const std::string>> leaving) {
  if (live_count_.load(std::memory_order_relaxed) == 0) return;
  // Only the pending ids of requests about to go: the others stay pending and the flush reads them
  // from the store, so a trim copies almost nothing.
  std::vector<std::string> taken;
  {
    std::lock_guard lock(pending_mu_);
    if (!leaving) {
      taken.reserve(pending_ids_.size());
      for (auto it = pending_ids_.begin(); it != pending_ids_.end();)
        taken.push_back(std::move(pending_ids_.extract(it++).value()));
    } else {
      for (const auto& id : *leaving) {
        auto node = pending_ids_.extract(id);
        if (!node.empty()) taken.push_back(std::move(node.value()));
      }
    }
  }
  if (taken.empty()) return;
  std::vector<models::RequestDetails> copies;
  copies.reserve(taken.size());
  uint64_t bytes = 0;
  for (const auto& id : taken) {
    if (auto details = traffic_.get_request_details(id)) {
      bytes += copy_bytes(*details);
      copies.push_back(std::move(*details));
    }
  }
  if (copies.empty()) return;
  bool first_overflow = false;
  {
    std::lock_guard lock(detached_mu_);
    if (detached_overflowed_ || detached_body_bytes_ + bytes > detached_body_budget_) {
      first_overflow = !detached_overflowed_;
      detached_overflowed_ = true;
    } else {
      detached_body_bytes_ += bytes;
      // Held against the store's budget until written, so the store spools more meanwhile.
      detached_charge_.set(detached_body_bytes_);
      for (auto& c : copies) detached_.push_back(std::move(c));
      copies.clear();
    }
  }
  if (first_overflow)
    recorder_log().error(
        "Session recording fell behind: the changes of requests leaving the traffic list pass {} MiB; "
        "every recording stops",
        detached_body_budget_ >> 20);
  wake_writer();
}

PendingChanges SessionRecorder::take_pending() {
  PendingChanges taken;
  std::unordered_set<std::string> ids;
  {
    std::lock_guard lock(pending_mu_);
    ids.swap(pending_ids_);
  }
  taken.ids.reserve(ids.size());
  for (auto it = ids.begin(); it != ids.end();) taken.ids.push_back(std::move(ids.extract(it++).value()));
  {
    std::lock_guard lock(detached_mu_);
    taken.detached.swap(detached_);
    detached_body_bytes_ = 0;
    taken.detached_charge = std::exchange(detached_charge_, traffic_.reserve_body_memory());
    taken.overflowed = std::exchange(detached_overflowed_, false);
  }
  return taken;
}

asio::awaitable<network::SemaphorePermit> SessionRecorder::hold_lock() const {
  auto lock = recording_lock_;
  co_return co_await lock->acquire();
}

asio::awaitable<bool> wait_for_wake(std::shared_ptr<SessionRecorder::Wake> wake) {
  auto [ec] = co_await wake->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

bool take_stored_wake(const std::shared_ptr<SessionRecorder::Wake>& wake) {
  bool taken = false;
  (void)wake->channel.try_receive([&taken](boost::system::error_code ec) { taken = !ec; });
  return taken;
}

RecorderStats SessionRecorder::stats() const {
  return {wake_ups_.load(std::memory_order_relaxed), writer_pauses_.load(std::memory_order_relaxed),
          flushes_.load(std::memory_order_relaxed), timer_sleeps_.load(std::memory_order_relaxed)};
}

// --- waiting on the clock ---

asio::awaitable<void> sleep_until(const base::Clock& clock, base::MonoTime deadline) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  // A move posts to the strand, so it lands either before the next look at the clock or while the
  // timer waits, which it then cuts short.
  base::ClockSubscription moved =
      clock.subscribe([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  for (;;) {
    const base::MonoTime now = clock.monotonic_now();
    if (now >= deadline) break;
    timer->expires_after(deadline - now);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace corvane::state::session_recorder
