#pragma once
// The live traffic store: every captured exchange by request id, the per-host traffic sources
// beside them, and the frames of WebSocket connections. Every proxy task writes here at once, so
// each record sits in a shard of its own map and is changed under that shard's lock only; walks
// visit one shard at a time and never see a torn record.
//
// Captured bodies stay in memory up to a fixed budget; past it they lie in the spool file
// (state/traffic/body_spool.h), and every reader that hands out bodies reads those back byte for byte.
// When no spool takes them the budget still holds: an arriving body keeps only the bytes the budget
// has left, and the record says it was cut short (the client's copy is never touched).
//
// Heads count too once they are large: a request's URL and headers, or a response's headers, that
// take kCountedHeadBytes or more in memory count against the same budget and go to the spool as
// bodies do; the readers put them back, so every view, filter and export sees the whole head. A head
// is never cut: with no spool it stays in memory. Smaller heads stay in the record uncounted, which
// the request limit bounds (10,000 of them at 2 KiB per part is about 60 MiB).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/limits.h"
#include "base/log_throttle.h"
#include "base/sharded_map.h"
#include "filter/types.h"
#include "models/capture_sink.h"
#include "models/exchange.h"
#include "models/request_summary.h"
#include "models/sources.h"
#include "state/events.h"
#include "state/traffic/body_reservation.h"
#include "state/traffic/body_spool.h"

namespace corvane::base {
class BlockingPool;
}
namespace corvane::filter::evaluator {
class ShownTexts;
}

namespace corvane::state {

inline constexpr std::size_t kRequestLimit = 10000;       // trimming starts above this
inline constexpr std::size_t kRequestTrimTarget = 9900;   // and stops here
inline constexpr uint64_t kRequestLimitCheckEvery = 100;  // ids between two counts of the store
inline constexpr std::size_t kSourceLimit = 1000;
inline constexpr std::size_t kSourceTrimTarget = 950;
inline constexpr std::chrono::milliseconds kSourcesEmitDelay{50};
// After a failed spool write, bodies stay in memory this long before the spool is tried again.
inline constexpr std::chrono::seconds kSpoolRetryDelay{30};
// A head part (a request's URL and headers together, a response's headers) counts against the body
// budget, and may go to the spool, from this much memory on.
inline constexpr uint64_t kCountedHeadBytes = 2048;

// Host and port of a request URL; keys the traffic sources.
struct CaptureTarget {
  std::string host;  // "unknown" when the URL has none or does not parse
  std::optional<uint16_t> port;

  // The explicit port, else the scheme's default (80 http/ws, 443 https/wss, 21 ftp).
  static CaptureTarget parse(std::string_view url);
  bool operator==(const CaptureTarget&) const = default;
};

// The capture-session recorder, told of every change so it can persist the exchange.
class SessionChangeObserver {
 public:
  virtual ~SessionChangeObserver() = default;
  virtual void note_request_changed(std::string_view id) = 0;
  // Called before requests leave the store in bulk (trim, clear, remove) with the ids about to go,
  // or none when every request goes (a clear), so the recorder copies their pending changes while
  // the records still exist.
  virtual void detach_pending_session_changes(std::optional<std::span<const std::string>> leaving) = 0;
};

// Turns bursts of source changes into one "proxy:sources" event: a wake-up arms a 50 ms delay,
// after which the dirty flag is taken once. The engine runs it from a task; tests call tick() with
// a manual clock.
class SourcesEmitter {
 public:
  SourcesEmitter(const base::Clock& clock, const Events& events,
                 std::function<std::vector<models::Source>()> list);
  ~SourcesEmitter();
  SourcesEmitter(const SourcesEmitter&) = delete;
  SourcesEmitter& operator=(const SourcesEmitter&) = delete;

  // Marks the sources changed and wakes the emitter; a wake-up while one is pending is absorbed.
  void mark_dirty();
  // Emits when a wake-up is pending and its delay has run out on the clock; returns whether it
  // emitted.
  bool tick();
  // Runs the emitter on a thread of its own that waits on the clock (real or manual) and never
  // polls; later calls do nothing. Returns whether this call started it.
  bool start();

 private:
  void run();

