// The raw CONNECT tunnel: both directions copied until either end closes.

#include "proxy/tunnels/tunnel.h"

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <limits>
#include <string_view>

#include "base/limits.h"
#include "proxy/server/tasks.h"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// When either direction last moved a byte.
struct Quiet {
  TunnelActivity* activity;
  std::chrono::steady_clock::time_point last_active = std::chrono::steady_clock::now();
  void note() {
    last_active = std::chrono::steady_clock::now();
    if (activity) activity->note();
  }
};

struct Direction {
  const char* label;  // for the log line when it ends on an error
  ByteStream& from;
  ByteStream& to;
  uint64_t& total;
  bool& stopped;  // set by the direction that failed; the other ends at its next step
  Quiet& quiet;
};

// Copies `from` to `to` until end of stream, then half-closes `to`. On an error, cancels both
// sockets so the other direction ends too.
asio::awaitable<void> pump(Direction d, std::string_view first) {
  boost::system::error_code error;
  if (!first.empty()) {
    auto [ec, n] = co_await asio::async_write(d.to, asio::buffer(first), kNoThrow);
    d.total += n;
    if (d.stopped) co_return;
    error = ec;
  }
  std::array<char, base::kTunnelLimits.buffer_bytes> buffer;
  while (!error) {
    auto [read_ec, n] = co_await d.from.async_read_some(asio::buffer(buffer), kNoThrow);
    if (d.stopped) co_return;
    if (n > 0) {
      d.quiet.note();
      auto [write_ec, written] = co_await asio::async_write(d.to, asio::buffer(buffer.data(), n), kNoThrow);
      d.total += written;
      if (d.stopped) co_return;
      if (write_ec) {
        error = write_ec;
        break;
      }
    }
    if (read_ec == asio::error::eof) {
      (void)co_await d.to.async_shutdown_send(kNoThrow);
      co_return;
    }
    error = read_ec;
  }
  // An abort cancels both directions; that end is not worth a line.
  if (error != asio::error::operation_aborted) spdlog::debug("{} copy ended: {}", d.label, error.message());
  d.stopped = true;
  boost::system::error_code ignored;
  d.from.cancel(ignored);
  d.to.cancel(ignored);
}

}  // namespace

// Ends the tunnel once neither direction has moved a byte for `limit`; cancelled when the copies end
// first.
asio::awaitable<void> end_when_idle(Quiet& quiet, std::chrono::steady_clock::duration limit, bool& stopped,
                                    ByteStream& a, ByteStream& b) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    const auto due = quiet.last_active + limit;
    if (std::chrono::steady_clock::now() >= due) break;
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || stopped) co_return;
  }
  spdlog::debug("Tunnel closed after {} without a byte either way", format_duration(limit));
  stopped = true;
  boost::system::error_code ignored;
  a.cancel(ignored);
  b.cancel(ignored);
}

asio::awaitable<TunnelTotals> tunnel_connection_with_stream(UpgradedConnection client, ByteStream upstream,
                                                            TunnelQuiet watch) {
  TunnelTotals totals;
  ByteStream& downstream = client.stream;
  bool stopped = false;
  Quiet quiet{watch.activity};
  auto copies =
      pump({"Client to server", downstream, upstream, totals.client_to_server_bytes, stopped, quiet},
           client.early_bytes) &&
      pump({"Server to client", upstream, downstream, totals.server_to_client_bytes, stopped, quiet}, {});
  if (watch.idle_timeout == std::chrono::steady_clock::duration::max()) {
    co_await std::move(copies);
  } else {
    (void)co_await (std::move(copies) ||
                    end_when_idle(quiet, watch.idle_timeout, stopped, downstream, upstream));
  }
  boost::system::error_code ignored;
  downstream.close(ignored);
  upstream.close(ignored);
  co_return totals;
}

