#pragma once
// The generic tunnel of an upgraded exchange (101 to any protocol other than WebSocket, or an
// HTTP/2 extended CONNECT): once both connections have been handed over, bytes are copied both ways
// untouched and the tunnel's totals are recorded on the exchange when it closes.
//
// One registered task per tunnel and one unregistered task per direction, all on the task's strand
// (a TLS stream or an HTTP/2 stream takes one handler at a time). A direction ends at end of stream
// (passed on as a shutdown of the other side's sending), on an error, or when neither direction
// carried a byte for the idle limit; the other direction then gets the drain limit to follow. When
// the tunnel task ends, however it ends (an abort at a proxy stop included), both directions are
// cancelled and both connections closed, so no tunnel outlives its slot.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/limits.h"
#include "proxy/server/fd_budget.h"
#include "proxy/tunnels/tunnel.h"
#include "proxy/tunnels/upgrade.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::upgrade_tunnel {

struct UpgradeTunnel {
  std::string request_id;
  PendingUpgrade client;    // resolves once the 101 has been written to the client
  PendingUpgrade upstream;  // resolves with the origin's connection after its 101
  TunnelSlot slot;          // given back when the tunnel ends, however it ends
  // The budget's watch, told of every chunk forwarded, so the tunnel can be closed for a newcomer
  // when it is quiet longest; may be null.
  std::unique_ptr<TunnelActivity> activity = nullptr;
};

// Each direction reads through one buffer of this size, allocated once; frame capture works on
// the same chunks.
inline constexpr std::size_t kUpgradeBufferBytes = 8192;

// The two limits of an upgraded tunnel; tests shorten them.
struct TunnelTimings {
  // No byte in either direction for this long closes the tunnel.
  std::chrono::steady_clock::duration idle = base::kTunnelLimits.upgrade_idle_timeout;
  // Once one direction has ended, the other gets this long to follow.
  std::chrono::steady_clock::duration drain = std::chrono::seconds(5);
};

// Told once, when both directions have ended (or the second was cut after the drain limit), with
// what each direction forwarded. Not told when a hand-over failed or the task was aborted.
using TunnelClosedSink = std::function<void(const std::string& request_id, const TunnelTotals& totals)>;

// What a direction does with each chunk it read (frame capture), before the chunk is written to
// the other side: whatever the other side sends in answer is captured after it. Owned and called
// by that direction only.
class ChunkTap {
 public:
  virtual ~ChunkTap() = default;
  virtual void forwarded(std::span<const char> chunk) = 0;
};

enum class Direction : uint8_t { ClientToUpstream, UpstreamToClient };

// The shape of one kind of upgraded tunnel: its log texts, and a tap per direction (none for the
// generic tunnel).
struct TunnelKind {
  bool websocket = false;
  std::function<std::unique_ptr<ChunkTap>(Direction)> make_tap;
};

// The counters a tunnel's task and its two directions share.
struct TunnelCounters {
  std::atomic<uint64_t> activity{0};    // one more after every chunk either direction forwards
  std::atomic<uint64_t> bytes_up{0};    // client to upstream, whole chunks after their write
  std::atomic<uint64_t> bytes_down{0};  // upstream to client
};

// The task body both upgraded tunnels run: hand-overs, the two directions, the drain, the totals.
boost::asio::awaitable<void> run_tunnel(TunnelKind kind, UpgradeTunnel tunnel, TunnelClosedSink on_closed,
                                        TunnelTimings timings);

// The body of a generic upgrade tunnel task. Bytes the origin sent right behind its 101 reach the
// client first, and the client's early bytes reach the origin first; both count as forwarded.
boost::asio::awaitable<void> run_upgrade_tunnel(UpgradeTunnel tunnel, TunnelClosedSink on_closed,
                                                TunnelTimings timings = {});

// The sink that records a tunnel's close on its exchange in the traffic store.
TunnelClosedSink record_on_exchange(std::shared_ptr<state::AppState> state);

// Registers the task `make_work` makes (kind Upgrade) in the state's task registry, on the loop of
// `current`, with `tunnel` watched by the state's tunnel budget (which may abort the task to admit
// a newcomer) and the state's idle limit.
using TunnelWork = std::function<boost::asio::awaitable<void>(UpgradeTunnel, TunnelTimings)>;
void spawn_watched(const state::AppState& state, UpgradeTunnel tunnel, const TunnelWork& make_work,
                   const boost::asio::any_io_executor& current);

// Registers the tunnel task (kind Upgrade) in the state's task registry, on the loop of `current`
// (the executor of the exchange that asked); the tunnel's close is recorded on the exchange.
void spawn_upgrade_tunnel(std::shared_ptr<state::AppState> state, std::string request_id,
                          PendingUpgrade client, PendingUpgrade upstream, TunnelSlot slot,
                          const boost::asio::any_io_executor& current);

}  // namespace corvane::proxy::upgrade_tunnel
