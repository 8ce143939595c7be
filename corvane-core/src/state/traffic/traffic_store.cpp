// The live traffic store: recording, reading, filtering and evicting exchanges.

#include "state/traffic/traffic_store.h"

#include "filter/evaluator.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_map>

#include "base/allocator.h"
#include "base/blocking_pool.h"
#include "base/log_url.h"
#include "base/unicode.h"
#include "base/url.h"
#include "models/events.h"
#include "models/exchange.h"
#include "models/json_form.h"
#include "state/hosts/passthrough.h"
#include "state/json_payload.h"

namespace corvane::state {

namespace {

std::string id_text(uint64_t id) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, id).ptr;
  return std::string(buffer, end);
}

std::optional<uint16_t> scheme_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool message_matches(const models::HeaderList& headers, const std::optional<models::Bytes>& body,
                     std::string_view query) {
  const bool with_separator = contains(query, ": ");
  for (const auto& [name, value] : headers) {
    std::string lower_name = base::to_lowercase(name);
    std::string lower_value = base::to_lowercase(value);
    if (contains(lower_name, query) || contains(lower_value, query)) return true;
    if (with_separator && contains(lower_name + ": " + lower_value, query)) return true;
  }
  if (!body) return false;
  const std::string_view text = models::as_text(*body);
  return base::is_valid_utf8(text) && contains(base::to_lowercase(text), query);
}

// The host and port of a URL in the form the proxy records it, "http://host[:port]/...", read
// without the full parser when nothing in the authority could change under it: a host of lowercase
// letters, digits, '-' and '.', whose last label is no number (the parser reads such a host as an
// IPv4 address in one of its forms) unless the whole host is four decimal numbers as the parser
// writes them, with no punycode label; a port of decimal digits as the parser writes it. Anything
// else goes to the parser.
std::optional<CaptureTarget> plain_capture_target(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("http://"))
    scheme = "http";
  else if (url.starts_with("https://"))
    scheme = "https";
  else
    return std::nullopt;
  const std::string_view rest = url.substr(scheme.size() + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() || host.find("xn--") != std::string_view::npos) return std::nullopt;
  for (const char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return std::nullopt;
  // A decimal number as the parser writes it: no sign, no leading zero, at most `most`.
  auto number = [](std::string_view text, unsigned most) -> std::optional<unsigned> {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > most) return std::nullopt;
    return value;
  };
  std::string_view last = host;
  if (last.ends_with('.')) last.remove_suffix(1);
  if (const auto dot = last.rfind('.'); dot != std::string_view::npos) last.remove_prefix(dot + 1);
  // A last label that starts with a digit may be a number (decimal, octal, hex).
  if (!last.empty() && last[0] >= '0' && last[0] <= '9') {
    // Only a dotted quad that reads back as itself.
    std::string_view left = host;
    for (int part = 0; part < 4; ++part) {
      const auto dot = part < 3 ? left.find('.') : left.size();
      if (dot == std::string_view::npos || !number(left.substr(0, dot), 255)) return std::nullopt;
      left = part < 3 ? left.substr(dot + 1) : std::string_view();
    }
  }
  CaptureTarget target;
  target.host = std::string(host);
  if (colon == std::string_view::npos) {
    target.port = scheme_port(scheme);
    return target;
  }
  const auto port = number(authority.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  target.port = static_cast<uint16_t>(*port);
  return target;
}

}  // namespace

CaptureTarget CaptureTarget::parse(std::string_view url) {
  // Every record's URL is read here; most are plain enough to be read without the parser.
  if (auto plain = plain_capture_target(url)) return std::move(*plain);
  auto parsed = base::parse_url(url);
  if (!parsed) return {"unknown", std::nullopt};
  CaptureTarget target;
  target.host = parsed->has_host() && !parsed->host().empty() ? std::string(parsed->host()) : "unknown";
  target.port = parsed->port() ? parsed->port() : scheme_port(parsed->scheme());
  return target;
}

void merge_tools(std::vector<models::ToolName>& into, const std::vector<models::ToolName>& tags) {
  for (models::ToolName tag : tags)
    if (std::find(into.begin(), into.end(), tag) == into.end()) into.push_back(tag);
}

void merge_timing_into(models::TimingInfo& into, const models::TimingInfo& given) {
  auto fill = [](std::optional<double>& mine, const std::optional<double>& theirs) {
    if (!mine) mine = theirs;
  };
  auto add = [](std::optional<double>& mine, const std::optional<double>& theirs) {
    if (mine && theirs)
      *mine += *theirs;
    else if (!mine)
      mine = theirs;
  };
  fill(into.dns_resolution_ms, given.dns_resolution_ms);
  fill(into.tcp_connect_ms, given.tcp_connect_ms);
  fill(into.tls_handshake_ms, given.tls_handshake_ms);
  fill(into.ttfb_ms, given.ttfb_ms);
  fill(into.pool_wait_ms, given.pool_wait_ms);
  fill(into.request_upload_ms, given.request_upload_ms);
  fill(into.response_download_ms, given.response_download_ms);
  fill(into.decompress_ms, given.decompress_ms);
  add(into.breakpoint_ms, given.breakpoint_ms);
  add(into.script_ms, given.script_ms);
}

// ---------------------------------------------------------------------------------------------------------
// Sources emitter

SourcesEmitter::SourcesEmitter(const base::Clock& clock, const Events& events,
                               std::function<std::vector<models::Source>()> list)
    : clock_(clock), events_(events), list_(std::move(list)) {}

SourcesEmitter::~SourcesEmitter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SourcesEmitter::mark_dirty() {
  dirty_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    if (due_) return;  // the pending pass will see the flag
    due_ = clock_.monotonic_now() + kSourcesEmitDelay;
  }
  cv_.notify_all();
}

bool SourcesEmitter::tick() {
  {
    std::lock_guard lock(mu_);
    if (!due_ || clock_.monotonic_now() < *due_) return false;
    due_.reset();
  }
  // Taken with one exchange: a change landing while we emit sets it again and arms another pass.
  if (!dirty_.exchange(false, std::memory_order_acq_rel)) return false;
  return events_.emit_with("proxy:sources", [&] { return Json<std::vector<models::Source>>{list_()}; });
}

bool SourcesEmitter::start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void SourcesEmitter::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    cv_.wait(lock, [&] { return stopping_ || due_.has_value(); });
    if (stopping_) return;
    const base::MonoTime due = *due_;
    base::wait_until(cv_, lock, clock_, due, [&] { return stopping_; });
    if (stopping_) return;
    lock.unlock();
    tick();
    lock.lock();
  }
}
// ---------------------------------------------------------------------------------------------------------
// Capture

