// What the bridge and the Corvane app agree on, and the bridge's own fixed values. This header
// needs only the standard library, so the engine's tests can include it to check that both sides
// still compute the same socket path.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_version.h"

namespace corvane_mcp::contract {

inline constexpr std::string_view kVersionText = "corvane-mcp " CORVANE_VERSION;
inline constexpr std::string_view kSocketFlag = "--socket";
inline constexpr std::string_view kSocketKind = "Unix domain socket";
inline constexpr std::string_view kSocketEnv = "CORVANE_MCP_SOCKET";

// The app's data directory under $HOME (the engine's state::kDataDirUnderHome; a test holds the
// two equal) and where its MCP server listens inside it.
inline constexpr std::string_view kDataDirUnderHome = "Library/Application Support/com.halvik.corvane";
inline constexpr std::string_view kSocketUnderDataDir = "mcp/default.sock";

inline constexpr std::chrono::seconds kConnectDeadline{10};
inline constexpr std::chrono::milliseconds kRetryInterval{200};
inline constexpr std::size_t kChunkBytes = 65'536;
// How long the app may still answer after the agent's input ended.
inline constexpr std::chrono::seconds kInputEndWait{5};
inline constexpr std::string_view kInputThreadName = "corvane-mcp-stdin";

// $HOME joined with the data directory and the socket's place in it, as operating-system bytes;
// nothing when HOME is unset or empty.
std::optional<std::string> default_socket_path();

}  // namespace corvane_mcp::contract
