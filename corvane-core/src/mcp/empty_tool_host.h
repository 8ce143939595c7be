#pragma once
// The tool host of a program that registers no tools: an empty catalog, and every call answered
// -32602 "tool not found", as a call naming an unregistered tool is.

#include "mcp/tool_host.h"

namespace corvane::mcp {

class EmptyToolHost final : public ToolHost {
 public:
  std::string list_tools_result(const ListToolsContext& context) override;
  bool has_tool(std::string_view name) const override;
  boost::asio::awaitable<std::expected<std::string, RpcError>> call_tool(CallRequest request,
                                                                         CallContext context) override;
};

ToolHostFactory empty_tool_host_factory();

}  // namespace corvane::mcp