  const base::Clock& clock_;
  const Events& events_;
  std::function<std::vector<models::Source>()> list_;
  std::atomic<bool> dirty_{false};
  std::atomic<bool> started_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::MonoTime> due_;  // set by a wake-up, cleared by the pass it arms
  bool stopping_ = false;
  std::thread thread_;
};

class TrafficStore final : public models::CaptureSink {
 public:
  struct Options {
    const base::Clock* clock = &base::real_clock();
    SessionChangeObserver* sessions = nullptr;
    // The id of the capture session open now, if any.
    std::function<std::optional<std::string>()> active_session_id;
    // Whether a host names this machine (for the internal flag); the passthrough test by default.
    std::function<bool(std::string_view)> is_this_machine;
    uint64_t body_memory_budget_bytes = base::kBodyLimits.memory_budget_bytes;
    // What each exchange under way counts against that budget (charge_live_exchange).
    uint64_t live_exchange_bytes = base::kBodyLimits.live_exchange_bytes;
    uint64_t live_intercepted_exchange_bytes = base::kBodyLimits.live_intercepted_exchange_bytes;
    uint64_t intercepted_connection_bytes = base::kBodyLimits.intercepted_connection_bytes;
    // The engine's store makes its spool under spool_parent(data directory).
    BodySpool::Options spool;
    // Runs the background spooling and the start's sweep of stale spool folders; the process's
    // blocking pool when null.
    base::BlockingPool* pool = nullptr;
  };

  TrafficStore(Events& events, Options options);
  // Waits for background spooling, then removes the spool folder.
  ~TrafficStore();
  TrafficStore(const TrafficStore&) = delete;
  TrafficStore& operator=(const TrafficStore&) = delete;

  // --- capture ---
  std::string next_request_id() override;
  void emit_request(const models::HttpRequest& request) override;
  void emit_request_with_tools(const models::HttpRequest& request,
                               std::vector<models::ToolName> request_tools,
                               std::vector<models::ToolName> response_tools) override;
  void emit_request_record(const models::HttpRequest& request, std::vector<models::ToolName> request_tools,
                           std::vector<models::ToolName> response_tools, bool failure) override;
  void add_request_tools(std::string_view id, const std::vector<models::ToolName>& request_tools,
                         const std::vector<models::ToolName>& response_tools) override;
  void emit_response(models::HttpResponse response) override;
  void emit_response_with_answering_rule(models::HttpResponse response, models::AnsweringRule rule) override;
  void emit_response_with_metadata(models::HttpResponse response, std::optional<uint64_t> body_size,
                                   std::optional<models::AnsweringRule> answering_rule) override;
  void mark_request_answered_by_origin(std::string_view id) override;
  // The recorded response body is cut short of the body that passed (a streamed copy that found
  // neither room in the budget nor a spool).
  void mark_response_body_cut(std::string_view id);
  void set_timing(std::string_view id, models::TimingInfo timing) override;
  void merge_timing(std::string_view id, const models::TimingInfo& timing) override;
  void set_http_version(std::string_view id, std::string version) override;
  void set_remote_address(std::string_view id, std::string address) override;
  void update_request_body_streamed(std::string_view id, models::Bytes body) override;

  // The certificate server's port while it runs; 0 when it is stopped.
  void set_cert_server_port(uint16_t port) { cert_server_port_.store(port, std::memory_order_relaxed); }
  std::optional<uint16_t> cert_server_port() const {
    const uint16_t port = cert_server_port_.load(std::memory_order_relaxed);
    return port == 0 ? std::nullopt : std::optional<uint16_t>(port);
  }