namespace {

const std::optional<models::Bytes> kNoBody;

const std::optional<models::Bytes>& response_body(const models::RequestDetails& d) {
  return d.response ? d.response->body : kNoBody;
}

models::HttpRequest without_body(const models::HttpRequest& rq) {
  return {rq.id,     rq.method, rq.url,       rq.headers,     std::nullopt,    rq.timestamp,
          rq.status, rq.client, rq.simulator, rq.scenario_id, rq.scenario_name};
}

// The request with the given body, and without its URL and headers when they go to the spool.
models::HttpRequest request_part(const models::HttpRequest& rq, bool with_head,
                                 std::optional<models::Bytes> body) {
  if (with_head)
    return {rq.id,     rq.method, rq.url,       rq.headers,     std::move(body), rq.timestamp,
            rq.status, rq.client, rq.simulator, rq.scenario_id, rq.scenario_name};
  return {rq.id,           rq.method, {},        {},           std::move(body),
          rq.timestamp,    rq.status, rq.client, rq.simulator, rq.scenario_id,
          rq.scenario_name};
}

// A head part in the spool: each text as its length (LEB128) and its bytes; a request's URL, then
// the number of headers and each name and value.
void put_length(models::Bytes& out, uint64_t n) {
  do {
    const auto low = static_cast<uint8_t>(n & 0x7F);
    n >>= 7;
    out.push_back(n != 0 ? static_cast<uint8_t>(low | 0x80) : low);
  } while (n != 0);
}

void put_text(models::Bytes& out, std::string_view text) {
  put_length(out, text.size());
  const auto bytes = models::as_bytes(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

uint64_t encoded_size(std::string_view text) {
  return text.size() + 10;
}

models::Bytes encode_head(const std::string* url, const models::HeaderList& headers) {
  uint64_t size = 10 + (url ? encoded_size(*url) : 0);
  for (const auto& [name, value] : headers) size += encoded_size(name) + encoded_size(value);
  models::Bytes out;
  out.reserve(size);
  if (url) put_text(out, *url);
  put_length(out, headers.size());
  for (const auto& [name, value] : headers) {
    put_text(out, name);
    put_text(out, value);
  }
  return out;
}

struct HeadReader {
  std::span<const uint8_t> in;
  bool ok = true;

  uint64_t length() {
    uint64_t n = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (in.empty()) break;
      const uint8_t b = in.front();
      in = in.subspan(1);
      n |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return n;
    }
    ok = false;
    return 0;
  }
  std::string text() {
    const uint64_t n = length();
    if (!ok || n > in.size()) {
      ok = false;
      return {};
    }
    std::string out(reinterpret_cast<const char*>(in.data()), n);
    in = in.subspan(n);
    return out;
  }
  std::optional<models::HeaderList> headers() {
    const uint64_t count = length();
    // Each header takes at least two bytes, so a count past that is no head this store wrote.
    if (!ok || count > in.size() / 2) return std::nullopt;
    models::HeaderList out;
    out.reserve(count);
    for (uint64_t i = 0; i < count && ok; ++i) {
      std::string name = text();
      std::string value = text();
      out.emplace_back(std::move(name), std::move(value));
    }
    if (!ok || !in.empty()) return std::nullopt;
    return out;
  }
};

// What a text costs in memory beyond its object: its heap block, once it is too long for the
// object itself (15 bytes in libstdc++).
uint64_t text_memory(const std::string& text) {
  static const std::size_t kInline = std::string().capacity();
  return text.size() > kInline ? text.size() + 1 : 0;
}

uint64_t header_list_memory(const models::HeaderList& headers) {
  uint64_t total = headers.size() * sizeof(models::HeaderList::value_type);
  for (const auto& [name, value] : headers) total += text_memory(name) + text_memory(value);
  return total;
}

// The record without its bodies, for evaluations that read none.
models::RequestDetails without_bodies(const models::RequestDetails& d) {
  models::RequestDetails out{without_body(d.request),
                             std::nullopt,
                             d.meta,
                             d.session_id,
                             d.response_body_size,
                             d.capture_sequence,
                             d.answered_by_origin,
                             d.internal,
                             d.request_body_truncated,
                             d.response_body_truncated};
  if (const auto& rs = d.response)
    out.response = models::HttpResponse{rs->request_id, rs->status,    rs->headers,
                                        std::nullopt,   rs->timestamp, rs->response_tools};
  return out;
}

// Freed body bytes after which the allocator is asked to give its free pages back.
constexpr uint64_t kTrimAfterFreedBytes = 32ull << 20;

int64_t mono_nanos(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.monotonic_now().time_since_epoch())
      .count();
}

}  // namespace

bool query_reads_bodies(const filter::types::QueryRuleGroup& group) {
  using filter::types::QueryField;
  if (group.muted) return false;
  for (const auto& child : group.rules) {
    if (const auto* rule = std::get_if<filter::types::QueryRule>(&child.value)) {
      // The response size is read from the recorded size, which the store sets with every body.
      if (!rule->muted && (rule->field == QueryField::RequestBody ||
                           rule->field == QueryField::ResponseBody || rule->field == QueryField::RequestSize))
        return true;
    } else if (query_reads_bodies(std::get<filter::types::QueryRuleGroup>(child.value))) {
      return true;
    }
  }
  return false;
}

TrafficStore::TrafficStore(Events& events, Options options)
    : events_(events),
      options_(std::move(options)),
      pool_(options_.pool != nullptr ? *options_.pool : base::blocking_pool()),
      spool_(options_.spool),
      spool_write_log_(std::chrono::seconds(60), *options_.clock),
      cut_log_(std::chrono::seconds(60), *options_.clock),
      spool_read_log_(std::chrono::seconds(60), *options_.clock),
      sources_emitter_(*options_.clock, events, [this] { return get_sources(); }) {
  if (!options_.is_this_machine)
    options_.is_this_machine = [](std::string_view host) { return host_is_this_machine(host); };
  // What a crashed run left behind goes at the start, not only once this run spools.
  pool_.post([root = options_.spool.root.empty() ? spool_parent({}) : options_.spool.root] {
    sweep_stale_spool_folders(root);
  });
}

TrafficStore::~TrafficStore() {
  {
    std::unique_lock lock(spill_mu_);
    stopping_ = true;
    spill_cv_.wait(lock, [&] { return !spill_scheduled_; });
  }
  const auto arrival = spooled_on_arrival_.bodies.load(std::memory_order_relaxed);
  const auto later = spooled_later_.bodies.load(std::memory_order_relaxed);
  if (arrival + later == 0) return;
  spdlog::info(
      "Body spool: {} bodies ({} MiB) spooled in the background, {} ({} MiB) on arrival in {} ms of writing "
      "(the longest {} ms)",
      later, spooled_later_.bytes.load(std::memory_order_relaxed) >> 20, arrival,
      spooled_on_arrival_.bytes.load(std::memory_order_relaxed) >> 20,
      spooled_on_arrival_.write_nanos.load(std::memory_order_relaxed) / 1'000'000,
      spooled_on_arrival_.longest_write_nanos.load(std::memory_order_relaxed) / 1'000'000);
}

std::string TrafficStore::next_request_id() {
  return id_text(request_id_counter_.fetch_add(1, std::memory_order_relaxed) + 1);
}

void TrafficStore::note_changed(std::string_view id) {
  if (options_.sessions != nullptr) options_.sessions->note_request_changed(id);
}

void TrafficStore::detach_pending(std::optional<std::span<const std::string>> leaving) {
  if (options_.sessions != nullptr) options_.sessions->detach_pending_session_changes(leaving);
}

void TrafficStore::emit_request(const models::HttpRequest& request) {
  emit_request_record(request, {}, {}, false);
}

void TrafficStore::emit_request_with_tools(const models::HttpRequest& request,
                                           std::vector<models::ToolName> request_tools,
                                           std::vector<models::ToolName> response_tools) {
  emit_request_record(request, std::move(request_tools), std::move(response_tools), false);
}

// ---------------------------------------------------------------------------------------------------------
// Bodies in memory and in the spool

uint64_t TrafficStore::memory_of(const BodySlot& slot, const std::optional<models::Bytes>& body) {
  if (slot.moving) return slot.moving->size();
  if (slot.spooled || !body) return 0;
  return body->size();
}

uint64_t TrafficStore::memory_of(const StoredExchange& s) {
  return memory_of(s.request_body, s.details.request.body) +
         memory_of(s.response_body, response_body(s.details)) + s.request_head.memory +
         s.response_head.memory;
}

uint64_t TrafficStore::head_memory(const std::string& url, const models::HeaderList& headers) {
  return text_memory(url) + header_list_memory(headers);
}

TrafficStore::HeadPlacement TrafficStore::place_head(uint64_t memory,
                                                     const std::function<models::Bytes()>& encode) {
  HeadPlacement placed;
  if (memory < kCountedHeadBytes) return placed;  // small: in the record, uncounted
  uint64_t taken = 0;
  placed.claim = claim_memory(memory, taken);
  placed.memory = memory;
  if (taken == memory) return placed;
  placed.claim = BodyReservation();
  if (spooling_allowed()) {
    const models::Bytes bytes = encode();
    const auto started = options_.clock->monotonic_now();
    auto written = spool_.write(bytes, BodySpool::Stream::Arriving);
    if (written) {
      const auto took = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(options_.clock->monotonic_now() - started)
              .count());
      spooled_on_arrival_.add(bytes.size(), took);
      placed.spooled = std::move(*written);
      placed.memory = 0;
      return placed;
    }
    note_spool_failure(written.error());
  }
  // A head is never cut short: with no spool to take it, it stays in the record and counts, over the
  // budget if it must, which only the request limit then bounds.
  return placed;
}

