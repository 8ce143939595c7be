#pragma once
// The tool handler as the session protocol asks for it: JSON text in, JSON text out. The session
// wraps the text as the "result" member of its answer, or answers with the error.
//
// The session's interface (mcp::ToolHost, with its request and context records) comes with the
// session protocol; until both meet, the records below stand in for its own with the members this
// host reads, and CorvaneToolHost has its methods without deriving from it. Meeting means: drop the
// stand-ins, include "mcp/tool_host.h", derive from ToolHost and mark the four methods override.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools {

class CorvaneToolHandler;

// --- stand-ins for the session's records (mcp/tool_host.h) ---
struct ListToolsContext {};
struct CallContext {
  std::string request_id;  // the request's "id" as the JSON text the client sent
};
struct CallRequest {
  std::string name;
  std::optional<std::string> arguments;  // the "arguments" object's text; absent when missing or null
};
struct RpcError {
  int code = 0;
  std::string message;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

class CorvaneToolHost {
 public:
  explicit CorvaneToolHost(std::shared_ptr<const CorvaneToolHandler> handler)
      : handler_(std::move(handler)) {}
  virtual ~CorvaneToolHost() = default;

  // {"tools":[...]}, keys in byte order.
  std::string list_tools_result(const ListToolsContext& context);
  bool has_tool(std::string_view name) const;
  // The CallToolResult's JSON text, keys in byte order, or the JSON-RPC error to answer with.
  boost::asio::awaitable<std::expected<std::string, RpcError>> call_tool(CallRequest request,
                                                                         CallContext context);

  const CorvaneToolHandler& handler() const { return *handler_; }

 private:
  std::shared_ptr<const CorvaneToolHandler> handler_;
};

// One host per session over the shared state; fails only as CorvaneToolHandler::create does.
std::expected<std::shared_ptr<CorvaneToolHost>, std::string> make_tool_host(
    std::shared_ptr<state::AppState> state);

}  // namespace corvane::mcp::tools
