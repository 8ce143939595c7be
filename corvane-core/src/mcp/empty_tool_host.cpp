// The tool host of a program that registers no tools.

#include "mcp/empty_tool_host.h"

#include <boost/asio/use_awaitable.hpp>

namespace corvane::mcp {

std::string EmptyToolHost::list_tools_result(const ListToolsContext&) {
  return R"({"tools":[]})";
}

bool EmptyToolHost::has_tool(std::string_view) const {
  return false;
}

boost::asio::awaitable<std::expected<std::string, RpcError>> EmptyToolHost::call_tool(CallRequest,
                                                                                      CallContext) {
  std::expected<std::string, RpcError> answer(std::unexpect, kInvalidParams, "tool not found");
  co_return answer;
}

ToolHostFactory empty_tool_host_factory() {
  return []() -> std::expected<std::shared_ptr<ToolHost>, std::string> {
    return std::make_shared<EmptyToolHost>();
  };
}

}  // namespace corvane::mcp
