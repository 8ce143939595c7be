#pragma once
// The tool registry: one route per tool, each made from one row (name, description, the handler
// method of CorvaneToolHandler). The method's signature gives the input and output records and the
// kind; both schemas are generated from those records' json_fields, the same lists their readers and
// writers walk, so a schema cannot drift from what a call accepts or returns.

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception_text.h"
#include "mcp/tools/response.h"

namespace corvane::mcp::tools {

class CorvaneToolHandler;

enum class ToolKind : uint8_t {
  Sync,         // the handler returns the output record
  Async,        // the handler is a coroutine that completes with the output record
  SyncOrError,  // the handler returns the output record or a JSON-RPC error (the rule listings)
};

// Where a synchronous handler runs. Bodies that take the workspace mutation lock or touch files go to
// the blocking pool so that no runtime thread waits on them.
enum class ToolRuns : uint8_t { Runtime, BlockingPool };

using SharedSchema = std::shared_ptr<const nlohmann::json>;
using ToolOutcome = std::expected<CallToolResult, JsonRpcError>;

struct ToolAttributes {
  std::string_view name;
  std::string_view description;
  SharedSchema input_schema;   // draft 2020-12, shared by every tool with the same input record
  SharedSchema output_schema;  // likewise
  std::string_view input_record;
  std::string_view output_record;
  ToolKind kind = ToolKind::Sync;
  ToolRuns runs = ToolRuns::Runtime;

  // The MCP Tool object as registered: name, description, inputSchema, outputSchema.
  nlohmann::json to_json() const;
};

// Reads the tool's input record from the arguments text, runs the handler method and turns its output
// record into the unshaped answer. A decoding failure is -32602 "failed to deserialize parameters: ...".
using CallAdapter = boost::asio::awaitable<ToolOutcome> (*)(std::shared_ptr<const CorvaneToolHandler> handler,
                                                            std::string_view arguments);

struct ToolRoute {
  ToolAttributes attributes;
  CallAdapter call = nullptr;
};

// The asynchronous road around a body: a body that throws ends its call with -32603 "Tool task
// failed: {error}" (the runtime's description of the error), once, instead of leaving the call
// unanswered. A cancellation (the session ended mid-call) is passed on: nobody is left to answer.
template <class Output>
boost::asio::awaitable<std::expected<Output, JsonRpcError>> await_async_body(
    boost::asio::awaitable<Output> body);

class ToolRegistry {
 public:
  // A route already stored under the name is replaced.
  void add(ToolRoute route);
  // Exact, case-sensitive.
  const ToolRoute* find(std::string_view name) const;
  // Every tool, sorted by name in byte order.
  std::vector<const ToolAttributes*> list() const;
  std::size_t size() const { return routes_.size(); }

 private:
  std::map<std::string, ToolRoute, std::less<>> routes_;
};

namespace async_road {
bool is_cancellation(const std::exception_ptr& error);
}  // namespace async_road

template <class Output>
boost::asio::awaitable<std::expected<Output, JsonRpcError>> await_async_body(
    boost::asio::awaitable<Output> body) {
  std::exception_ptr thrown;
  std::optional<Output> output;
  try {
    output.emplace(co_await std::move(body));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    if (async_road::is_cancellation(thrown)) std::rethrow_exception(thrown);
    co_return std::unexpected(
        JsonRpcError{kInternalError, "Tool task failed: " + base::exception_text(thrown)});
  }
  co_return std::move(*output);
}

}  // namespace corvane::mcp::tools
