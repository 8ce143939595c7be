#pragma once
// What one MCP client may cost the server, each default written once here; tests lower them.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::mcp {

struct McpLimits {
  // Sessions open at once, initializing or serving; a connection beyond them is closed unwritten.
  std::size_t max_sessions = 64;
  // Bytes an input line may hold before its line feed (the line feed not counted); one more ends
  // the session. Bounds what one client can make the server hold for a single message.
  uint64_t frame_bytes = 10'485'760;
  // The opening exchange (initialize, its answer, notifications/initialized) must be done this long
  // after the session starts; once serving, no deadline applies.
  std::chrono::milliseconds initialization_timeout{30'000};
  // The pause after a failed accept, so a persistent failure cannot spin the accept task.
  std::chrono::milliseconds accept_pause{200};
};

}  // namespace corvane::mcp
