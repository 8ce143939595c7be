#pragma once
// Every task the proxy starts on behalf of clients, with its kind and a way to abort it, so a stop
// can wait for them within a time limit and abort what remains. The accept loop itself and the
// upstream connection drivers are not recorded here.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace corvane::proxy {

enum class ProxyTaskKind : uint8_t {
  Connection = 0,   // a client connection
  BlindTunnel = 1,  // a raw CONNECT tunnel: open-ended
  Mitm = 2,         // a TLS-interception hand-off
  Upgrade = 3,      // an upgraded (WebSocket or other) tunnel: open-ended
  Prewarm = 4,      // an early upstream TLS connection for an intercepted CONNECT
};

// Tunnels copy bytes for as long as both ends stay open; nothing in the proxy tells them to finish,
// so a drain aborts them instead of waiting.
constexpr bool is_open_ended(ProxyTaskKind kind) {
  return kind == ProxyTaskKind::BlindTunnel || kind == ProxyTaskKind::Upgrade;
}

// How a duration appears in log lines: 4.5s from one second up, else 750ms, 12µs or 80ns.
std::string format_duration(std::chrono::nanoseconds duration);

// A shared handle: copies refer to the same registry. Any operation may be called from any thread.
class ProxyTaskRegistry {
 public:
  static constexpr std::chrono::milliseconds kDrainPollInterval{25};

  // Tasks run on `executor` (the shared runtime), each on its own strand.
  explicit ProxyTaskRegistry(boost::asio::any_io_executor executor);

  // Starts `work` detached and records it until it ends, however it ends (returns, throws or is
  // aborted). Returns the task's id: 0, 1, 2, ... in the order of the calls.
  uint64_t spawn(ProxyTaskKind kind, boost::asio::awaitable<void> work) const;
  // The same, on a strand of `executor` instead of the shared runtime (a connection placed on one
  // of the event loops, say).
  uint64_t spawn_on(const boost::asio::any_io_executor& executor, ProxyTaskKind kind,
                    boost::asio::awaitable<void> work) const;
  // The same, on the event loop that `current` (the executor of the task that calls, a strand on a
  // loop for a connection) runs on: what a connection starts, its tunnel say, stays on its loop
  // beside its sockets instead of crossing to the shared runtime at every read and write.
  uint64_t spawn_beside(const boost::asio::any_io_executor& current, ProxyTaskKind kind,
                        boost::asio::awaitable<void> work) const;

  // The shared runtime the tasks run on; also where the short unregistered tasks of an exchange
  // (a streamed answer's capture) are started.
  const boost::asio::any_io_executor& executor() const;

  bool is_empty() const;
  std::size_t size() const;
  std::size_t count(ProxyTaskKind kind) const;

  // Aborts one task, when it is still registered; false when it has already ended.
  bool abort(uint64_t id) const;
  // Aborts the raw and upgraded tunnels and returns how many; other tasks stay.
  std::size_t abort_open_ended() const;
  // Aborts every task. The registry is empty on return, even before the tasks have stopped.
  void abort_all() const;
  // Aborts open-ended tasks and waits for the rest to end, looking every kDrainPollInterval. True
  // once the registry is empty; false when `timeout` passed first, with the rest left registered.
  // The first pass runs before the time-out is looked at.
  boost::asio::awaitable<bool> drain_with_timeout(std::chrono::nanoseconds timeout) const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The last step of a stop, once the accept loop has ended and every connection's token is
// cancelled: wait up to `timeout` for the tasks to finish, then abort whatever is left. True when
// nothing had to be aborted but the open-ended tunnels.
boost::asio::awaitable<bool> drain_then_abort(const ProxyTaskRegistry& registry,
                                              std::chrono::nanoseconds timeout);

}  // namespace corvane::proxy

#include <functional>

#include "proxy/server/cancellation.h"

namespace corvane::proxy::tasks {

// Serves one connection until it ends or `token` is cancelled. A cancel starts the connection's
// graceful shutdown (it finishes the exchange in progress, then closes) and the connection is then
// awaited to its end, with no time limit: a connection that has finished is never reported as
// stopped. `connection` is the connection's own run; its result is returned unchanged.
template <class Result>
boost::asio::awaitable<Result> serve_until_stopped(boost::asio::awaitable<Result> connection,
                                                   const CancellationToken& token,
                                                   std::function<void()> graceful_shutdown) {
  auto registration = token.on_cancel(std::move(graceful_shutdown));
  co_return co_await std::move(connection);
}

}  // namespace corvane::proxy::tasks