TrafficStore::HeadSlot TrafficStore::install_head(HeadSlot& slot, HeadPlacement& placed,
                                                  const std::string& host) {
  HeadSlot old = std::move(slot);
  slot = HeadSlot{};
  // A small head is never spooled and needs no stamp: it costs no shared counter.
  if (placed.memory == 0 && !placed.spooled && old.memory == 0) return old;
  slot.stamp = body_stamp_.fetch_add(1, std::memory_order_relaxed) + 1;
  slot.spooled = placed.spooled;
  slot.memory = placed.memory;
  if (slot.spooled) slot.host = host;
  // Added before taken away, so a concurrent reader never sees the sum wrap below zero.
  body_memory_bytes_.fetch_add(slot.memory, std::memory_order_relaxed);
  body_memory_bytes_.fetch_sub(old.memory, std::memory_order_relaxed);
  return old;
}

std::string TrafficStore::source_host(const StoredExchange& s) {
  return s.request_head.away() ? s.request_head.host : CaptureTarget::parse(s.details.request.url).host;
}

TrafficStore::BodySlot TrafficStore::install(BodySlot& slot, uint64_t memory_before,
                                             const std::optional<models::Bytes>& in_record,
                                             std::optional<SpooledBody> spooled, uint64_t whole_size) {
  BodySlot old = std::move(slot);
  slot = BodySlot{};
  slot.stamp = body_stamp_.fetch_add(1, std::memory_order_relaxed) + 1;
  slot.spooled = std::move(spooled);
  slot.whole_size = whole_size;
  // Added before taken away, so a concurrent reader never sees the sum wrap below zero.
  body_memory_bytes_.fetch_add(in_record ? in_record->size() : 0, std::memory_order_relaxed);
  body_memory_bytes_.fetch_sub(memory_before, std::memory_order_relaxed);
  return old;
}

BodyReservation TrafficStore::claim_memory(uint64_t wanted, uint64_t& taken) {
  // One compare-and-swap on the claims, so two bodies arriving at once never both take the last
  // room. A claim is let go only after its body is counted as kept, so the sum never dips between.
  std::atomic<uint64_t>& claimed = *in_flight_body_bytes_;
  uint64_t seen = claimed.load(std::memory_order_relaxed);
  do {
    const uint64_t used = body_memory_bytes() + seen;
    const uint64_t room =
        used >= options_.body_memory_budget_bytes ? 0 : options_.body_memory_budget_bytes - used;
    taken = std::min(wanted, room);
  } while (!claimed.compare_exchange_weak(seen, seen + taken, std::memory_order_relaxed));
  return BodyReservation::adopt(in_flight_body_bytes_, taken);
}

TrafficStore::Placement TrafficStore::place(const std::optional<models::Bytes>& body) {
  Placement placed;
  if (!body || body->empty()) return placed;
  const uint64_t size = body->size();
  uint64_t taken = 0;
  placed.claim = claim_memory(size, taken);
  if (taken == size) return placed;
  placed.claim = BodyReservation();
  if (spooling_allowed()) {
    const auto started = options_.clock->monotonic_now();
    auto written = spool_.write(*body, BodySpool::Stream::Arriving);
    if (written) {
      const auto took = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(options_.clock->monotonic_now() - started)
              .count());
      spooled_on_arrival_.add(size, took);
      placed.spooled = std::move(*written);
      return placed;
    }
    note_spool_failure(written.error());
  }
  // No spool takes it: the budget holds, and the record keeps what fits.
  placed.claim = claim_memory(size, taken);
  placed.cut_to = taken;
  placed.whole_size = size;
  if (auto suppressed = cut_log_.allow())
    spdlog::warn(
        "A captured body of {} bytes was cut to its first {}: the {} bytes for captured bodies in memory are "
        "spent and no body spool takes them{}",
        size, taken, options_.body_memory_budget_bytes, base::suppressed_note(*suppressed));
  return placed;
}

void TrafficStore::forget(const StoredExchange& s) {
  body_memory_bytes_.fetch_sub(memory_of(s), std::memory_order_relaxed);
}

bool TrafficStore::spooling_allowed() const {
  return mono_nanos(*options_.clock) >= spool_retry_at_.load(std::memory_order_relaxed);
}

BodyReservation TrafficStore::charge(uint64_t bytes) {
  BodyReservation charge(in_flight_body_bytes_);
  charge.set(bytes);
  // Charges are never refused, so connections and exchanges arriving while no body is recorded
  // (their clients stalled) can take the budget past the spill's start; the bodies kept then leave
  // memory as they would after a recording, instead of waiting for the next one.
  if (body_memory_bytes() > 0 && past_spill_start()) schedule_spill();
  return charge;
}

void TrafficStore::body_recorded() {
  if (past_spill_start() || spool_.has_dead_segments()) schedule_spill();
}

void TrafficStore::schedule_spill() {
  {
    std::lock_guard lock(spill_mu_);
    if (spill_scheduled_ || stopping_) return;
    spill_scheduled_ = true;
  }
  post_spill();
}

void TrafficStore::post_spill() {
  // The ticket ends the turn even when the pool drops the job unrun.
  struct Ticket {
    TrafficStore* store;
    bool ran = false;
    bool progressed = false;
    ~Ticket() { store->spill_finished(ran, progressed); }
  };
  pool_.post([ticket = std::unique_ptr<Ticket>(new Ticket{this})] {
    ticket->ran = true;
    ticket->progressed = ticket->store->spill_down_to(ticket->store->spill_target());
    ticket->store->reap_spool();
    ticket->store->give_back_freed_memory();
  });
}

void TrafficStore::note_freed(uint64_t bytes) {
  if (freed_since_trim_.fetch_add(bytes, std::memory_order_relaxed) + bytes >= kTrimAfterFreedBytes)
    schedule_spill();
}

void TrafficStore::give_back_freed_memory() {
  const uint64_t freed = freed_since_trim_.load(std::memory_order_relaxed);
  if (freed < kTrimAfterFreedBytes) return;
  freed_since_trim_.fetch_sub(freed, std::memory_order_relaxed);
  // The allocator keeps what spooled bodies freed for the threads that allocated them; this hands
  // those pages to the system, so the resident size stays near the budget rather than near every
  // thread's largest past share.
  base::release_free_memory();
}

void TrafficStore::spill_finished(bool ran, bool progressed) {
  // Bodies recorded while this turn ran saw it scheduled and asked for none of their own.
  const bool again = ran && ((progressed && past_spill_start()) || spool_.has_dead_segments() ||
                             freed_since_trim_.load(std::memory_order_relaxed) >= kTrimAfterFreedBytes);
  {
    std::lock_guard lock(spill_mu_);
    if (!again || stopping_) {
      spill_scheduled_ = false;
      // Under the lock: the store may be gone as soon as it is released.
      spill_cv_.notify_all();
      return;
    }
  }
  // Still scheduled, so the store waits for this next turn too.
  post_spill();
}

bool TrafficStore::spill_down_to(uint64_t target) {
  if (body_budget_in_use() <= target || !spooling_allowed()) return false;
  // One pass over what is in memory now, oldest first. Traffic can refill memory as fast as it is
  // spooled, so the pass ends and the next turn takes a fresh look, with the segments reaped between.
  std::vector<SpillCandidate> candidates;
  requests_.for_each([&](const std::string& id, const StoredExchange& s) {
    auto offer = [&](const BodySlot& slot, const std::optional<models::Bytes>& body, Message message) {
      if (!slot.away() && body && !body->empty()) candidates.push_back({slot.stamp, id, message});
    };
    offer(s.request_body, s.details.request.body, Message::Request);
    offer(s.response_body, response_body(s.details), Message::Response);
    auto offer_head = [&](const HeadSlot& slot, Message message) {
      if (!slot.away() && slot.memory != 0) candidates.push_back({slot.stamp, id, message, true});
    };
    offer_head(s.request_head, Message::Request);
    if (s.details.response) offer_head(s.response_head, Message::Response);
  });
  std::sort(candidates.begin(), candidates.end(),
            [](const SpillCandidate& a, const SpillCandidate& b) { return a.stamp < b.stamp; });
  bool progressed = false;
  for (const auto& candidate : candidates) {
    if (body_budget_in_use() <= target) break;
    const SpillOutcome outcome = spill_one(candidate);
    if (outcome == SpillOutcome::Failed) break;
    if (outcome == SpillOutcome::Spooled) {
      progressed = true;
      give_back_freed_memory();
    }
  }
  return progressed;
}

