// The two directions of the relay between the agent's standard streams and the app's socket.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "connect.h"

namespace corvane_mcp {

// Copies from one descriptor to the other until end of input: each chunk read is written whole
// before the next read, and interrupted calls are retried. The error is the first failed read or write.
std::expected<void, OsError> pump(int from, int to, std::span<char> buffer);

// Runs the input direction (standard input to the socket) on its own detached thread and the output
// direction (the socket to standard output) on this one, until the socket reaches end of stream.
// The error is the diagnostic's message.
std::expected<void, std::string> relay(UniqueFd socket);

}  // namespace corvane_mcp
