// The generic tunnel of an upgraded exchange.

#include "proxy/tunnels/upgrade_tunnel.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "base/timestamp.h"
#include "proxy/server/machinery.h"
#include "proxy/server/tasks.h"
#include "state/app_state_services.h"
#include "state/traffic/traffic_store.h"

namespace corvane::proxy::upgrade_tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

const char* direction_name(Direction d) {
  return d == Direction::ClientToUpstream ? "client→upstream" : "upstream→client";
}

const char* tunnel_label(bool websocket) {
  return websocket ? "WebSocket tunnel" : "Upgraded tunnel";
}

// Touched only on the tunnel's strand.
struct DirectionControl {
  asio::cancellation_signal signal;
  bool done = false;
};

// What the task and its two directions share. The directions hold it too, so a stream stays valid
// until the last of them has let go, whichever ends first.
struct Shared {
  Shared(const asio::any_io_executor& ex, ByteStream c, ByteStream u)
      : client(std::move(c)), upstream(std::move(u)), wake(ex) {}
  ByteStream client;
  ByteStream upstream;
  std::unique_ptr<TunnelActivity> activity;  // may be null
  TunnelCounters counters;
  DirectionControl up;      // client→upstream
  DirectionControl down;    // upstream→client
  asio::steady_timer wake;  // cancelled when a direction ends

  DirectionControl& control(Direction d) { return d == Direction::ClientToUpstream ? up : down; }
};

// Ends whatever is left of a tunnel when its task's frame goes, however it goes.
struct CloseOnExit {
  ~CloseOnExit() {
    for (DirectionControl* d : {&shared->up, &shared->down})
      if (!d->done) d->signal.emit(asio::cancellation_type::terminal);
    shared->client.close();
    shared->upstream.close();
  }
  std::shared_ptr<Shared> shared;
};

// One direction. `early` is what the source had sent before the hand-over; it is forwarded first.
asio::awaitable<void> pump(std::shared_ptr<Shared> shared, Direction dir, bool websocket,
                           std::string request_id, std::string early, std::unique_ptr<ChunkTap> tap,
                           TunnelTimings timings) {
  const bool up = dir == Direction::ClientToUpstream;
  ByteStream& from = up ? shared->client : shared->upstream;
  ByteStream& to = up ? shared->upstream : shared->client;
  std::atomic<uint64_t>& bytes = up ? shared->counters.bytes_up : shared->counters.bytes_down;
  std::atomic<uint64_t>& activity = shared->counters.activity;
  const char* label = tunnel_label(websocket);
  const char* name = direction_name(dir);
  const auto started = Clock::now();
  uint64_t last_seen = activity.load(std::memory_order_acquire);
  std::vector<char> buffer(kUpgradeBufferBytes);
  asio::steady_timer timer(co_await asio::this_coro::executor);

  // Hands one whole chunk to the tap, then writes it and counts it. False when the write failed.
  // The tap comes first: the peer may answer as soon as the bytes reach it, and its answer, read
  // by the other direction, must not be captured before what it answers.
  auto forward = [&](const char* data, std::size_t n) -> asio::awaitable<bool> {
    if (tap) tap->forwarded(std::span<const char>(data, n));
    std::size_t off = 0;
    while (off < n) {
      auto [ec, written] = co_await to.async_write_some(asio::buffer(data + off, n - off), kNoThrow);
      if (!ec && written == 0) {
        spdlog::debug("{} {} ({}) write failed after {} bytes: {}", label, request_id, name, bytes.load(),
                      "the connection accepted no bytes");
        co_return false;
      }
      if (ec) {
        spdlog::debug("{} {} ({}) write failed after {} bytes: {}", label, request_id, name, bytes.load(),
                      ec.message());
        co_return false;
      }
      off += written;
    }
    bytes.fetch_add(n, std::memory_order_relaxed);
    last_seen = activity.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (shared->activity) shared->activity->note();
    co_return true;
  };

  if (!early.empty()) {
    auto first = forward(early.data(), early.size());
    if (!co_await std::move(first)) co_return;
    early = std::string();
  }
  for (;;) {
    timer.expires_after(timings.idle);
    auto read = from.async_read_some(asio::buffer(buffer), kNoThrow);
    auto limit = timer.async_wait(kNoThrow);
    auto either = std::move(read) || std::move(limit);
    auto outcome = co_await std::move(either);
    if (outcome.index() == 1) {
      // The limit passed on this read: close only when no chunk went either way since the last look.
      const uint64_t now_seen = activity.load(std::memory_order_acquire);
      if (now_seen != last_seen) {
        last_seen = now_seen;
        continue;
      }
      spdlog::debug("{} {} ({}) idle for >{} (after {}), closing", label, request_id, name,
                    format_duration(timings.idle), format_duration(Clock::now() - started));
      (void)co_await to.async_shutdown_send(kNoThrow);
      co_return;
    }
    auto [ec, n] = std::get<0>(outcome);
    if (n > 0) {
      auto chunk = forward(buffer.data(), n);
      if (!co_await std::move(chunk)) co_return;
    }
    if (ec == asio::error::eof) {
      (void)co_await to.async_shutdown_send(kNoThrow);
      co_return;
    }
    if (ec) {
      spdlog::debug("{} {} ({}) read failed after {} bytes: {}", label, request_id, name, bytes.load(),
                    ec.message());
      co_return;
    }
  }
}