TrafficStore::SpillOutcome TrafficStore::spill_head(const SpillCandidate& candidate) {
  const bool request = candidate.message == Message::Request;
  auto slot_of = [&](const StoredExchange& s) -> const HeadSlot* {
    const HeadSlot& slot = request ? s.request_head : s.response_head;
    if (slot.stamp != candidate.stamp || slot.away() || slot.memory == 0) return nullptr;
    if (!request && !s.details.response) return nullptr;
    return &slot;
  };
  // Copied out under the read lock: the record keeps its head for readers until the spool has it.
  models::Bytes encoded;
  std::string host;
  requests_.read(candidate.id, [&](const StoredExchange& s) {
    if (slot_of(s) == nullptr) return;
    if (request) {
      encoded = encode_head(&s.details.request.url, s.details.request.headers);
      host = CaptureTarget::parse(s.details.request.url).host;
    } else {
      encoded = encode_head(nullptr, s.details.response->headers);
    }
  });
  if (encoded.empty()) return SpillOutcome::Skipped;
  auto written = spool_.write(encoded, BodySpool::Stream::Aged);
  if (!written) {
    note_spool_failure(written.error());
    return SpillOutcome::Failed;
  }
  std::string url;  // dropped after the lock
  models::HeaderList headers;
  requests_.modify(candidate.id, [&](StoredExchange& s) {
    // Replaced or removed meanwhile: the new part is counted and placed on its own.
    if (slot_of(s) == nullptr) return;
    HeadSlot& slot = request ? s.request_head : s.response_head;
    if (request) {
      url = std::exchange(s.details.request.url, {});
      headers = std::exchange(s.details.request.headers, {});
      slot.host = std::move(host);
    } else {
      headers = std::exchange(s.details.response->headers, {});
    }
    slot.spooled = std::move(*written);
    body_memory_bytes_.fetch_sub(slot.memory, std::memory_order_relaxed);
    freed_since_trim_.fetch_add(slot.memory, std::memory_order_relaxed);
    spooled_later_.add(encoded.size(), 0);
    slot.memory = 0;
  });
  return SpillOutcome::Spooled;
}

TrafficStore::SpillOutcome TrafficStore::spill_one(const SpillCandidate& candidate) {
  if (candidate.head) return spill_head(candidate);
  auto locate = [&](StoredExchange& s) -> std::pair<BodySlot*, std::optional<models::Bytes>*> {
    if (candidate.message == Message::Request) return {&s.request_body, &s.details.request.body};
    if (!s.details.response) return {nullptr, nullptr};
    return {&s.response_body, &s.details.response->body};
  };
  // Taken out of the record under the lock without a copy; readers meanwhile copy it from the slot.
  std::shared_ptr<models::Bytes> data;
  requests_.modify(candidate.id, [&](StoredExchange& s) {
    auto [slot, body] = locate(s);
    if (slot == nullptr || slot->stamp != candidate.stamp || slot->away() || !*body || (*body)->empty())
      return;
    data = std::make_shared<models::Bytes>(std::move(**body));
    body->reset();
    slot->moving = data;
  });
  if (!data) return SpillOutcome::Skipped;

  auto written = spool_.write(*data, BodySpool::Stream::Aged);
  requests_.modify(candidate.id, [&](StoredExchange& s) {
    auto [slot, body] = locate(s);
    // Replaced or removed meanwhile: whoever did so took its bytes off the count.
    if (slot == nullptr || slot->moving != data) return;
    slot->moving.reset();
    if (written) {
      slot->spooled = std::move(*written);
      body_memory_bytes_.fetch_sub(data->size(), std::memory_order_relaxed);
      freed_since_trim_.fetch_add(data->size(), std::memory_order_relaxed);
      spooled_later_.add(data->size(), 0);
    } else {
      *body = std::move(*data);
    }
  });
  if (!written) {
    note_spool_failure(written.error());
    return SpillOutcome::Failed;
  }
  return SpillOutcome::Spooled;
}

void TrafficStore::note_spool_failure(const SpoolError& error) {
  spool_retry_at_.store(mono_nanos(*options_.clock) +
                            std::chrono::duration_cast<std::chrono::nanoseconds>(kSpoolRetryDelay).count(),
                        std::memory_order_relaxed);
  if (auto suppressed = spool_write_log_.allow())
    spdlog::warn("The body spool takes no bodies: {}; it is tried again in {} s{}", error.message,
                 kSpoolRetryDelay.count(), base::suppressed_note(*suppressed));
}

void TrafficStore::reap_spool() {
  spool_.reap();
}

void TrafficStore::read_back(const SpooledBody& body, std::optional<models::Bytes>& into) const {
  auto bytes = BodySpool::read(body);
  if (bytes) {
    into = std::move(*bytes);
    return;
  }
  into.reset();
  if (auto suppressed = spool_read_log_.allow())
    spdlog::error("A captured body is missing from a copy: {}{}", bytes.error().message,
                  base::suppressed_note(*suppressed));
}

TrafficStore::HeadRead TrafficStore::head_places(const StoredExchange& s) {
  HeadRead read;
  read.request_place = s.request_head.spooled;
  if (s.details.response) read.response_place = s.response_head.spooled;
  return read;
}

bool TrafficStore::same_places(const HeadRead& read, const StoredExchange& s) {
  auto same = [](const std::optional<SpooledBody>& a, const std::optional<SpooledBody>& b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->segment == b->segment && a->offset == b->offset && a->length == b->length));
  };
  const std::optional<SpooledBody> none;
  return same(read.request_place, s.request_head.spooled) &&
         same(read.response_place, s.details.response ? s.response_head.spooled : none);
}

void TrafficStore::read_heads(HeadRead& read) const {
  auto fetch = [&](const SpooledBody& place, auto&& decode) {
    heads_read_back_.fetch_add(1, std::memory_order_relaxed);
    auto bytes = BodySpool::read(place);
    std::string error;
    if (bytes) {
      HeadReader reader{*bytes};
      if (decode(reader)) return;
      error = fmt::format("the {} bytes read back are no head", place.length);
    } else {
      error = bytes.error().message;
    }
    if (auto suppressed = spool_read_log_.allow())
      spdlog::error("A captured head is missing from a copy: {}{}", error,
                    base::suppressed_note(*suppressed));
  };
  if (read.request_place)
    fetch(*read.request_place, [&](HeadReader& reader) {
      std::string url = reader.text();
      auto headers = reader.ok ? reader.headers() : std::nullopt;
      if (!headers) return false;
      read.url = std::move(url);
      read.request_headers = std::move(headers);
      return true;
    });
  if (read.response_place)
    fetch(*read.response_place, [&](HeadReader& reader) {
      read.response_headers = reader.headers();
      return read.response_headers.has_value();
    });
}

void TrafficStore::fill_heads(models::RequestDetails& d, HeadRead&& read) {
  if (read.url) d.request.url = std::move(*read.url);
  if (read.request_headers) d.request.headers = std::move(*read.request_headers);
  if (read.response_headers && d.response) d.response->headers = std::move(*read.response_headers);
}

std::optional<models::RequestDetails> TrafficStore::full_copy(std::string_view id) const {
  std::optional<models::RequestDetails> out;
  std::optional<SpooledBody> request_read, response_read;
  HeadRead heads;
  requests_.read(id, [&](const StoredExchange& s) {
    out = s.details;
    auto take = [](const BodySlot& slot, std::optional<models::Bytes>& into,
                   std::optional<SpooledBody>& later) {
      if (slot.moving)
        into = *slot.moving;
      else if (slot.spooled)
        later = slot.spooled;
    };
    take(s.request_body, out->request.body, request_read);
    if (out->response) take(s.response_body, out->response->body, response_read);
    heads = head_places(s);
  });
  if (!out) return out;
  // Read with no lock held; the segments stay open through the copies of their places.
  if (request_read) read_back(*request_read, out->request.body);
  if (response_read) read_back(*response_read, out->response->body);
  read_heads(heads);
  fill_heads(*out, std::move(heads));
  return out;
}

