// The waiting room of paused exchanges: hits, decisions, cancels and time-outs.

#include "state/traffic/breakpoints.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/uuid.h"
#include "state/events.h"

namespace corvane::state {
namespace {

std::string not_paused(std::string_view hit_id) {
  return fmt::format("Breakpoint hit '{}' is not paused; it was already resolved or it timed out", hit_id);
}

base::MonoTime saturating_deadline(base::MonoTime now) {
  if (now > base::MonoTime::max() - kBreakpointTimeout) return base::MonoTime::max();
  return now + kBreakpointTimeout;
}

}  // namespace

base::Timestamp breakpoint_deadline(base::Timestamp start) {
  // Timestamps stay far below the range of their seconds, so this cannot overflow.
  return *base::Timestamp::from_unix(start.seconds() + kBreakpointTimeout.count(), start.nanoseconds());
}

namespace detail {

std::expected<void, BreakpointAction> BreakpointResponder::send(BreakpointAction action) {
  if (!close(&action)) return std::unexpected(std::move(action));
  return {};
}

bool BreakpointResponder::waiter_gone() const {
  if (channel_ == nullptr) return true;
  std::lock_guard lock(channel_->mu);
  return channel_->receiver_gone;
}

bool BreakpointResponder::close(BreakpointAction* action) {
  if (closed_ || channel_ == nullptr) return false;
  closed_ = true;
  std::function<void()> waker;
  {
    std::lock_guard lock(channel_->mu);
    if (channel_->receiver_gone) return false;
    if (action != nullptr) channel_->action = std::move(*action);
    channel_->sender_gone = true;
    waker = channel_->waker;
  }
  channel_->cv.notify_all();
  if (waker) waker();
  return true;
}

}  // namespace detail

std::optional<std::string> BreakpointEdit::validate_for(BreakpointPhase phase) const {
  if (phase == BreakpointPhase::Response) {
    if (url) return std::string("url can only be set on a request breakpoint");
    if (status_code && (*status_code < 100 || *status_code > 599))
      return fmt::format("statusCode {} is not a valid HTTP status", *status_code);
    return std::nullopt;
  }
  if (status_code) return std::string("statusCode can only be set on a response breakpoint");
  return std::nullopt;
}

std::pair<BreakpointAction, bool> BreakpointEdit::build_action(const BreakpointHit& hit) const {
  BreakpointAction action{hit.id, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  http::HeaderList patched = hit.headers;
  if (http::headers::apply_patch(patched, set_headers, remove_headers)) action.headers = std::move(patched);
  if (url && *url != hit.url) action.url = url;
  if (body) {
    models::Bytes bytes(body->begin(), body->end());
    if (hit.body != bytes) action.body = std::move(bytes);
  }
  if (status_code && status_code != hit.status_code) action.status_code = status_code;
  const bool modified = action.headers || action.url || action.body || action.status_code;
  return {std::move(action), modified};
}

BreakpointWait::BreakpointWait(BreakpointWait&& other) noexcept
    : owner_(other.owner_),
      hit_id_(std::move(other.hit_id_)),
      deadline_(other.deadline_),
      channel_(std::move(other.channel_)),
      finished_(std::exchange(other.finished_, true)) {}

BreakpointWait::~BreakpointWait() {
  if (channel_ == nullptr) return;
  // The waker is the waiting side's (an asynchronous waiter's timer and its executor): it goes with
  // this end, so an entry left pending never keeps it past its event loop. Dropped outside the lock.
  std::function<void()> waker;
  std::lock_guard lock(channel_->mu);
  waker.swap(channel_->waker);
  // The entry stays pending and listed until someone resolves or cancels it; that delivery then
  // finds nobody waiting and reports it.
  if (!finished_) channel_->receiver_gone = true;
}

void BreakpointWait::set_waker(std::function<void()> waker) {
  std::unique_lock lock(channel_->mu);
  channel_->waker = std::move(waker);
  const bool ready = channel_->sender_gone;
  if (ready && channel_->waker) {
    auto call = channel_->waker;
    lock.unlock();
    call();
  }
}

std::optional<BreakpointAction> BreakpointWait::take_locked(std::unique_lock<std::mutex>& lock) {
  finished_ = true;
  channel_->receiver_gone = true;
  std::optional<BreakpointAction> action = std::move(channel_->action);
  lock.unlock();
  if (action) {
    spdlog::info("Breakpoint {} action received: continue={}", hit_id_, action->continue_request);
  } else {
    spdlog::warn("Breakpoint {} was cancelled (channel closed)", hit_id_);
  }
  return action;
}

std::optional<BreakpointAction> BreakpointWait::wait() {
  if (finished_) return std::nullopt;
  auto& ch = *channel_;
  std::unique_lock lock(ch.mu);
  const auto arrived = [&] { return ch.sender_gone; };
  if (base::wait_until(ch.cv, lock, owner_->clock_, deadline_, arrived)) return take_locked(lock);
  lock.unlock();
  // Time is up, but an action claimed the entry first if expiry cannot: the claim decides.
  if (owner_->expire_breakpoint(hit_id_)) {
    lock.lock();
    finished_ = true;
    ch.receiver_gone = true;
    lock.unlock();
    spdlog::warn("Breakpoint {} timed out after {} seconds", hit_id_, kBreakpointTimeout.count());
    return std::nullopt;
  }
  lock.lock();
  ch.cv.wait(lock, arrived);  // the claimer sends right after its removal
  return take_locked(lock);
}

Breakpoints::Breakpoints(const Events& events, const base::Clock& clock, std::function<bool()> mcp_running)
    : events_(events), clock_(clock), mcp_running_(std::move(mcp_running)) {}

std::optional<BreakpointWait> Breakpoints::begin_breakpoint(BreakpointHit hit) {
  std::string hit_id = "bp-" + base::new_uuid_v4();
  hit.id = hit_id;
  hit.timestamp = base::Timestamp::now(clock_);
  auto channel = std::make_shared<detail::BreakpointChannel>();
  const base::MonoTime monotonic_deadline = saturating_deadline(clock_.monotonic_now());
  const base::Timestamp deadline = breakpoint_deadline(hit.timestamp);
  pending_.insert_or_assign(hit_id, std::make_shared<Entry>(Entry{hit, detail::BreakpointResponder(channel),
                                                                  deadline, monotonic_deadline}));
  BreakpointWait wait(*this, hit_id, monotonic_deadline, channel);

  if (events_.is_connected()) {
    spdlog::info("Emitting breakpoint hit: {}", hit_id);
    if (!events_.emit("breakpoint:hit", hit)) {
      spdlog::error("Breakpoint {} could not reach a window; releasing it", hit_id);
      pending_.remove(hit_id);
      wait.finished_ = true;
      return std::nullopt;
    }
  } else if (mcp_running_ && mcp_running_()) {
    spdlog::info("Breakpoint {} paused; waiting for an MCP client to release it", hit_id);
  } else {
    spdlog::error("Cannot show breakpoint hit {}: no window and no MCP client", hit_id);
    pending_.remove(hit_id);
    wait.finished_ = true;
    return std::nullopt;
  }
  return wait;
}

std::optional<BreakpointAction> Breakpoints::wait_for_breakpoint(BreakpointHit paused) {
  auto wait = begin_breakpoint(std::move(paused));
  if (!wait) return std::nullopt;
  return wait->wait();
}

bool Breakpoints::past_deadline(const Entry& entry) const {
  // Only a waiter times its hit out; an abandoned hit's time-out went with its task.
  return clock_.monotonic_now() > entry.monotonic_deadline && !entry.responder.waiter_gone();
}

std::shared_ptr<Breakpoints::Entry> Breakpoints::claim(std::string_view hit_id) {
  auto entry =
      pending_.remove_if(hit_id, [&](const std::shared_ptr<Entry>& e) { return !past_deadline(*e); });
  return entry ? std::move(*entry) : nullptr;
}

bool Breakpoints::expire_breakpoint(std::string_view hit_id) {
  if (!pending_.remove(hit_id)) return false;
  events_.emit("breakpoint:timeout", std::string(hit_id));
  return true;
}

BreakpointResolution Breakpoints::deliver(std::shared_ptr<Entry> entry, BreakpointAction action,
                                          bool modified) {
  const bool continued = action.continue_request;
  const bool delivered = entry->responder.send(std::move(action)).has_value();
  const BreakpointHit& hit = entry->hit;
  if (!delivered) spdlog::warn("Breakpoint {} was acted on after its client had gone away", hit.id);
  events_.emit("breakpoint:resolved", hit.id);
  return {hit.id, hit.request_id, hit.phase, continued, modified, delivered};
}

bool Breakpoints::resolve_breakpoint(BreakpointAction action) {
  auto entry = claim(action.hit_id);
  if (!entry) return false;
  const bool modified = action.url || action.headers || action.body || action.status_code;
  return deliver(std::move(entry), std::move(action), modified).delivered;
}

std::expected<BreakpointResolution, std::string> Breakpoints::cancel_pending_breakpoint(
    std::string_view hit_id) {
  auto entry = claim(hit_id);
  if (!entry) return std::unexpected(not_paused(hit_id));
  BreakpointAction cancel{std::string(hit_id), false, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  return deliver(std::move(entry), std::move(cancel), false);
}

bool Breakpoints::cancel_breakpoint(std::string_view hit_id) {
  return cancel_pending_breakpoint(hit_id).has_value();
}

std::expected<BreakpointResolution, std::string> Breakpoints::resolve_pending_breakpoint(
    std::string_view hit_id, const BreakpointEdit& edit) {
  std::optional<BreakpointPhase> phase;
  pending_.read(hit_id, [&](const std::shared_ptr<Entry>& e) {
    if (!past_deadline(*e)) phase = e->hit.phase;
  });
  if (!phase) return std::unexpected(not_paused(hit_id));
  if (auto refused = edit.validate_for(*phase)) return std::unexpected(std::move(*refused));
  auto entry = claim(hit_id);
  if (!entry) return std::unexpected(not_paused(hit_id));
  auto [action, modified] = edit.build_action(entry->hit);
  return deliver(std::move(entry), std::move(action), modified);
}

std::vector<PendingBreakpointSnapshot> Breakpoints::pending() const {
  std::vector<PendingBreakpointSnapshot> out;
  pending_.for_each([&](const std::string&, const std::shared_ptr<Entry>& e) {
    if (!past_deadline(*e)) out.push_back({e->hit, e->deadline});
  });
  return out;
}

}  // namespace corvane::state