void start_direction(const std::shared_ptr<Shared>& shared, const asio::any_io_executor& ex, Direction dir,
                     const TunnelKind& kind, const std::string& request_id, std::string early,
                     TunnelTimings timings) {
  DirectionControl& control = shared->control(dir);
  auto tap = kind.make_tap ? kind.make_tap(dir) : nullptr;
  auto work = pump(shared, dir, kind.websocket, request_id, std::move(early), std::move(tap), timings);
  // The outcome, a failure included, is not looked at: only that the direction has ended.
  asio::co_spawn(ex, std::move(work),
                 asio::bind_cancellation_slot(control.signal.slot(), [shared, dir](std::exception_ptr) {
                   shared->control(dir).done = true;
                   shared->wake.cancel();
                 }));
}

// Waits on the strand until `done` holds, `deadline` passes or the task is aborted.
asio::awaitable<bool> wait_until(Shared& shared, std::function<bool()> done, Clock::time_point deadline) {
  while (!done()) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    if (Clock::now() >= deadline) co_return false;
    shared.wake.expires_at(deadline);
    (void)co_await shared.wake.async_wait(kNoThrow);
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> run_tunnel(TunnelKind kind, UpgradeTunnel tunnel, TunnelClosedSink on_closed,
                                 TunnelTimings timings) {
  const char* label = kind.websocket ? "WebSocket upgrade" : "Upgrade";
  // Both hand-overs first: each connection task writes its side's answer before letting go. The
  // first failure ends the wait; the slot and any connection already handed over go with this frame.
  auto client = co_await tunnel.client.wait();
  if (!client) {
    spdlog::debug("{} failed for request {}: {}", label, tunnel.request_id, client.error());
    co_return;
  }
  auto upstream = co_await tunnel.upstream.wait();
  if (!upstream) {
    spdlog::debug("{} failed for request {}: {}", label, tunnel.request_id, upstream.error());
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(ex, std::move(client->stream), std::move(upstream->stream));
  shared->activity = std::move(tunnel.activity);
  CloseOnExit close_on_exit{shared};
  start_direction(shared, ex, Direction::ClientToUpstream, kind, tunnel.request_id,
                  std::move(client->early_bytes), timings);
  start_direction(shared, ex, Direction::UpstreamToClient, kind, tunnel.request_id,
                  std::move(upstream->early_bytes), timings);

  auto either_done = wait_until(
      *shared, [&] { return shared->up.done || shared->down.done; }, Clock::time_point::max());
  if (!co_await std::move(either_done)) co_return;  // aborted: no record, both closed on the way out
  const Direction first = shared->up.done ? Direction::ClientToUpstream : Direction::UpstreamToClient;
  const Direction other =
      first == Direction::ClientToUpstream ? Direction::UpstreamToClient : Direction::ClientToUpstream;
  auto other_done = wait_until(
      *shared, [&] { return shared->control(other).done; }, Clock::now() + timings.drain);
  if (!co_await std::move(other_done)) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
    if (!kind.websocket)
      spdlog::debug("Upgraded tunnel {} sibling ({}) did not drain in {}, aborting", tunnel.request_id,
                    direction_name(other), format_duration(timings.drain));
    shared->control(other).signal.emit(asio::cancellation_type::terminal);
  }

  TunnelTotals totals;
  totals.client_to_server_bytes = shared->counters.bytes_up.load();
  totals.server_to_client_bytes = shared->counters.bytes_down.load();
  if (kind.websocket)
    spdlog::debug("WebSocket tunnel for request {} closed (up={} bytes, down={} bytes)", tunnel.request_id,
                  totals.client_to_server_bytes, totals.server_to_client_bytes);
  else
    spdlog::debug("Upgraded tunnel for request {} closed (upstream={} bytes, downstream={} bytes)",
                  tunnel.request_id, totals.client_to_server_bytes, totals.server_to_client_bytes);
  if (on_closed) on_closed(tunnel.request_id, totals);
}

asio::awaitable<void> run_upgrade_tunnel(UpgradeTunnel tunnel, TunnelClosedSink on_closed,
                                         TunnelTimings timings) {
  return run_tunnel(TunnelKind{}, std::move(tunnel), std::move(on_closed), timings);
}

TunnelClosedSink record_on_exchange(std::shared_ptr<state::AppState> state) {
  return [state = std::move(state)](const std::string& id, const TunnelTotals& totals) {
    models::TunnelStats stats;
    stats.bytes_upstream = totals.client_to_server_bytes;
    stats.bytes_downstream = totals.server_to_client_bytes;
    const auto& services = state::part_of<state::AppStateServices>(*state);
    stats.closed_at = base::Timestamp::now(services.clock());
    services.traffic().record_tunnel_closed(id, stats);
  };
}

void spawn_watched(const state::AppState& state, UpgradeTunnel tunnel, const TunnelWork& make_work,
                   const boost::asio::any_io_executor& current) {
  tunnel.activity = tunnel_budget(state)->track();
  TunnelActivity* activity = tunnel.activity.get();
  const TunnelTimings timings{.idle = machinery(state).upgrade_idle_timeout.load()};
  const ProxyTaskRegistry& registry = task_registry(state);
  spawn_closable(registry, activity, [&] {
    return registry.spawn_beside(current, ProxyTaskKind::Upgrade, make_work(std::move(tunnel), timings));
  });
}

void spawn_upgrade_tunnel(std::shared_ptr<state::AppState> state, std::string request_id,
                          PendingUpgrade client, PendingUpgrade upstream, TunnelSlot slot,
                          const boost::asio::any_io_executor& current) {
  UpgradeTunnel tunnel{std::move(request_id), std::move(client), std::move(upstream), std::move(slot)};
  auto on_closed = record_on_exchange(state);
  spawn_watched(
      *state, std::move(tunnel),
      [on_closed](UpgradeTunnel t, TunnelTimings timings) {
        return run_upgrade_tunnel(std::move(t), on_closed, timings);
      },
      current);
}

}  // namespace corvane::proxy::upgrade_tunnel