std::optional<std::pair<models::RequestDetails, TrafficStore::RowSizes>> TrafficStore::head_copy(
    std::string_view id) const {
  std::optional<std::pair<models::RequestDetails, RowSizes>> out;
  HeadRead heads;
  requests_.read(id, [&](const StoredExchange& s) {
    out.emplace(without_bodies(s.details), sizes_of(s));
    heads = head_places(s);
  });
  if (!out) return out;
  read_heads(heads);
  fill_heads(out->first, std::move(heads));
  return out;
}

void TrafficStore::walk_records(const RecordVisit& visit) const {
  std::vector<std::string> away;
  requests_.for_each([&](const std::string& id, const StoredExchange& s) {
    if (s.away())
      away.push_back(id);
    else
      visit(s.details);
  });
  for (const auto& id : away)
    if (auto copy = full_copy(id)) visit(*copy);
}

bool TrafficStore::read_record(std::string_view id, const RecordVisit& visit) const {
  bool away = false;
  const bool found = requests_.read(id, [&](const StoredExchange& s) {
    away = s.away();
    if (!away) visit(s.details);
  });
  if (!found || !away) return found;
  auto copy = full_copy(id);
  if (!copy) return false;
  visit(*copy);
  return true;
}

void TrafficStore::walk_heads(const RecordVisit& visit) const {
  std::vector<std::string> away;
  requests_.for_each([&](const std::string& id, const StoredExchange& s) {
    if (s.head_away())
      away.push_back(id);
    else
      visit(s.details);
  });
  // One copy at a time, so a walk over heads in the spool holds one of them at most.
  for (const auto& id : away)
    if (auto copy = head_copy(id)) visit(copy->first);
}

bool TrafficStore::read_head_record(std::string_view id, const RecordVisit& visit) const {
  bool away = false;
  const bool found = requests_.read(id, [&](const StoredExchange& s) {
    away = s.head_away();
    if (!away) visit(s.details);
  });
  if (!found || !away) return found;
  auto copy = head_copy(id);
  if (!copy) return false;
  visit(copy->first);
  return true;
}

TrafficStore::RowSizes TrafficStore::sizes_of(const StoredExchange& s) {
  const models::RequestDetails& d = s.details;
  RowSizes sizes;
  if (s.request_body.whole_size != 0)
    sizes.request = s.request_body.whole_size;
  else if (s.request_body.away())
    sizes.request = s.request_body.away_size();
  else if (d.request.body)
    sizes.request = d.request.body->size();
  if (d.response) {
    if (d.response_body_size)
      sizes.response = d.response_body_size;
    else if (s.response_body.away())
      sizes.response = s.response_body.away_size();
    else if (d.response->body)
      sizes.response = d.response->body->size();
  }
  return sizes;
}

namespace {

models::RequestSummary row_with_sizes(const models::RequestDetails& d, const auto& sizes) {
  models::RequestSummary row = models::RequestSummary::live(d);
  row.request_size = sizes.request;
  row.response_size = sizes.response;
  return row;
}

}  // namespace

models::RequestSummary TrafficStore::summary_of(const StoredExchange& s, HeadRead* read) const {
  if (!s.head_away()) return row_with_sizes(s.details, sizes_of(s));
  models::RequestDetails copy = without_bodies(s.details);
  HeadRead now;
  if (read == nullptr || !same_places(*read, s)) {
    // Replaced since it was read: read again, under the lock, which only such a race costs.
    now = head_places(s);
    read_heads(now);
    read = &now;
  }
  fill_heads(copy, std::move(*read));
  return row_with_sizes(copy, sizes_of(s));
}

std::optional<models::RequestSummary> TrafficStore::row_of(std::string_view id) const {
  std::optional<models::RequestSummary> row;
  HeadRead heads;
  bool away = false;
  requests_.read(id, [&](const StoredExchange& s) {
    away = s.head_away();
    if (away)
      heads = head_places(s);
    else
      row = summary_of(s);
  });
  if (!away) return row;
  read_heads(heads);
  requests_.read(id, [&](const StoredExchange& s) { row = summary_of(s, &heads); });
  return row;
}

void TrafficStore::send_row(std::string_view id, EventSink& sink) const {
  HeadRead heads;
  if (!requests_.read(id, [&](const StoredExchange& s) { heads = head_places(s); })) return;
  read_heads(heads);
  requests_.read(id, [&](const StoredExchange& s) {
    events::send(sink, "proxy:request", Json<models::RequestSummary>{summary_of(s, &heads)});
  });
}

// ---------------------------------------------------------------------------------------------------------
// Capture, continued

void TrafficStore::trim_requests_if_needed() {
  const uint64_t last = request_id_counter_.load(std::memory_order_relaxed);
  if (last % kRequestLimitCheckEvery != 0) return;
  const std::size_t count = requests_.size();
  if (count <= kRequestLimit) return;
  const std::size_t target = count - kRequestTrimTarget;
  // Ids grow with time, so walking up from the floor finds the oldest first without sorting. The
  // recorder is told which go before any does.
  std::vector<std::string> leaving;
  leaving.reserve(target);
  uint64_t next = eviction_floor_.load(std::memory_order_relaxed);
  while (next <= last && leaving.size() < target) {
    std::string id = id_text(next);
    if (requests_.contains(id)) leaving.push_back(std::move(id));
    ++next;
  }
  detach_pending(leaving);
  std::size_t removed = 0;
  for (const auto& id : leaving) {
    if (auto record = requests_.remove(id)) {
      forget(*record);
      ++removed;
    }
  }
  for (uint64_t id = eviction_floor_.load(std::memory_order_relaxed); id < next; ++id)
    websocket_frames_.remove(id_text(id));
  eviction_floor_.store(next, std::memory_order_relaxed);
  spdlog::warn("Request limit exceeded. Removed {} old requests. Current count: {}", removed,
               requests_.size());
  // Segments emptied by the trim are deleted off this thread.
  if (spool_.has_dead_segments()) schedule_spill();
}

