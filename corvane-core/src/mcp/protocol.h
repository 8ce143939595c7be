#pragma once
// fuzz-target: mcp_message
// The MCP session protocol without I/O: reading one line as a JSON-RPC message, the revision
// choice of the opening exchange, and the answers the session gives itself (everything but
// tools/list and tools/call, which the tool host answers).
//
// A line that is not a message of the protocol ends the session unanswered; the one exception is
// a well-formed notification whose method the protocol does not know, which is skipped.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/tool_host.h"

namespace corvane::mcp {

// The revision this server speaks.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

struct Message {
  enum class Kind : uint8_t { Request, Notification, Response };
  Kind kind = Kind::Request;
  std::string id;      // the "id" as JSON text (requests and responses)
  std::string method;  // requests and notifications
  // The "params" object as JSON text; absent when missing or null.
  std::optional<std::string> params;
};

// A well-formed notification of a method the protocol does not know.
struct SkippedNotification {
  std::string method;
};

using ReadOutcome = std::variant<Message, SkippedNotification>;

// Reads one line (its line feed and a carriage return before it already cut off). The error is the
// reader's complaint, for the log.
std::expected<ReadOutcome, std::string> read_message(std::string_view line);

// How a message shows in the two "but received: " failure texts.
std::string describe_message(const Message& message);

// The revisions this server can speak, oldest first; the last is kProtocolVersion.
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

// The revision an opening `initialize` settles on: the client's when the server speaks it, else
// ours, so the answer never names a revision the server does not speak. No request is refused:
// the client decides whether it can go on with ours.
std::string choose_protocol_version(std::string_view requested);

// The parts of `initialize` params the session keeps. Fails (the line is unreadable) when the
// params do not hold protocolVersion, capabilities and clientInfo with its name and version.
std::expected<ClientInfo, std::string> read_initialize_params(const std::optional<std::string>& params);

// The tools/call params: name, arguments (an object or null), whether a "task" entry is there.
struct CallParams {
  CallRequest request;
  bool task = false;
};
std::expected<CallParams, std::string> read_call_params(const std::optional<std::string>& params);

// The id a notifications/cancelled names, as JSON text.
std::expected<std::string, std::string> read_cancelled_request_id(const std::optional<std::string>& params);

// Whether the protocol knows the method as a request or as a notification.
bool is_request_method(std::string_view method);
bool is_notification_method(std::string_view method);

// The answer to a request other than initialize, tools/list and tools/call: the result text or the
// error (-32601 with the method as message for anything not served).
std::expected<std::string, RpcError> answer_basic_request(std::string_view method);

// Whole answer lines, without the line feed.
std::string result_line(std::string_view id, std::string_view result);
std::string error_line(std::string_view id, const RpcError& error);

}  // namespace corvane::mcp