  // --- queries ---
  std::vector<models::RequestSummary> get_all_summaries() const;
  // The rows the group accepts; every row when it is absent, muted or tests nothing. With `shown`,
  // the group tests the texts as that viewer is shown them.
  std::vector<models::RequestSummary> get_filtered_summaries(
      const filter::types::QueryRuleGroup* group, const filter::evaluator::ShownTexts* shown = nullptr) const;
  // What a list sorts and pages by, without the row itself: the request's id and capture time.
  struct RowKey {
    std::string id;
    base::Timestamp timestamp;
  };
  // The keys of the rows get_filtered_summaries gives, so a list builds only the rows it returns
  // (get_summary): a head in the spool is read back only when the group tests it, one at a time, and
  // nothing of a head is kept.
  std::vector<RowKey> get_filtered_row_keys(const filter::types::QueryRuleGroup* group,
                                            const filter::evaluator::ShownTexts* shown = nullptr) const;
  // One request's row as get_all_summaries gives it, its head read back when it is in the spool.
  std::optional<models::RequestSummary> get_summary(std::string_view id) const { return row_of(id); }
  // Evaluated over copies, with no shard lock held: run it off the runtime threads.
  filter::types::FilterResult filter_request_ids(const filter::types::QueryRuleGroup& group) const;
  // One count per group in one walk; a group that tests nothing counts every request.
  std::vector<uint64_t> count_filter_matches(const std::vector<filter::types::QueryRuleGroup>& groups) const;
  std::vector<std::string> search_body_content(std::string_view query, bool search_requests,
                                               bool search_responses) const;
  std::optional<models::RequestDetails> get_request_details(std::string_view id) const;
  std::optional<models::RequestDetailsPreview> get_request_details_preview(std::string_view id,
                                                                           uint64_t body_limit) const;
  std::vector<models::Source> get_sources() const;
  // Calls `visit(const RequestDetails&)` for every stored record with its bodies: a record whose
  // bodies are all in memory is seen in place under its shard's read lock; one with a body in the
  // spool is copied, its bodies read back with no lock held, one record at a time.
  template <class Visit>
  void for_each_request(Visit&& visit) const {
    walk_records([&](const models::RequestDetails& d) { visit(d); });
  }
  // Like for_each_request with whole heads but no bodies from the spool, so a body in the spool is
  // absent and counts as empty: only for visitors that read neither bodies nor their sizes. In place
  // unless the record's head is in the spool.
  template <class Visit>
  void for_each_request_head(Visit&& visit) const {
    walk_heads([&](const models::RequestDetails& d) { visit(d); });
  }
  std::size_t request_count() const { return requests_.size(); }
  // Calls `visit(const RequestDetails&)` with the record and its bodies when the id is stored;
  // returns whether it was. In place under the shard's read lock unless a body is in the spool.
  template <class Visit>
  bool read_request(std::string_view id, Visit&& visit) const {
    return read_record(id, [&](const models::RequestDetails& d) { visit(d); });
  }
  // read_request without the spool's bodies: as for for_each_request_head.
  template <class Visit>
  bool read_request_head(std::string_view id, Visit&& visit) const {
    return read_head_record(id, [&](const models::RequestDetails& d) { visit(d); });
  }
  // The record in place under the shard's read lock, reading nothing back from the spool: a head part
  // or body that lies there is empty. Only for visitors that read neither URL, headers nor bodies
  // (ids, flags, the session and scenario attribution).
  template <class Visit>
  bool read_request_meta(std::string_view id, Visit&& visit) const {
    return requests_.read(id, [&](const StoredExchange& s) { visit(s.details); });
  }
  // read_request_meta for every stored record.
  template <class Visit>
  void for_each_request_meta(Visit&& visit) const {
    requests_.for_each([&](const std::string&, const StoredExchange& s) { visit(s.details); });
  }

  // Captured bytes the budget counts in memory now: request and response bodies, and large heads.
  uint64_t body_memory_bytes() const { return body_memory_bytes_.load(std::memory_order_relaxed); }
  // A reservation against the body budget for a capture still under way.
  BodyReservation reserve_body_memory() const { return BodyReservation(in_flight_body_bytes_); }
  // The charge of an exchange under way: its own state counted against the body budget while held,
  // never refused, so many exchanges at once leave less room for bodies in memory.
  BodyReservation charge_live_exchange(bool intercepted = false) {
    return charge(intercepted ? options_.live_intercepted_exchange_bytes : options_.live_exchange_bytes);
  }
  // The same for an intercepted connection's own state (its client's TLS, the tasks that serve it),
  // held for as long as the connection lives, between its exchanges too.
  BodyReservation charge_intercepted_connection() { return charge(options_.intercepted_connection_bytes); }
  // Grows the reservation to `bytes` when the bodies kept and those in flight stay within the
  // budget with it; false when they would not, and the copy must go elsewhere.
  bool admit_body_memory(BodyReservation& reservation, uint64_t bytes) const {
    return reservation.try_grow(bytes, body_memory_bytes(), options_.body_memory_budget_bytes);
  }
  // A place in the spool for a body captured in pieces (up to `length` bytes), and the writes into
  // it; none while the spool is failing. Both do file work: run them on the blocking pool.
  std::optional<SpooledBody> reserve_spooled_capture(uint64_t length);
  bool write_spooled_capture(const SpooledBody& place, uint64_t at, BodySpool::Pieces pieces);
  // Records an answer whose body the capture wrote to the spool, at `place` (its length the bytes
  // written), which the store keeps from now on.
  void emit_spooled_response(models::HttpResponse response, SpooledBody place,
                             std::optional<uint64_t> body_size,
                             std::optional<models::AnsweringRule> answering_rule = std::nullopt);
  // What the budget is measured against: the bodies kept in memory and those still being captured.
  uint64_t body_budget_in_use() const {
    return body_memory_bytes() + in_flight_body_bytes_->load(std::memory_order_relaxed);
  }
  // The budget is spent past its end: by the bodies kept and in flight, and the exchanges under way.
  bool body_budget_overrun() const { return body_budget_in_use() > options_.body_memory_budget_bytes; }
  // Whether the record's request (or response) body now lies in the spool file, not in memory.
  bool body_in_spool(std::string_view id, bool response) const {
    bool spooled = false;
    requests_.read(id, [&](const StoredExchange& s) {
      spooled = (response ? s.response_body : s.request_body).spooled.has_value();
    });
    return spooled;
  }
  // Whether the record's request head (URL and headers) or response headers lie in the spool.
  bool head_in_spool(std::string_view id, bool response) const {
    bool spooled = false;
    requests_.read(
        id, [&](const StoredExchange& s) { spooled = (response ? s.response_head : s.request_head).away(); });
    return spooled;
  }
  // Head parts read back from the spool so far.
  uint64_t heads_read_back() const { return heads_read_back_.load(std::memory_order_relaxed); }
  // The spool's folder once something was written there.
  std::optional<std::filesystem::path> spool_folder() const { return spool_.folder(); }

