#pragma once
// What one MCP client may cost the server, each default written once here; tests lower them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::mcp {

struct McpLimits {
  // Sessions open at once, initializing or serving. A connection beyond them is admitted by
  // closing the session that has waited longest to complete its initialization, and closed
  // unwritten when every session is initialized: connections that never initialize cannot lock
  // a well-behaved client out.
  std::size_t max_sessions = 64;
  // Bytes an input line may hold before its line feed (the line feed not counted); one more ends
  // the session. Bounds what one client can make the server hold for a single message.
  uint64_t frame_bytes = 10'485'760;
  // The opening exchange (initialize, its answer, notifications/initialized) must be done this long
  // after the session starts; once serving, no deadline applies.
  std::chrono::milliseconds initialization_timeout{30'000};
  // The initialize request itself must have arrived this long after the session starts: a client
  // sends it first thing, so a connection silent this long is not one.
  std::chrono::milliseconds initialize_request_timeout{10'000};
  // The pause after a failed accept, so a persistent failure cannot spin the accept task.
  std::chrono::milliseconds accept_pause{200};
  // Tool calls one session runs at once (at least 1). Beyond the cap and max_held_calls the
  // session reads no further request until a call has ended, so a client that pipelines thousands
  // of calls waits in its own socket rather than in the server's memory and the blocking pool's queue. Four
  // leave room in that pool (up to 8 threads, shared by every session's calls) for the other sessions.
  std::size_t max_call_count = 4;
  // A call that has waited this long for one of the max_call_count places is answered with an error
  // that names the cap, so an agent behind slow calls learns why rather than waiting for ever.
  std::chrono::milliseconds call_slot_wait{5'000};
  // Calls read while max_call_count run wait in the session, in order, up to this many; reading
  // goes on meanwhile, so pings and cancellations are never held behind slow calls. Past it the
  // session reads no further request until a call has started.
  std::size_t max_held_calls = 64;
  // Answer bytes one session holds unsent, the line being written included (4 MiB). Past it the
  // session reads no further request until the client has taken some; the calls already running
  // still add theirs, so one session holds at most this plus the answers of max_call_count calls.
  uint64_t max_unsent_bytes = 4'194'304;
  // A session past max_unsent_bytes whose client takes no byte of its answers for this long is
  // closed, so a client that never reads cannot keep its permit and its answers for ever.
  std::chrono::milliseconds unsent_stall_timeout{60'000};
  // How long the server's end (its destruction, the engine's shutdown) waits for the accept task and
  // the sessions of its runs to end after the stop signal, so that none of them is still running
  // when what they use goes: the state, the loggers, the process itself. A session still
  // initializing, or a call held up in blocking work, may outlast it; the end goes on regardless.
  std::chrono::milliseconds stop_wait{2'000};
};

}  // namespace corvane::mcp
