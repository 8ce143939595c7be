#pragma once
// How long the proxy waits for a peer that has gone quiet. Each limit measures time spent waiting
// on the network only: a breakpoint pause or a delay rule issues no read, so it never counts.
// They keep a silent, trickling or forgotten connection from holding a slot for ever (every local
// app shares 127.0.0.1 and so one per-peer cap).

#include <chrono>

namespace corvane::proxy::time_limits {

using namespace std::chrono_literals;

// Client side. A request head must be complete this long after its first byte (a new
// connection's first head counts from the accept); a head that runs out gets 408.
inline constexpr std::chrono::seconds kClientHeadSeconds = 30s;
// A keep-alive connection may sit between requests this long before it is closed quietly.
inline constexpr std::chrono::seconds kClientIdleSeconds = 120s;

// Upstream side. The answer's head must be complete this long after the request was written.
inline constexpr std::chrono::seconds kUpstreamResponseHeadSeconds = 300s;

// Both sides: a body read that brings no byte for this long ends the body. Each read starts the
// limit again, so a long body that arrives slowly but steadily is never cut.
inline constexpr std::chrono::seconds kBodyIdleReadSeconds = 300s;

}  // namespace corvane::proxy::time_limits