  // `reset_ids` resets the id counter and the trim floor; the request markers call it inside
  // their own write lock so a marker made during a clear is either cleared or made after it.
  using ClearHook = std::function<void(const std::function<void()>& reset_ids)>;
  std::size_t clear_requests(const ClearHook& with_markers_locked = {});
  void remove_requests(const std::vector<std::string>& ids);

  // --- WebSocket frames and tunnels ---
  void record_websocket_frame(std::string_view id, models::WebSocketFrame frame);
  std::vector<models::WebSocketFrame> get_websocket_frames(std::string_view id) const;
  void record_tunnel_closed(std::string_view id, models::TunnelStats stats);

  // --- sources emitter ---
  SourcesEmitter& sources_emitter() { return sources_emitter_; }
  bool start_sources_emitter() { return sources_emitter_.start(); }

  // The last request id handed out; 0 before the first and after a clear.
  uint64_t last_request_id() const { return request_id_counter_.load(std::memory_order_relaxed); }
  uint64_t eviction_floor() const { return eviction_floor_.load(std::memory_order_relaxed); }
  // The capture sequence the next newly stored exchange receives.
  uint64_t next_capture_sequence() const { return capture_sequence_.load(std::memory_order_seq_cst) + 1; }

 private:
  enum class Message : uint8_t { Request, Response };
  // Where a record's body is when it is not in the record itself.
  struct BodySlot {
    uint64_t stamp = 0;                     // when the body in place was recorded; the oldest spool first
    std::shared_ptr<models::Bytes> moving;  // taken out of the record while it is written to the spool
    std::optional<SpooledBody> spooled;
    // The size of a body cut short on arrival, which the record holds the first bytes of; 0 when whole.
    uint64_t whole_size = 0;
    bool away() const { return moving != nullptr || spooled.has_value(); }
    uint64_t away_size() const { return moving ? moving->size() : spooled ? spooled->length : 0; }
  };
  // A large head part: the request's URL and headers, or the response's headers. Counted while it is
  // in the record; once in the spool the record holds an empty URL and no headers in its place.
  struct HeadSlot {
    uint64_t stamp = 0;   // renewed whenever the part is replaced
    uint64_t memory = 0;  // what the budget counts for the part in the record; 0 when small or away
    std::optional<SpooledBody> spooled;
    std::string host;  // the URL's source host while a request head is away
    bool away() const { return spooled.has_value(); }
  };
  struct StoredExchange {
    models::RequestDetails details;  // a body or head part that is away is absent here
    BodySlot request_body;
    BodySlot response_body;
    HeadSlot request_head;
    HeadSlot response_head;
    bool head_away() const { return request_head.away() || response_head.away(); }
    // A head part in the spool, or one large enough that the budget counts it in the record.
    bool large_head() const { return head_away() || request_head.memory != 0 || response_head.memory != 0; }
    bool away() const { return head_away() || request_body.away() || response_body.away(); }
  };
  // The places of a record's head parts in the spool, and what was read back from them.
  struct HeadRead {
    std::optional<SpooledBody> request_place;
    std::optional<SpooledBody> response_place;
    std::optional<std::string> url;
    std::optional<models::HeaderList> request_headers;
    std::optional<models::HeaderList> response_headers;
  };
  // The list row's sizes, which the body slots know better than the record.
  struct RowSizes {
    std::optional<uint64_t> request;
    std::optional<uint64_t> response;
  };
  // Where an arriving large head part goes: in the record, counted, or already in the spool.
  struct HeadPlacement {
    std::optional<SpooledBody> spooled;
    uint64_t memory = 0;
    BodyReservation claim;
  };
  struct SpillCandidate {
    uint64_t stamp;
    std::string id;
    Message message;
    bool head = false;
  };
  enum class SpillOutcome { Spooled, Skipped, Failed };
  using RecordVisit = std::function<void(const models::RequestDetails&)>;

