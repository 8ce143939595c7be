#include "state/requests.h"

#include "filter/evaluator.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "base/unicode.h"
#include "base/url.h"
#include "models/events.h"
#include "models/exchange.h"
#include "models/json_form.h"
#include "state/json_payload.h"
#include "state/passthrough.h"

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

}  // namespace

CaptureTarget CaptureTarget::parse(std::string_view url) {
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

TrafficStore::TrafficStore(Events& events, Options options)
    : events_(events),
      options_(std::move(options)),
      sources_emitter_(*options_.clock, events, [this] { return get_sources(); }) {
  if (!options_.is_this_machine)
    options_.is_this_machine = [](std::string_view host) { return host_is_this_machine(host); };
}

std::string TrafficStore::next_request_id() {
  return id_text(request_id_counter_.fetch_add(1, std::memory_order_relaxed) + 1);
}

void TrafficStore::note_changed(std::string_view id) {
  if (options_.sessions != nullptr) options_.sessions->note_request_changed(id);
}

void TrafficStore::detach_pending() {
  if (options_.sessions != nullptr) options_.sessions->detach_pending_session_changes();
}

void TrafficStore::emit_request(const models::HttpRequest& request) {
  emit_request_record(request, {}, {}, false);
}

void TrafficStore::emit_request_with_tools(const models::HttpRequest& request,
                                           std::vector<models::ToolName> request_tools,
                                           std::vector<models::ToolName> response_tools) {
  emit_request_record(request, std::move(request_tools), std::move(response_tools), false);
}

void TrafficStore::trim_requests_if_needed() {
  const uint64_t last = request_id_counter_.load(std::memory_order_relaxed);
  if (last % kRequestLimitCheckEvery != 0) return;
  const std::size_t count = requests_.size();
  if (count <= kRequestLimit) return;
  detach_pending();
  const std::size_t target = count - kRequestTrimTarget;
  std::size_t removed = 0;
  uint64_t next = eviction_floor_.load(std::memory_order_relaxed);
  // Ids grow with time, so walking up from the floor removes the oldest first without sorting.
  while (next <= last && removed < target) {
    const std::string id = id_text(next);
    if (requests_.remove(id)) ++removed;
    websocket_frames_.remove(id);
    ++next;
  }
  eviction_floor_.store(next, std::memory_order_relaxed);
  spdlog::warn("Request limit exceeded. Removed {} old requests. Current count: {}", removed,
               requests_.size());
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

void TrafficStore::count_source(const CaptureTarget& target, std::string_view url, bool new_request) {
  // A repeated recording of a known id neither counts nor creates a source: creating one here
  // would race the first recording of that id, which then counts the same request again.
  if (!new_request) return;
  if (sources_.modify(target.host, [](models::Source& s) { ++s.request_count; })) return;
  trim_sources();
  const bool secure = url.size() >= 5 && url.starts_with("https");
  models::Source source{target.host, 1, secure};
  // Another recording may have made the source meanwhile; then this one counts on it.
  if (!sources_.insert(target.host, source))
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

  const bool updated = requests_.modify(request.id, [&](models::RequestDetails& stored) {
    std::optional<models::SimulatorDevice> simulator = std::move(stored.request.simulator);
    stored.request = request;
    if (!stored.request.simulator) stored.request.simulator = std::move(simulator);
    merge_tools(stored.meta.request_tools, request_tools);
    merge_tools(stored.meta.response_tools, response_tools);
    if (failure) stored.meta.failure = models::RequestFailure::CertificateRejected;
  });
  bool is_new = false;
  if (!updated) {
    models::RequestDetails details;
    details.request = request;
    details.meta.request_tools = std::move(request_tools);
    details.meta.response_tools = std::move(response_tools);
    if (failure) details.meta.failure = models::RequestFailure::CertificateRejected;
    if (options_.active_session_id) details.session_id = options_.active_session_id();
    details.capture_sequence = capture_sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
    details.internal = internal;
    is_new = requests_.insert(request.id, std::move(details));
    if (!is_new) {
      // A concurrent recording of the same id won the insert; merge into its record instead.
      requests_.modify(request.id, [&](models::RequestDetails& stored) {
        stored.request = request;
        if (failure) stored.meta.failure = models::RequestFailure::CertificateRejected;
      });
    }
  }
  note_changed(request.id);
  count_source(target, request.url, is_new);

  if (!events_.is_connected()) return;
  std::optional<models::RequestSummary> row;
  requests_.read(request.id, [&](const models::RequestDetails& d) { row = models::RequestSummary::live(d); });
  if (!row) return;
  spdlog::debug("Emitting request event: {} {} (id: {})", request.method, request.url, request.id);
  events_.emit("proxy:request", Json<const models::RequestSummary&>{*row});
  sources_emitter_.mark_dirty();
}

void TrafficStore::add_request_tools(std::string_view id, const std::vector<models::ToolName>& request_tools,
                                     const std::vector<models::ToolName>& response_tools) {
  const bool found = requests_.modify(id, [&](models::RequestDetails& stored) {
    merge_tools(stored.meta.request_tools, request_tools);
    merge_tools(stored.meta.response_tools, response_tools);
    note_changed(id);
    if (EventSink* sink = events_.sink()) {
      spdlog::debug("Emitting request tools update: {} tools (id: {})",
                    request_tools.size() + response_tools.size(), id);
      // Delivered under the entry lock so the row always matches the stored record.
      events::send(*sink, "proxy:request",
                   Json<models::RequestSummary>{models::RequestSummary::live(stored)});
    }
  });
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
  requests_.modify(id, [&](models::RequestDetails& stored) {
    merge_tools(stored.meta.response_tools, response.response_tools);
    stored.response = std::move(response);
    stored.response_body_size = body_size;
    stored.meta.answering_rule = answering_rule;
    event.remote_address = stored.meta.remote_address;
    event.http_version = stored.meta.http_version;
    note_changed(id);
  });
  if (!announce) return;
  event.body_size = body_size;
  event.answering_rule = std::move(answering_rule);
  events_.emit("proxy:response", Json<const models::ResponseEvent&>{event});
}

void TrafficStore::mark_request_answered_by_origin(std::string_view id) {
  requests_.modify(id, [](models::RequestDetails& stored) { stored.answered_by_origin = true; });
}

void TrafficStore::set_timing(std::string_view id, models::TimingInfo timing) {
  requests_.modify(id, [&](models::RequestDetails& stored) {
    stored.meta.timing = std::move(timing);
    note_changed(id);
  });
}

void TrafficStore::merge_timing(std::string_view id, const models::TimingInfo& timing) {
  requests_.modify(id, [&](models::RequestDetails& stored) {
    if (!stored.meta.timing)
      stored.meta.timing = timing;
    else
      merge_timing_into(*stored.meta.timing, timing);
    note_changed(id);
  });
}

void TrafficStore::set_http_version(std::string_view id, std::string version) {
  if (!requests_.modify(id, [&](models::RequestDetails& stored) {
        stored.meta.http_version = std::move(version);
        note_changed(id);
      }))
    spdlog::warn("Cannot set HTTP version for request {}: request not found", id);
}

void TrafficStore::set_remote_address(std::string_view id, std::string address) {
  if (!requests_.modify(id, [&](models::RequestDetails& stored) {
        stored.meta.remote_address = std::move(address);
        note_changed(id);
      }))
    spdlog::warn("Cannot set remote address for request {}: request not found", id);
}

void TrafficStore::update_request_body_streamed(std::string_view id, models::Bytes body) {
  const bool found = requests_.modify(id, [&](models::RequestDetails& stored) {
    stored.request.body = std::move(body);
    note_changed(id);
    if (EventSink* sink = events_.sink())
      events::send(*sink, "proxy:request",
                   Json<models::RequestSummary>{models::RequestSummary::live(stored)});
  });
  if (!found) spdlog::debug("Cannot update streamed body for request {}: request no longer tracked", id);
}

// ---------------------------------------------------------------------------------------------------------
// Queries

std::vector<models::RequestSummary> TrafficStore::get_all_summaries() const {
  std::vector<models::RequestSummary> rows;
  rows.reserve(requests_.size());
  for_each_request([&](const models::RequestDetails& d) { rows.push_back(models::RequestSummary::live(d)); });
  return rows;
}

std::vector<models::RequestSummary> TrafficStore::get_filtered_summaries(
    const filter::types::QueryRuleGroup* group) const {
  if (group == nullptr || !filter::types::query_has_active_rules(*group)) return get_all_summaries();
  filter::evaluator::FilterEvaluator evaluator(*options_.clock);
  std::vector<models::RequestSummary> rows;
  for_each_request([&](const models::RequestDetails& d) {
    if (evaluator.evaluate_group(d, *group)) rows.push_back(models::RequestSummary::live(d));
  });
  return rows;
}

filter::types::FilterResult TrafficStore::filter_request_ids(
    const filter::types::QueryRuleGroup& group) const {
  std::vector<models::RequestDetails> records;
  records.reserve(requests_.size());
  for_each_request([&](const models::RequestDetails& d) { records.push_back(d); });
  std::vector<const models::RequestDetails*> refs;
  refs.reserve(records.size());
  for (const auto& d : records) refs.push_back(&d);
  filter::evaluator::FilterEvaluator evaluator(*options_.clock);
  return evaluator.filter_requests(refs, group);
}

std::vector<uint64_t> TrafficStore::count_filter_matches(
    const std::vector<filter::types::QueryRuleGroup>& groups) const {
  std::vector<uint64_t> counts(groups.size(), 0);
  if (groups.empty()) return counts;
  std::vector<bool> filters;
  filters.reserve(groups.size());
  for (const auto& g : groups) filters.push_back(filter::types::query_has_active_rules(g));
  filter::evaluator::FilterEvaluator evaluator(*options_.clock);
  for_each_request([&](const models::RequestDetails& d) {
    for (std::size_t i = 0; i < groups.size(); ++i)
      if (!filters[i] || evaluator.evaluate_group(d, groups[i])) ++counts[i];
  });
  return counts;
}

std::vector<std::string> TrafficStore::search_body_content(std::string_view query, bool search_requests,
                                                           bool search_responses) const {
  const std::string lowered = base::to_lowercase(query);
  // Copied first, so the search runs with no shard lock held.
  std::vector<models::RequestDetails> records;
  for_each_request([&](const models::RequestDetails& d) { records.push_back(d); });
  std::vector<std::string> ids;
  for (const auto& d : records) {
    const bool hit =
        (search_requests && message_matches(d.request.headers, d.request.body, lowered)) ||
        (search_responses && d.response && message_matches(d.response->headers, d.response->body, lowered));
    if (hit) ids.push_back(d.request.id);
  }
  return ids;
}

std::optional<models::RequestDetails> TrafficStore::get_request_details(std::string_view id) const {
  return requests_.get(id);
}

std::optional<models::RequestDetailsPreview> TrafficStore::get_request_details_preview(
    std::string_view id, uint64_t body_limit) const {
  std::optional<models::RequestDetailsPreview> preview;
  requests_.read(id, [&](const models::RequestDetails& d) {
    preview = models::RequestDetailsPreview::from_details(d, body_limit);
  });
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
  detach_pending();
  const std::size_t count = requests_.size();
  requests_.clear();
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
  detach_pending();
  std::vector<std::string> removed;
  std::unordered_map<std::string, uint64_t> tally;
  for (const auto& id : ids) {
    if (auto record = requests_.remove(id)) {
      ++tally[CaptureTarget::parse(record->request.url).host];
      removed.push_back(id);
    }
    websocket_frames_.remove(id);
  }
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
    if (queue.size() >= kWebSocketFramesPerRequest) queue.pop_front();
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
  requests_.modify(id, [&](models::RequestDetails& stored) {
    stored.meta.tunnel_stats = stats;
    note_changed(id);
  });
  events_.emit_with("proxy:tunnel-closed", [&] {
    return Json<models::TunnelClosedPayload>{models::TunnelClosedPayload{std::string(id), stats}};
  });
}

}  // namespace corvane::state
