// The tool handler as the session protocol asks for it.

#include "mcp/tools/tool_host_adapter.h"

#include "mcp/identity.h"
#include "mcp/protocol.h"
#include "mcp/tools/catalog.h"
#include "mcp/tools/tool_handler.h"
#include "models/json_form.h"

namespace corvane::mcp::tools {

identity::ServerInformation CorvaneToolHandler::get_info() const {
  return identity::server_information(kProtocolVersion);
}

std::string CorvaneToolHost::server_info_result(std::string_view protocol_version) const {
  identity::ServerInformation info = handler_->get_info();
  info.protocol_version = std::string(protocol_version);
  return models::json_form::write_compact(info);
}

std::string CorvaneToolHost::list_tools_result(const ListToolsContext&) {
  return catalog::tools_list_text(handler_->list_tools().at("tools"));
}

bool CorvaneToolHost::has_tool(std::string_view name) const {
  return handler_->registry().find(name) != nullptr;
}

boost::asio::awaitable<std::expected<std::string, RpcError>> CorvaneToolHost::call_tool(CallRequest request,
                                                                                        CallContext context) {
  RequestContext forwarded{std::move(context.request_id)};
  // Named before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto pending =
      handler_->call_tool(std::move(request.name), std::move(request.arguments), std::move(forwarded));
  ToolOutcome outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(RpcError{outcome.error().code, std::move(outcome.error().message)});
  co_return models::json_form::write_compact(outcome->to_json());
}

std::expected<std::shared_ptr<CorvaneToolHost>, std::string> make_tool_host(
    std::shared_ptr<state::AppState> state) {
  auto handler = CorvaneToolHandler::create(std::move(state));
  if (!handler) return std::unexpected(std::move(handler.error()));
  return std::make_shared<CorvaneToolHost>(std::move(*handler));
}

}  // namespace corvane::mcp::tools