  void walk_records(const RecordVisit& visit) const;
  bool read_record(std::string_view id, const RecordVisit& visit) const;
  void walk_heads(const RecordVisit& visit) const;
  bool read_head_record(std::string_view id, const RecordVisit& visit) const;
  // A copy of the record with every body and head part in place.
  std::optional<models::RequestDetails> full_copy(std::string_view id) const;
  // A copy without bodies, its head read back, and the row's sizes as the record had them.
  std::optional<std::pair<models::RequestDetails, RowSizes>> head_copy(std::string_view id) const;
  void read_back(const SpooledBody& body, std::optional<models::Bytes>& into) const;
  static HeadRead head_places(const StoredExchange& s);
  // Reads the parts whose places are set; with no lock held.
  void read_heads(HeadRead& read) const;
  static void fill_heads(models::RequestDetails& d, HeadRead&& read);
  static bool same_places(const HeadRead& read, const StoredExchange& s);
  HeadPlacement place_head(uint64_t memory, const std::function<models::Bytes()>& encode);
  // Starts the slot afresh for a new head part; returns what it held, to be dropped after the lock.
  HeadSlot install_head(HeadSlot& slot, HeadPlacement& placed, const std::string& host);
  // The record's row; one whose head is in the spool reads it back with no lock held first.
  std::optional<models::RequestSummary> row_of(std::string_view id) const;
  // Delivers the record's row to the sink under the shard's read lock, so no later change of the
  // record can be delivered before it; its head read back first when it is in the spool.
  void send_row(std::string_view id, EventSink& sink) const;
  static RowSizes sizes_of(const StoredExchange& s);
  static std::string source_host(const StoredExchange& s);
  SpillOutcome spill_head(const SpillCandidate& candidate);
  // Stores the answer with its body in the record, or already in the spool when `spooled` is given.
  void record_response(models::HttpResponse response, std::optional<uint64_t> body_size,
                       std::optional<models::AnsweringRule> answering_rule,
                       std::optional<SpooledBody> spooled);
  // The row, in place when the head is; `read` holds the head parts read back when it is away (read
  // now, under the lock, when they are no longer the record's).
  models::RequestSummary summary_of(const StoredExchange& s, HeadRead* read = nullptr) const;

