#pragma once
// The waiting room of exchanges paused at a breakpoint. Each pause gets a hit id and a pending
// entry; whoever removes the entry first (a resolve, a cancel or the time-out) decides what the
// exchange is told. A wait that ends in any other way removes its own entry, so nothing is listed
// that nobody waits for.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/sharded_map.h"
#include "http/headers.h"
#include "models/events.h"
#include "models/rule_common.h"

namespace corvane::state {

using models::BreakpointAction;
using models::BreakpointHit;
using models::BreakpointPhase;

class Events;

inline constexpr std::chrono::seconds kBreakpointTimeout{300};

// The time shown as a hit's deadline: its start plus 300 s.
base::Timestamp breakpoint_deadline(base::Timestamp start);

struct PendingBreakpointSnapshot {
  BreakpointHit hit;
  base::Timestamp deadline;
};

// An edit relative to what is on the wire (the MCP path).
struct BreakpointEdit {
  http::HeaderList set_headers;
  std::vector<std::string> remove_headers;
  std::optional<std::string> url;
  std::optional<std::string> body;
  std::optional<uint16_t> status_code;

  std::optional<std::string> validate_for(BreakpointPhase phase) const;
  // The action and whether it changes anything on the wire.
  std::pair<BreakpointAction, bool> build_action(const BreakpointHit& hit) const;
};

struct BreakpointResolution {
  std::string hit_id;
  std::string request_id;
  BreakpointPhase phase = BreakpointPhase::Request;
  bool continued = false;
  bool modified = false;
  bool delivered = false;  // false: the exchange had stopped waiting

  bool operator==(const BreakpointResolution&) const = default;
};

namespace detail {
// The single-use channel between an entry and its waiting exchange.
struct BreakpointChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<BreakpointAction> action;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> waker;  // for an asynchronous waiter; called without mu held
};

// The sending end: sends one action, or on destruction without one tells the waiter it is gone.
class BreakpointResponder {
 public:
  explicit BreakpointResponder(std::shared_ptr<BreakpointChannel> channel) : channel_(std::move(channel)) {}
  BreakpointResponder(BreakpointResponder&& other) noexcept
      : channel_(std::move(other.channel_)), closed_(std::exchange(other.closed_, true)) {}
  BreakpointResponder(const BreakpointResponder&) = delete;
  BreakpointResponder& operator=(const BreakpointResponder&) = delete;
  ~BreakpointResponder() { close(nullptr); }

  // Hands the action back when the waiter has gone.
  std::expected<void, BreakpointAction> send(BreakpointAction action);
  // True once the waiting side stopped waiting (finished, timed out or abandoned).
  bool waiter_gone() const;

 private:
  // Moves *action in only when the waiter is still there.
  bool close(BreakpointAction* action);
  std::shared_ptr<BreakpointChannel> channel_;
  bool closed_ = false;
};
}  // namespace detail

class Breakpoints;

// The waiting side of one pause. Move-only; dropping it before wait() finished (the exchange's
// task was abandoned) leaves the entry pending until it is resolved or cancelled. It must not
// outlive its Breakpoints.
class BreakpointWait {
 public:
  BreakpointWait(BreakpointWait&& other) noexcept;
  BreakpointWait& operator=(BreakpointWait&&) = delete;
  BreakpointWait(const BreakpointWait&) = delete;
  ~BreakpointWait();

  const std::string& hit_id() const { return hit_id_; }
  // Blocks until an action arrives, the entry is dropped without one, or 300 s pass on the
  // monotonic clock. An action that is there when the time runs out wins.
  std::optional<BreakpointAction> wait();
  // Called (on the acting thread) when an action or a drop arrives, so an asynchronous waiter can
  // resume and call wait(), which then returns at once.
  void set_waker(std::function<void()> waker);

 private:
  friend class Breakpoints;
  BreakpointWait(Breakpoints& owner, std::string hit_id, base::MonoTime deadline,
                 std::shared_ptr<detail::BreakpointChannel> channel)
      : owner_(&owner), hit_id_(std::move(hit_id)), deadline_(deadline), channel_(std::move(channel)) {}
  std::optional<BreakpointAction> take_locked(std::unique_lock<std::mutex>& lock);

  Breakpoints* owner_;
  std::string hit_id_;
  base::MonoTime deadline_;
  std::shared_ptr<detail::BreakpointChannel> channel_;
  bool finished_ = false;
};

class Breakpoints {
 public:
  // `mcp_running` says whether an MCP client could release a hit that no window shows.
  Breakpoints(const Events& events, const base::Clock& clock, std::function<bool()> mcp_running);

  // Pauses the message described by `paused` (its id and timestamp are set here): records the hit
  // and shows it. Nothing when it cannot be shown (no window and no MCP
  // server, or the hit event failed); the exchange then goes on with no action.
  std::optional<BreakpointWait> begin_breakpoint(BreakpointHit paused);
  // begin_breakpoint and wait() in one, for a caller that may block.
  std::optional<BreakpointAction> wait_for_breakpoint(BreakpointHit paused);

  bool expire_breakpoint(std::string_view hit_id);
  bool resolve_breakpoint(BreakpointAction action);
  std::expected<BreakpointResolution, std::string> cancel_pending_breakpoint(std::string_view hit_id);
  bool cancel_breakpoint(std::string_view hit_id);
  std::expected<BreakpointResolution, std::string> resolve_pending_breakpoint(std::string_view hit_id,
                                                                              const BreakpointEdit& edit);
  // Unordered; hits past their deadline are left out.
  std::vector<PendingBreakpointSnapshot> pending() const;

 private:
  friend class BreakpointWait;
  struct Entry {
    BreakpointHit hit;
    detail::BreakpointResponder responder;
    base::Timestamp deadline;
    base::MonoTime monotonic_deadline;
  };
  // Removal is the claim: only the caller that gets the entry acts on it.
  std::shared_ptr<Entry> claim(std::string_view hit_id);
  BreakpointResolution deliver(std::shared_ptr<Entry> entry, BreakpointAction action, bool modified);
  bool past_deadline(const Entry& entry) const;

  const Events& events_;
  const base::Clock& clock_;
  std::function<bool()> mcp_running_;
  base::ShardedMap<std::string, std::shared_ptr<Entry>> pending_;
};

}  // namespace corvane::state