void TrafficStore::trim_sources() {
  const std::size_t count = sources_.size();
  if (count <= kSourceLimit) return;
  std::vector<std::pair<std::string, uint64_t>> tallies;
  tallies.reserve(count);
  sources_.for_each(
      [&](const std::string& host, const models::Source& s) { tallies.emplace_back(host, s.request_count); });
  std::stable_sort(tallies.begin(), tallies.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::size_t drop = std::min(tallies.size(), count - kSourceTrimTarget);
  for (std::size_t i = 0; i < drop; ++i) sources_.remove(tallies[i].first);
  spdlog::warn("Source limit exceeded. Removed {} low-traffic sources. Current count: {}", drop,
               sources_.size());
}

void TrafficStore::count_source(const CaptureTarget& target, std::string_view url, SourceCount how) {
  if (how == SourceCount::None) return;
  if (how == SourceCount::Count && sources_.modify(target.host, [](models::Source& s) { ++s.request_count; }))
    return;
  // A repeated recording only makes a missing source, and never counts on an existing one.
  if (how == SourceCount::CreateOnly && sources_.contains(target.host)) return;
  trim_sources();
  const bool secure = url.size() >= 5 && url.starts_with("https");
  models::Source source{target.host, 1, secure};
  // Another recording may have made the source meanwhile; then a new request counts on it.
  if (!sources_.insert(target.host, source) && how == SourceCount::Count)
    sources_.modify(target.host, [](models::Source& s) { ++s.request_count; });
}

void TrafficStore::emit_request_record(const models::HttpRequest& request,
                                       std::vector<models::ToolName> request_tools,
                                       std::vector<models::ToolName> response_tools, bool failure) {
  trim_requests_if_needed();
  CaptureTarget target = CaptureTarget::parse(request.url);

  const uint16_t cert_port = cert_server_port_.load(std::memory_order_relaxed);
  const bool internal = target.port && *target.port != 0 && cert_port != 0 && *target.port == cert_port &&
                        options_.is_this_machine(target.host);

  // With the budget spent, the body and a large head go to the spool before the record takes them, and
  // are never copied.
  Placement placed = place(request.body);
  std::optional<SpooledBody>& spooled = placed.spooled;
  HeadPlacement head = place_head(head_memory(request.url, request.headers),
                                  [&] { return encode_head(&request.url, request.headers); });
  auto kept_request = [&] {
    if (!spooled && !placed.cut_to && !head.spooled) return request;
    std::optional<models::Bytes> body;
    if (placed.cut_to)
      body.emplace(request.body->begin(),
                   request.body->begin() + static_cast<std::ptrdiff_t>(*placed.cut_to));
    else if (!spooled)
      body = request.body;
    return request_part(request, !head.spooled, std::move(body));
  };
  BodySlot replaced;  // dropped after the lock
  HeadSlot replaced_head;
  auto replace_request = [&](StoredExchange& s) {
    const uint64_t before = memory_of(s.request_body, s.details.request.body);
    s.details.request = kept_request();
    s.details.request_body_truncated = placed.cut_to.has_value();
    replaced = install(s.request_body, before, s.details.request.body, spooled, placed.whole_size);
    replaced_head = install_head(s.request_head, head, target.host);
  };
  // A repeated recording whose URL names another host (an edited request) gives that host its
  // source when it has none. One that keeps the host leaves the source to the first recording,
  // which may not have counted yet when both run at once.
  bool host_changed = false;
  const bool updated = requests_.modify(request.id, [&](StoredExchange& s) {
    models::RequestDetails& stored = s.details;
    host_changed = source_host(s) != target.host;
    std::optional<models::SimulatorDevice> simulator = std::move(stored.request.simulator);
    replace_request(s);
    if (!stored.request.simulator) stored.request.simulator = std::move(simulator);
    merge_tools(stored.meta.request_tools, request_tools);
    merge_tools(stored.meta.response_tools, response_tools);
    if (failure) stored.meta.failure = models::RequestFailure::CertificateRejected;
  });
  bool is_new = false;
  if (!updated) {
    StoredExchange fresh;
    models::RequestDetails& details = fresh.details;
    details.request = kept_request();
    details.request_body_truncated = placed.cut_to.has_value();
    details.meta.request_tools = std::move(request_tools);
    details.meta.response_tools = std::move(response_tools);
    if (failure) details.meta.failure = models::RequestFailure::CertificateRejected;
    if (options_.active_session_id) details.session_id = options_.active_session_id();
    details.capture_sequence = capture_sequence_.fetch_add(1, std::memory_order_seq_cst) + 1;
    details.internal = internal;
    fresh.request_body.stamp = body_stamp_.fetch_add(1, std::memory_order_relaxed) + 1;
    fresh.request_body.spooled = spooled;
    fresh.request_body.whole_size = placed.whole_size;
    // Counted before it can be seen, so a spooling of it never takes off what was not yet added.
    install_head(fresh.request_head, head, target.host);
    const uint64_t size = details.request.body ? details.request.body->size() : 0;
    body_memory_bytes_.fetch_add(size, std::memory_order_relaxed);
    is_new = requests_.insert(request.id, std::move(fresh));
    if (!is_new) {
      body_memory_bytes_.fetch_sub(size + head.memory, std::memory_order_relaxed);
      // A concurrent recording of the same id won the insert; merge into its record instead.
      requests_.modify(request.id, [&](StoredExchange& s) {
        replace_request(s);
        if (failure) s.details.meta.failure = models::RequestFailure::CertificateRejected;
      });
    }
  }
  note_changed(request.id);
  count_source(target, request.url,
               is_new         ? SourceCount::Count
               : host_changed ? SourceCount::CreateOnly
                              : SourceCount::None);
  replaced = {};
  replaced_head = {};
  placed = {};
  const bool head_counted = head.memory != 0 || head.spooled;
  head = {};
  if ((request.body && !request.body->empty()) || head_counted) body_recorded();

  if (!events_.is_connected()) return;
  std::optional<models::RequestSummary> row = row_of(request.id);
  if (!row) return;
  spdlog::debug("Emitting request event: {} {} (id: {})", base::LogText{request.method},
                base::LogUrl{request.url}, request.id);
  events_.emit("proxy:request", Json<const models::RequestSummary&>{*row});
  sources_emitter_.mark_dirty();
}

void TrafficStore::add_request_tools(std::string_view id, const std::vector<models::ToolName>& request_tools,
                                     const std::vector<models::ToolName>& response_tools) {
  EventSink* later = nullptr;
  const bool found = requests_.modify(id, [&](StoredExchange& s) {
    models::RequestDetails& stored = s.details;
    merge_tools(stored.meta.request_tools, request_tools);
    merge_tools(stored.meta.response_tools, response_tools);
    note_changed(id);
    if (EventSink* sink = events_.sink()) {
      spdlog::debug("Emitting request tools update: {} tools (id: {})",
                    request_tools.size() + response_tools.size(), id);
      // Delivered under the entry lock so the row always matches the stored record; a head in the
      // spool is read with no lock held, and its row delivered under the read lock.
      if (s.head_away())
        later = sink;
      else
        events::send(*sink, "proxy:request", Json<models::RequestSummary>{summary_of(s)});
    }
  });
  if (later != nullptr) send_row(id, *later);
  if (!found) spdlog::warn("Cannot add tools to request {}: request not found", id);
}

void TrafficStore::emit_response(models::HttpResponse response) {
  emit_response_with_metadata(std::move(response), std::nullopt, std::nullopt);
}

void TrafficStore::emit_response_with_answering_rule(models::HttpResponse response,
                                                     models::AnsweringRule rule) {
  emit_response_with_metadata(std::move(response), std::nullopt, std::move(rule));
}

void TrafficStore::emit_response_with_metadata(models::HttpResponse response,
                                               std::optional<uint64_t> body_size,
                                               std::optional<models::AnsweringRule> answering_rule) {
  record_response(std::move(response), body_size, std::move(answering_rule), std::nullopt);
}

std::optional<SpooledBody> TrafficStore::reserve_spooled_capture(uint64_t length) {
  if (length == 0 || !spooling_allowed()) return std::nullopt;
  auto place = spool_.reserve(length, BodySpool::Stream::Arriving);
  if (!place) {
    note_spool_failure(place.error());
    return std::nullopt;
  }
  return std::move(*place);
}

bool TrafficStore::write_spooled_capture(const SpooledBody& place, uint64_t at, BodySpool::Pieces pieces) {
  auto written = spool_.write_at(place, at, pieces);
  if (!written) note_spool_failure(written.error());
  return written.has_value();
}

void TrafficStore::emit_spooled_response(models::HttpResponse response, SpooledBody place,
                                         std::optional<uint64_t> body_size,
                                         std::optional<models::AnsweringRule> answering_rule) {
  response.body.reset();
  std::optional<SpooledBody> spooled;
  if (place.length > 0) spooled = std::move(place);
  record_response(std::move(response), body_size, std::move(answering_rule), std::move(spooled));
}

void TrafficStore::record_response(models::HttpResponse response, std::optional<uint64_t> body_size,
                                   std::optional<models::AnsweringRule> answering_rule,
                                   std::optional<SpooledBody> spooled) {
  if (!body_size && response.body) body_size = response.body->size();
  models::ResponseEvent event;
  // The event's copy of the head is taken first: the record itself moves into the store.
  const bool announce = events_.is_connected();
  if (announce) {
    event.response.request_id = response.request_id;
    event.response.status = response.status;
    event.response.headers = response.headers;
    event.response.timestamp = response.timestamp;
    event.response.response_tools = response.response_tools;
  }
  const std::string id = response.request_id;
  const bool has_body = (response.body && !response.body->empty()) || spooled;
  Placement placed;
  if (spooled) {
    // Already in the spool: a streamed capture put it there piece by piece.
    placed.spooled = std::move(spooled);
  } else {
    placed = place(response.body);
    if (placed.spooled) {
      response.body.reset();
      note_freed(placed.spooled->length);
    } else if (placed.cut_to) {
      response.body->resize(*placed.cut_to);
      response.body->shrink_to_fit();
      note_freed(placed.whole_size - *placed.cut_to);
    }
  }
  HeadPlacement head = place_head(header_list_memory(response.headers),
                                  [&] { return encode_head(nullptr, response.headers); });
  models::HeaderList spooled_headers;  // dropped after the lock
  if (head.spooled) spooled_headers = std::exchange(response.headers, {});
  BodySlot replaced;  // dropped after the lock
  HeadSlot replaced_head;
  const bool found = requests_.modify(id, [&](StoredExchange& s) {
    models::RequestDetails& stored = s.details;
    const uint64_t before = memory_of(s.response_body, response_body(stored));
    merge_tools(stored.meta.response_tools, response.response_tools);
    stored.response = std::move(response);
    replaced_head = install_head(s.response_head, head, {});
    stored.response_body_truncated = placed.cut_to.has_value();
    replaced =
        install(s.response_body, before, stored.response->body, std::move(placed.spooled), placed.whole_size);
    stored.response_body_size = body_size;
    stored.meta.answering_rule = answering_rule;
    event.remote_address = stored.meta.remote_address;
    event.http_version = stored.meta.http_version;
    note_changed(id);
  });
  replaced = {};
  replaced_head = {};
  placed = {};
  const bool head_counted = head.memory != 0 || head.spooled;
  head = {};
  if (found && (has_body || head_counted)) body_recorded();
  if (!announce) return;
  event.body_size = body_size;
  event.answering_rule = std::move(answering_rule);
  events_.emit("proxy:response", Json<const models::ResponseEvent&>{event});
}

void TrafficStore::mark_response_body_cut(std::string_view id) {
  requests_.modify(id, [](StoredExchange& s) { s.details.response_body_truncated = true; });
}

void TrafficStore::mark_request_answered_by_origin(std::string_view id) {
  requests_.modify(id, [](StoredExchange& s) { s.details.answered_by_origin = true; });
}

void TrafficStore::set_timing(std::string_view id, models::TimingInfo timing) {
  requests_.modify(id, [&](StoredExchange& s) {
    s.details.meta.timing = std::move(timing);
    note_changed(id);
  });
}

void TrafficStore::merge_timing(std::string_view id, const models::TimingInfo& timing) {
  requests_.modify(id, [&](StoredExchange& s) {
    models::RequestDetails& stored = s.details;
    if (!stored.meta.timing)
      stored.meta.timing = timing;
    else
      merge_timing_into(*stored.meta.timing, timing);
    note_changed(id);
  });
}

void TrafficStore::set_http_version(std::string_view id, std::string version) {
  if (!requests_.modify(id, [&](StoredExchange& s) {
        s.details.meta.http_version = std::move(version);
        note_changed(id);
      }))
    spdlog::warn("Cannot set HTTP version for request {}: request not found", id);
}

void TrafficStore::set_remote_address(std::string_view id, std::string address) {
  if (!requests_.modify(id, [&](StoredExchange& s) {
        s.details.meta.remote_address = std::move(address);
        note_changed(id);
      }))
    spdlog::warn("Cannot set remote address for request {}: request not found", id);
}

void TrafficStore::update_request_body_streamed(std::string_view id, models::Bytes body) {
  const bool has_body = !body.empty();
  std::optional<models::Bytes> incoming(std::move(body));
  Placement placed = place(incoming);
  if (placed.spooled) {
    incoming.reset();
    note_freed(placed.spooled->length);
  } else if (placed.cut_to) {
    incoming->resize(*placed.cut_to);
    incoming->shrink_to_fit();
    note_freed(placed.whole_size - *placed.cut_to);
  }
  BodySlot replaced;  // dropped after the lock
  EventSink* later = nullptr;
  const bool found = requests_.modify(id, [&](StoredExchange& s) {
    const uint64_t before = memory_of(s.request_body, s.details.request.body);
    s.details.request.body = std::move(incoming);
    s.details.request_body_truncated = placed.cut_to.has_value();
    replaced =
        install(s.request_body, before, s.details.request.body, std::move(placed.spooled), placed.whole_size);
    note_changed(id);
    if (EventSink* sink = events_.sink()) {
      if (s.head_away())
        later = sink;
      else
        events::send(*sink, "proxy:request", Json<models::RequestSummary>{summary_of(s)});
    }
  });
  if (later != nullptr) send_row(id, *later);
  if (!found) {
    spdlog::debug("Cannot update streamed body for request {}: request no longer tracked", id);
    return;
  }
  if (has_body) body_recorded();
}

// ---------------------------------------------------------------------------------------------------------
// Queries

std::vector<models::RequestSummary> TrafficStore::get_all_summaries() const {
  std::vector<models::RequestSummary> rows;
  rows.reserve(requests_.size());
  std::vector<std::string> away;
  requests_.for_each([&](const std::string& id, const StoredExchange& s) {
    if (s.head_away())
      away.push_back(id);
    else
      rows.push_back(summary_of(s));
  });
  for (const auto& id : away)
    if (auto row = row_of(id)) rows.push_back(std::move(*row));
  return rows;
}

std::vector<models::RequestSummary> TrafficStore::get_filtered_summaries(
    const filter::types::QueryRuleGroup* group, const filter::evaluator::ShownTexts* shown) const {
  if (group == nullptr || !filter::types::query_has_active_rules(*group)) return get_all_summaries();
  filter::evaluator::FilterEvaluator evaluator(*options_.clock, shown);
  std::vector<models::RequestSummary> rows;
  if (query_reads_bodies(*group)) {
    for_each_request([&](const models::RequestDetails& d) {
      if (evaluator.evaluate_group(d, *group)) rows.push_back(models::RequestSummary::live(d));
    });
    return rows;
  }
  std::vector<std::string> away;
  requests_.for_each([&](const std::string& id, const StoredExchange& s) {
    if (s.head_away())
      away.push_back(id);
    else if (evaluator.evaluate_group(s.details, *group))
      rows.push_back(summary_of(s));
  });
  // A head in the spool is read back, one at a time, so the group tests the whole head.
  for (const auto& id : away) {
    auto copy = head_copy(id);
    if (copy && evaluator.evaluate_group(copy->first, *group))
      rows.push_back(row_with_sizes(copy->first, copy->second));
  }
  return rows;
}

std::vector<TrafficStore::RowKey> TrafficStore::get_filtered_row_keys(
    const filter::types::QueryRuleGroup* group, const filter::evaluator::ShownTexts* shown) const {
  std::vector<RowKey> keys;
  auto key_of = [](const models::RequestDetails& d) { return RowKey{d.request.id, d.request.timestamp}; };
  if (group == nullptr || !filter::types::query_has_active_rules(*group)) {
    // The id and the time stay in the record whatever lies in the spool: nothing is read back.
    keys.reserve(requests_.size());
    requests_.for_each(
        [&](const std::string&, const StoredExchange& s) { keys.push_back(key_of(s.details)); });
    return keys;
  }
  filter::evaluator::FilterEvaluator evaluator(*options_.clock, shown);
  auto take = [&](const models::RequestDetails& d) {
    if (evaluator.evaluate_group(d, *group)) keys.push_back(key_of(d));
  };
  if (query_reads_bodies(*group))
    for_each_request(take);
  else
    for_each_request_head(take);
  return keys;
}

filter::types::FilterResult TrafficStore::filter_request_ids(
    const filter::types::QueryRuleGroup& group) const {
  filter::evaluator::FilterEvaluator evaluator(*options_.clock);
  if (!query_reads_bodies(group)) {
    // Copies without their bodies: the query reads none.
    std::vector<models::RequestDetails> records;
    records.reserve(requests_.size());
    std::vector<std::string> away;
    // A large head is copied on its own later, in the spool or not, so the copies held at once stay
    // small even when the spool holds nothing and every head stays in memory.
    requests_.for_each([&](const std::string& id, const StoredExchange& s) {
      if (s.large_head())
        away.push_back(id);
      else
        records.push_back(without_bodies(s.details));
    });
    std::vector<const models::RequestDetails*> refs;
    refs.reserve(records.size());
    for (const auto& d : records) refs.push_back(&d);
    filter::types::FilterResult result = evaluator.filter_requests(refs, group);
    if (away.empty()) return result;
    // Large heads are copied (read back from the spool) one at a time, so the copies hold one of
    // them at most.
    const auto started = options_.clock->monotonic_now();
    for (const auto& id : away) {
      auto copy = head_copy(id);
      if (!copy) continue;
      ++result.total_count;
      const models::RequestDetails* one = &copy->first;
      if (!evaluator.filter_requests({&one, 1}, group).matching_ids.empty())
        result.matching_ids.push_back(id);
    }
    const auto elapsed = options_.clock->monotonic_now() - started;
    result.filter_time_ms += static_cast<uint64_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    return result;
  }
  // One whole copy at a time, so a walk over the spool holds one record's bodies at most.
  std::vector<std::string> ids;
  ids.reserve(requests_.size());
  requests_.for_each([&](const std::string& id, const StoredExchange&) { ids.push_back(id); });
  const auto started = options_.clock->monotonic_now();
  filter::types::FilterResult result;
  for (const auto& id : ids) {
    auto copy = full_copy(id);
    if (!copy) continue;
    ++result.total_count;
    const models::RequestDetails* one = &*copy;
    if (!evaluator.filter_requests({&one, 1}, group).matching_ids.empty()) result.matching_ids.push_back(id);
  }
  const auto elapsed = options_.clock->monotonic_now() - started;
  result.filter_time_ms = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return result;
}

std::vector<uint64_t> TrafficStore::count_filter_matches(
    const std::vector<filter::types::QueryRuleGroup>& groups) const {
  std::vector<uint64_t> counts(groups.size(), 0);
  if (groups.empty()) return counts;
  std::vector<bool> filters;
  filters.reserve(groups.size());
  bool bodies = false;
  for (const auto& g : groups) {
    filters.push_back(filter::types::query_has_active_rules(g));
    bodies = bodies || (filters.back() && query_reads_bodies(g));
  }
  filter::evaluator::FilterEvaluator evaluator(*options_.clock);
  auto count = [&](const models::RequestDetails& d) {
    for (std::size_t i = 0; i < groups.size(); ++i)
      if (!filters[i] || evaluator.evaluate_group(d, groups[i])) ++counts[i];
  };
  if (bodies)
    for_each_request(count);
  else
    for_each_request_head(count);
  return counts;
}

std::vector<std::string> TrafficStore::search_body_content(std::string_view query, bool search_requests,
                                                           bool search_responses) const {
  const std::string lowered = base::to_lowercase(query);
  std::vector<std::string> ids;
  requests_.for_each([&](const std::string& id, const StoredExchange&) { ids.push_back(id); });
  std::vector<std::string> hits;
  // Each record is copied, then searched with no shard lock held; one at a time, so a search over
  // the spool holds one record's bodies at most.
  for (const auto& id : ids) {
    auto d = full_copy(id);
    if (!d) continue;
    const bool hit = (search_requests && message_matches(d->request.headers, d->request.body, lowered)) ||
                     (search_responses && d->response &&
                      message_matches(d->response->headers, d->response->body, lowered));
    if (hit) hits.push_back(d->request.id);
  }
  return hits;
}

std::optional<models::RequestDetails> TrafficStore::get_request_details(std::string_view id) const {
  return full_copy(id);
}

std::optional<models::RequestDetailsPreview> TrafficStore::get_request_details_preview(
    std::string_view id, uint64_t body_limit) const {
  std::optional<models::RequestDetailsPreview> preview;
  std::optional<SpooledBody> request_read, response_read;
  HeadRead heads;
  requests_.read(id, [&](const StoredExchange& s) {
    preview = models::RequestDetailsPreview::from_details(s.details, body_limit);
    heads = head_places(s);
    // A body away from the record counts with its own length, and is kept when it fits the limit.
    auto fill = [&](const BodySlot& slot, std::optional<models::Bytes>& into,
                    std::optional<SpooledBody>& later) {
      if (!slot.away() || slot.away_size() > body_limit) return;
      if (slot.moving)
        into = *slot.moving;
      else
        later = slot.spooled;
    };
    if (s.request_body.away()) preview->request_body_size = s.request_body.away_size();
    if (s.request_body.whole_size != 0) preview->request_body_size = s.request_body.whole_size;
    fill(s.request_body, preview->request.body, request_read);
    if (preview->response) {
      if (s.response_body.away() && !preview->response_body_size)
        preview->response_body_size = s.response_body.away_size();
      fill(s.response_body, preview->response->body, response_read);
    }
  });
  if (!preview) return preview;
  if (request_read) read_back(*request_read, preview->request.body);
  if (response_read) read_back(*response_read, preview->response->body);
  read_heads(heads);
  if (heads.url) preview->request.url = std::move(*heads.url);
  if (heads.request_headers) preview->request.headers = std::move(*heads.request_headers);
  if (heads.response_headers && preview->response)
    preview->response->headers = std::move(*heads.response_headers);
  return preview;
}

std::vector<models::Source> TrafficStore::get_sources() const {
  std::vector<models::Source> out;
  sources_.for_each([&](const std::string&, const models::Source& s) { out.push_back(s); });
  return out;
}

void TrafficStore::reset_ids() {
  request_id_counter_.store(0, std::memory_order_relaxed);
  eviction_floor_.store(1, std::memory_order_relaxed);
}

std::size_t TrafficStore::clear_requests(const ClearHook& with_markers_locked) {
  detach_pending(std::nullopt);
  const std::size_t count = requests_.size();
  requests_.erase_if([&](const std::string&, const StoredExchange& s) {
    forget(s);
    return true;
  });
  spool_.reap();
  sources_.clear();
  websocket_frames_.clear();
  if (with_markers_locked)
    with_markers_locked([this] { reset_ids(); });
  else
    reset_ids();
  events_.emit("proxy:cleared", nullptr);
  sources_emitter_.mark_dirty();
  return count;
}

void TrafficStore::remove_requests(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  detach_pending(ids);
  std::vector<std::string> removed;
  std::unordered_map<std::string, uint64_t> tally;
  for (const auto& id : ids) {
    if (auto record = requests_.remove(id)) {
      forget(*record);
      ++tally[source_host(*record)];
      removed.push_back(id);
    }
    websocket_frames_.remove(id);
  }
  spool_.reap();
  if (removed.empty()) return;
  for (const auto& [host, n] : tally) {
    sources_.modify(host, [n](models::Source& s) { s.request_count -= std::min(s.request_count, n); });
    sources_.remove_if(host, [](const models::Source& s) { return s.request_count == 0; });
  }
  events_.emit("proxy:requests-removed", removed);
  sources_emitter_.mark_dirty();
}

// ---------------------------------------------------------------------------------------------------------
// WebSocket frames and tunnels

void TrafficStore::record_websocket_frame(std::string_view id, models::WebSocketFrame frame) {
  if (!requests_.contains(id)) return;
  auto append = [&](std::deque<models::WebSocketFrame>& queue) {
    if (queue.size() >= base::kTunnelLimits.max_websocket_frame_count) queue.pop_front();
    queue.push_back(frame);
  };
  if (!websocket_frames_.modify(id, append)) {
    websocket_frames_.insert(std::string(id), {});
    websocket_frames_.modify(id, append);
  }
  // The request may have gone between the first look and the append; then no frames outlive it.
  if (!requests_.contains(id)) {
    websocket_frames_.remove(id);
    return;
  }
  events_.emit_with("proxy:websocket-frame", [&] {
    return Json<models::WebSocketFrameEvent>{models::WebSocketFrameEvent{std::string(id), std::move(frame)}};
  });
}

std::vector<models::WebSocketFrame> TrafficStore::get_websocket_frames(std::string_view id) const {
  std::vector<models::WebSocketFrame> out;
  websocket_frames_.read(
      id, [&](const std::deque<models::WebSocketFrame>& q) { out.assign(q.begin(), q.end()); });
  return out;
}

void TrafficStore::record_tunnel_closed(std::string_view id, models::TunnelStats stats) {
  requests_.modify(id, [&](StoredExchange& s) {
    s.details.meta.tunnel_stats = stats;
    note_changed(id);
  });
  events_.emit_with("proxy:tunnel-closed", [&] {
    return Json<models::TunnelClosedPayload>{models::TunnelClosedPayload{std::string(id), stats}};
  });
}

}  // namespace corvane::state