  static uint64_t memory_of(const BodySlot& slot, const std::optional<models::Bytes>& body);
  static uint64_t memory_of(const StoredExchange& s);
  static uint64_t head_memory(const std::string& url, const models::HeaderList& headers);
  // Starts the slot afresh for a new body, held in the record or already in the spool; returns what
  // the slot held, to be dropped after the lock.
  BodySlot install(BodySlot& slot, uint64_t memory_before, const std::optional<models::Bytes>& in_record,
                   std::optional<SpooledBody> spooled, uint64_t whole_size);
  // Where an arriving body goes: whole in memory when it fits the budget, else into the spool, else
  // (no spool takes it) its first bytes, as many as the budget has left, perhaps none.
  struct Placement {
    std::optional<SpooledBody> spooled;
    std::optional<uint64_t> cut_to;  // the bytes kept of a body cut short
    uint64_t whole_size = 0;         // the body's size when it is cut short
    BodyReservation claim;           // the memory the body takes, held until it is installed
  };
  Placement place(const std::optional<models::Bytes>& body);
  // Claims up to `wanted` bytes of what the budget has left, at once against every other claim.
  BodyReservation claim_memory(uint64_t wanted, uint64_t& taken);
  void forget(const StoredExchange& s);
  void body_recorded();
  // A charge against the budget, never refused, of `bytes`.
  BodyReservation charge(uint64_t bytes);
  bool spooling_allowed() const;
  // Background spooling starts above this much in memory, and takes the oldest down to the target.
  uint64_t spill_start() const { return options_.body_memory_budget_bytes / 4 * 3; }
  // The budget in use is past the spill's start, and the spool takes bodies now.
  bool past_spill_start() const { return body_budget_in_use() > spill_start() && spooling_allowed(); }
  uint64_t spill_target() const { return options_.body_memory_budget_bytes / 2; }
  void schedule_spill();
  void post_spill();
  void spill_finished(bool ran, bool progressed);
  bool spill_down_to(uint64_t target);
  SpillOutcome spill_one(const SpillCandidate& candidate);
  void note_spool_failure(const SpoolError& error);
  void reap_spool();
  void note_freed(uint64_t bytes);
  void give_back_freed_memory();

  void trim_requests_if_needed();
  enum class SourceCount : uint8_t {
    None,        // a repeated recording of the same host
    Count,       // a new request: counted, its source made when missing
    CreateOnly,  // a repeated recording naming another host: its source made when missing
  };
  void count_source(const CaptureTarget& target, std::string_view url, SourceCount how);
  void trim_sources();
  void note_changed(std::string_view id);
  void detach_pending(std::optional<std::span<const std::string>> leaving);
  void reset_ids();

  Events& events_;
  Options options_;
  base::BlockingPool& pool_;
  // Declared before the records, so it outlives their holds on its segments.
  BodySpool spool_;
  base::ShardedMap<std::string, StoredExchange> requests_;
  base::ShardedMap<std::string, models::Source> sources_;
  base::ShardedMap<std::string, std::deque<models::WebSocketFrame>> websocket_frames_;
  std::atomic<uint64_t> request_id_counter_{0};
  std::atomic<uint64_t> eviction_floor_{1};
  std::atomic<uint64_t> capture_sequence_{0};
  std::atomic<uint16_t> cert_server_port_{0};
  std::atomic<uint64_t> body_memory_bytes_{0};
  // Shared with the reservations, which may outlive a store that is reset.
  std::shared_ptr<std::atomic<uint64_t>> in_flight_body_bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<uint64_t> body_stamp_{0};
  std::atomic<uint64_t> freed_since_trim_{0};
  // What went to the spool and how, logged at the end.
  struct SpoolTally {
    std::atomic<uint64_t> bodies{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> write_nanos{0};
    std::atomic<uint64_t> longest_write_nanos{0};
    void add(uint64_t size, uint64_t nanos) {
      bodies.fetch_add(1, std::memory_order_relaxed);
      bytes.fetch_add(size, std::memory_order_relaxed);
      write_nanos.fetch_add(nanos, std::memory_order_relaxed);
      uint64_t longest = longest_write_nanos.load(std::memory_order_relaxed);
      while (nanos > longest && !longest_write_nanos.compare_exchange_weak(longest, nanos)) {
      }
    }
  };
  SpoolTally spooled_on_arrival_;           // written on the recording thread
  SpoolTally spooled_later_;                // written by the background turns
  std::atomic<int64_t> spool_retry_at_{0};  // monotonic nanoseconds; no spooling before it
  base::LogThrottle spool_write_log_;
  base::LogThrottle cut_log_;
  mutable base::LogThrottle spool_read_log_;
  mutable std::atomic<uint64_t> heads_read_back_{0};
  std::mutex spill_mu_;  // guards the two flags; never held across I/O
  std::condition_variable spill_cv_;
  bool spill_scheduled_ = false;
  bool stopping_ = false;
  SourcesEmitter sources_emitter_;
};

// Whether evaluating the group reads a body or its length: then the spool's bodies must be read
// back for it.
bool query_reads_bodies(const filter::types::QueryRuleGroup& group);

// Adds each tag not yet present, keeping the order of first arrival.
void merge_tools(std::vector<models::ToolName>& into, const std::vector<models::ToolName>& tags);
// Fills what `into` lacks from `given`; the breakpoint and script times add up.
void merge_timing_into(models::TimingInfo& into, const models::TimingInfo& given);

}  // namespace corvane::state
