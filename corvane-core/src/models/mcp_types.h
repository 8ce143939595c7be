#pragma once
// What the MCP server tells of the clients it has seen: the family a client belongs to, told from the
// name it reports, and the version it reported once it passes as a plain version text. The record
// kept per family, McpClientConnection, lives with the MCP settings in state/mcp/mcp.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.h"
#include "models/json_form.h"

namespace corvane::mcp {

// The family of an MCP client, told from the name it reports in `clientInfo`.
enum class McpClientTarget : uint8_t { VsCode, Cursor, Codex, ClaudeCode, JetBrains, Other };

// The scope of a client configuration; only the front end's connect action carries it.
enum class McpClientScope : uint8_t { User, Workspace };

}  // namespace corvane::mcp

template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::McpClientTarget> {
  static constexpr std::string_view kName = "McpClientTarget";
  static constexpr std::array<std::string_view, 6> kSpellings = {"vscode",      "cursor",    "codex",
                                                                 "claude-code", "jetbrains", "other"};
};

template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::McpClientScope> {
  static constexpr std::string_view kName = "McpClientScope";
  static constexpr std::array<std::string_view, 2> kSpellings = {"user", "workspace"};
};

namespace corvane::mcp {

// Trims white space; an empty name or one over 128 bytes is Other; otherwise the first family whose
// marker the ASCII-lowered name contains (cursor, codex, claude, VS Code's, JetBrains' IDEs), else Other.
McpClientTarget client_target_from_reported_name(std::string_view name);

// RFC 3339 in UTC with the offset written "+00:00" and 0, 3, 6 or 9 fraction digits: the time form of
// every MCP record.
std::string mcp_time_text(base::Timestamp at);
// Whole milliseconds from `from` to `to`, truncated toward zero (negative when `to` is earlier): the
// duration form of every MCP record.
int64_t mcp_millis_between(base::Timestamp from, base::Timestamp to);

namespace types {

// Trims white space; the result is the version when it is 1 to 32 bytes of ASCII letters, digits and
// ". + - _". Anything else gives no version: the text is refused whole, never filtered.
std::optional<std::string> sanitize_client_version(std::string_view version);

}  // namespace types

}  // namespace corvane::mcp
