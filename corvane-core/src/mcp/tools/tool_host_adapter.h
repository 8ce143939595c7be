#pragma once
// The tool handler as the session protocol asks for it: JSON text in, JSON text out. The session
// wraps the text as the "result" member of its answer, or answers with the error.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/tool_host.h"

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools {

class CorvaneToolHandler;

class CorvaneToolHost : public ToolHost {
 public:
  explicit CorvaneToolHost(std::shared_ptr<const CorvaneToolHandler> handler)
      : handler_(std::move(handler)) {}

  // {"tools":[...]}: each tool's "name", "description" and "inputSchema" in that order, schema keys in
  // byte order.
  std::string list_tools_result(const ListToolsContext& context) override;
  // The handler's get_info with `protocol_version`.
  std::string server_info_result(std::string_view protocol_version) const override;
  bool has_tool(std::string_view name) const override;
  // The CallToolResult's JSON text, keys in byte order, or the JSON-RPC error to answer with.
  boost::asio::awaitable<std::expected<std::string, RpcError>> call_tool(CallRequest request,
                                                                         CallContext context) override;

  const CorvaneToolHandler& handler() const { return *handler_; }

 private:
  std::shared_ptr<const CorvaneToolHandler> handler_;
};

// One host per session over the shared state; fails only as CorvaneToolHandler::create does.
std::expected<std::shared_ptr<CorvaneToolHost>, std::string> make_tool_host(
    std::shared_ptr<state::AppState> state);

}  // namespace corvane::mcp::tools