asio::awaitable<void> run_raw_tunnel(RawTunnel tunnel) {
  auto client = co_await tunnel.client.wait();
  if (!client) {
    // The slot and the untouched upstream connection go with this frame.
    spdlog::error("Upgrade failed for {}: {}", tunnel.authority, client.error());
    co_return;
  }
  const auto opened = std::chrono::steady_clock::now();
  const TunnelTotals totals =
      co_await tunnel_connection_with_stream(std::move(*client), make_byte_stream(std::move(tunnel.upstream)),
                                             TunnelQuiet{tunnel.activity.get(), tunnel.idle_timeout});
  if (tunnel.events)
    tunnel.events->tunnel_closed({tunnel.authority, totals, std::chrono::steady_clock::now() - opened});
}

// The budget can ask before the task's id is known; the abort then follows the spawn.
uint64_t spawn_closable(const ProxyTaskRegistry& registry, TunnelActivity* activity,
                        const std::function<uint64_t()>& spawn) {
  if (!activity) return spawn();
  struct Target {
    std::atomic<uint64_t> id{std::numeric_limits<uint64_t>::max()};
    std::atomic<bool> asked{false};
  };
  auto target = std::make_shared<Target>();
  activity->closable_by([registry, target] {
    target->asked.store(true);
    const uint64_t id = target->id.load();
    if (id != std::numeric_limits<uint64_t>::max()) registry.abort(id);
  });
  const uint64_t id = spawn();
  target->id.store(id);
  if (target->asked.load()) registry.abort(id);
  return id;
}

namespace {

// A client connection that tells the budget of every read and write it starts: a read starts once
// the one before it brought bytes, so the last start is when the tunnel last moved a byte.
class NotedStream final : public ForwardingStream {
 public:
  NotedStream(ByteStream inner, std::unique_ptr<TunnelActivity> activity)
      : ForwardingStream(std::move(inner)), activity_(std::move(activity)) {}
  void read_some(asio::mutable_buffer buffer, ByteStream::IoHandler handler) override {
    activity_->note();
    inner_.async_read_some(buffer, std::move(handler));
  }
  void write_some(asio::const_buffer buffer, ByteStream::IoHandler handler) override {
    activity_->note();
    inner_.async_write_some(buffer, std::move(handler));
  }

 private:
  std::unique_ptr<TunnelActivity> activity_;
};

}  // namespace

uint64_t spawn_raw_tunnel(const ProxyTaskRegistry& registry, RawTunnel tunnel,
                          const asio::any_io_executor& current) {
  TunnelActivity* activity = tunnel.activity.get();
  return spawn_closable(registry, activity, [&] {
    return registry.spawn_beside(current, ProxyTaskKind::BlindTunnel, run_raw_tunnel(std::move(tunnel)));
  });
}

asio::awaitable<void> run_interception_handoff(InterceptedTunnel tunnel) {
  auto client = co_await tunnel.client.wait();
  if (!client) {
    spdlog::error("Upgrade failed for {}:{}: {}", tunnel.host, tunnel.port, client.error());
    co_return;
  }
  if (tunnel.activity)
    client->stream =
        ByteStream(std::make_unique<NotedStream>(std::move(client->stream), std::move(tunnel.activity)));
  auto handled =
      co_await tunnel.handler->handle(tunnel.connect_headers, std::move(*client), tunnel.host, tunnel.port);
  if (!handled) spdlog::error("MITM tunnel error for {}:{}: {}", tunnel.host, tunnel.port, handled.error());
}

uint64_t spawn_interception_handoff(const ProxyTaskRegistry& registry, InterceptedTunnel tunnel,
                                    const asio::any_io_executor& current) {
  TunnelActivity* activity = tunnel.activity.get();
  return spawn_closable(registry, activity, [&] {
    return registry.spawn_beside(current, ProxyTaskKind::Mitm, run_interception_handoff(std::move(tunnel)));
  });
}

}  // namespace corvane::proxy
