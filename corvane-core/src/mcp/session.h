#pragma once
// One MCP session per admitted connection, and the accept task that admits them. A session reads
// newline-framed JSON-RPC under the frame limit, runs the opening exchange in strict order against
// the initialization deadline, then serves until the client goes, a line cannot be read, or the
// stop signal changes. Requests are served concurrently, up to a number of tool calls at once;
// one writer puts out whole lines, and while it holds too many unsent bytes the session reads no
// further request. Calls still running when the session ends are cancelled.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "mcp/limits.h"
#include "mcp/socket.h"
#include "mcp/stop_signal.h"
#include "mcp/tool_host.h"
#include "proxy/server/fd_budget.h"

namespace corvane::mcp {

// What the sessions of one transport hold at a moment.
struct SessionLoad {
  // Sessions not yet gone: a closed one counts until its cancelled calls have ended.
  std::size_t sessions = 0;
  std::size_t calls = 0;      // tool calls running
  uint64_t unsent_bytes = 0;  // answer bytes queued or being written
  // The most one session has had at once since the transport's gauges were made.
  std::size_t peak_session_calls = 0;
  uint64_t peak_session_unsent_bytes = 0;
};

// Every session adds its own counts here as they change, so what one client costs the server can
// be read without looking at the process's memory.
class SessionGauges {
 public:
  SessionLoad load() const;
  void add_sessions(int64_t delta);
  // `session_now` is the session's own count after the change, for the peaks.
  void add_calls(int64_t delta, std::size_t session_now);
  void add_unsent_bytes(int64_t delta, uint64_t session_now);

 private:
  std::atomic<std::size_t> sessions_{0};
  std::atomic<std::size_t> calls_{0};
  std::atomic<uint64_t> unsent_bytes_{0};
  std::atomic<std::size_t> peak_session_calls_{0};
  std::atomic<uint64_t> peak_session_unsent_bytes_{0};
};

// What every session of a transport shares.
struct SessionServices {
  ToolHostFactory tools;
  // Runs on every notifications/initialized, with the client information of the first initialize.
  std::function<void(const ClientInfo&)> on_initialized;
  McpLimits limits;
  std::shared_ptr<SessionGauges> gauges = std::make_shared<SessionGauges>();
};

// Serves one connection to its end. Run it on a strand: the session's tasks share its state.
// `permit` is the session's unit of `permits`; until it has initialized, the session may be closed
// to admit a newcomer.
boost::asio::awaitable<void> serve_session(LocalStream stream,
                                           std::shared_ptr<const SessionServices> services, StopReceiver stop,
                                           std::shared_ptr<proxy::TunnelBudget> permits,
                                           proxy::TunnelSlot permit);

// Admits connections until the stop signal changes or closes, then closes the listener (the
// socket file is left to the transport).
boost::asio::awaitable<void> accept_sessions(BoundSocket socket,
                                             std::shared_ptr<const SessionServices> services,
                                             StopReceiver stop);

}  // namespace corvane::mcp
