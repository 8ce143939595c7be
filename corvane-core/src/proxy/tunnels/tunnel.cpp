// The raw CONNECT tunnel: both directions copied until either end closes.

#include "proxy/tunnels/tunnel.h"

#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

#include "base/limits.h"
#include "proxy/server/tasks.h"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Direction {
  const char* label;  // for the log line when it ends on an error
  ByteStream& from;
  ByteStream& to;
  uint64_t& total;
  bool& stopped;  // set by the direction that failed; the other ends at its next step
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

asio::awaitable<TunnelTotals> tunnel_connection_with_stream(UpgradedConnection client, ByteStream upstream) {
  TunnelTotals totals;
  ByteStream& downstream = client.stream;
  bool stopped = false;
  co_await (pump({"Client to server", downstream, upstream, totals.client_to_server_bytes, stopped},
                 client.early_bytes) &&
            pump({"Server to client", upstream, downstream, totals.server_to_client_bytes, stopped}, {}));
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
  const TunnelTotals totals = co_await tunnel_connection_with_stream(
      std::move(*client), make_byte_stream(std::move(tunnel.upstream)));
  if (tunnel.events)
    tunnel.events->tunnel_closed({tunnel.authority, totals, std::chrono::steady_clock::now() - opened});
}

uint64_t spawn_raw_tunnel(const ProxyTaskRegistry& registry, RawTunnel tunnel,
                          const asio::any_io_executor& current) {
  return registry.spawn_beside(current, ProxyTaskKind::BlindTunnel, run_raw_tunnel(std::move(tunnel)));
}

asio::awaitable<void> run_interception_handoff(InterceptedTunnel tunnel) {
  auto client = co_await tunnel.client.wait();
  if (!client) {
    spdlog::error("Upgrade failed for {}:{}: {}", tunnel.host, tunnel.port, client.error());
    co_return;
  }
  auto handled =
      co_await tunnel.handler->handle(tunnel.connect_headers, std::move(*client), tunnel.host, tunnel.port);
  if (!handled) spdlog::error("MITM tunnel error for {}:{}: {}", tunnel.host, tunnel.port, handled.error());
}

uint64_t spawn_interception_handoff(const ProxyTaskRegistry& registry, InterceptedTunnel tunnel,
                                    const asio::any_io_executor& current) {
  return registry.spawn_beside(current, ProxyTaskKind::Mitm, run_interception_handoff(std::move(tunnel)));
}

}  // namespace corvane::proxy
