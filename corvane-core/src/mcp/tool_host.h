#pragma once
// What an MCP session asks of the tools behind it. The session protocol (framing, the
// initialization exchange, every method other than tools/list and tools/call) is the session's;
// the catalog and the tool bodies answer through this interface. One host is made per session,
// when the session starts, and serves that session alone; its requests may call into it
// concurrently (several tools/call in flight at once), so a host keeps no per-call state.
//
// Results travel as JSON text: the host writes the whole "result" member of the answer, the
// session wraps it as {"jsonrpc":"2.0","id":...,"result":<text>} and never looks inside.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::mcp {

// What the client told about itself in its first `initialize` request; a later `initialize`
// never replaces it.
struct ClientInfo {
  std::string name;              // clientInfo.name
  std::string version;           // clientInfo.version
  std::string protocol_version;  // the revision the client asked for, as received
  std::string capabilities;      // the "capabilities" object, as the JSON text the client sent
};

// What one session knows once its initialization exchange is done. Lives as long as the session.
struct SessionInfo {
  ClientInfo client;
  // The revision the opening exchange settled on: the client's when the server speaks it, else
  // ours (kProtocolVersion in protocol.h).
  std::string protocol_version;
};

// A JSON-RPC error answer: {"code":code,"message":message}, no "data".
struct RpcError {
  int code = 0;
  std::string message;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kMethodNotFound = -32601;

// Set once the client cancels the request (notifications/cancelled naming its id) or the session
// ends. A tool may look at it; the client's cancel stops nothing: the call runs on to its end, its
// answer is not sent, and its place among the session's calls goes at once to the next one. The
// session's end also cancels the call's task, which ends at its next suspension.
class CallCancellation {
 public:
  CallCancellation() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  bool requested() const { return flag_->load(std::memory_order_acquire); }
  void request() const { flag_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct ListToolsContext {
  const SessionInfo& session;
};

struct CallContext {
  std::shared_ptr<const SessionInfo> session;
  std::string request_id;  // the request's "id" as the JSON text the client sent (a number or a string)
  CallCancellation cancellation;
};

// One tools/call request as the client sent it.
struct CallRequest {
  std::string name;
  // The "arguments" member exactly as its JSON text stood in the request line (key order and any
  // repeated key kept, for the input readers to judge); absent when the member is missing or null.
  // Always an object when present: any other kind makes the request line unreadable.
  std::optional<std::string> arguments;
};

class ToolHost {
 public:
  virtual ~ToolHost() = default;

  // The JSON text of the tools/list result, {"tools":[...]}. Never fails; a "cursor" is not passed
  // on, since the catalog is never paged.
  virtual std::string list_tools_result(const ListToolsContext& context) = 0;

  // The JSON text of the `initialize` result naming `protocol_version`; the server's own identity
  // unless a host has its own.
  virtual std::string server_info_result(std::string_view protocol_version) const;

  // Whether a tool of exactly this name is registered. The session asks before every tools/call
  // that carries a "task" entry: no tool runs as a task, so such a call is refused with
  // -32602 "Tool does not support task-based invocation" for a registered name and
  // -32603 "Task processing not implemented" for any other, and never reaches call_tool.
  virtual bool has_tool(std::string_view name) const = 0;

  // The JSON text of the tools/call result (a CallToolResult object), or the error to answer with,
  // for instance {-32602, "tool not found"}. Runs on the shared runtime; the session awaits it on
  // a task of its own, so it may suspend for as long as the tool needs, until the session ends.
  virtual boost::asio::awaitable<std::expected<std::string, RpcError>> call_tool(CallRequest request,
                                                                                 CallContext context) = 0;
};

// Makes the host of a new session; called once per admitted connection. The error says why the
// tools cannot be built, a fault of the program: that session is not served.
using ToolHostFactory = std::function<std::expected<std::shared_ptr<ToolHost>, std::string>()>;

}  // namespace corvane::mcp
