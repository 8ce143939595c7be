#pragma once
// The tool table's rows: each row names a handler method of CorvaneToolHandler, whose signature gives
// the tool's input and output records and its kind. A row instantiates the record's reader, writer and
// both schemas, so the rows are spread over one source per tool group (table/*.cpp), which compile
// side by side instead of as one long file.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/blocking_pool.h"
#include "base/run_blocking.h"
#include "mcp/tools/tool_handler.h"
#include "models/json_schema.h"
#include "models/json_text_read.h"

namespace corvane::mcp::tools::table {

namespace jf = models::json_form;
using boost::asio::awaitable;

// Each group's rows, added to the registry; the first failing row's error.
std::expected<void, std::string> add_capture_tools(ToolRegistry& registry);
std::expected<void, std::string> add_rule_tools(ToolRegistry& registry);
std::expected<void, std::string> add_throttle_script_and_rule_set_tools(ToolRegistry& registry);
std::expected<void, std::string> add_workspace_tools(ToolRegistry& registry);
std::expected<void, std::string> add_runtime_tools(ToolRegistry& registry);

// What a handler method's signature says about its tool.
template <class M>
struct HandlerTraits;

template <class Out, class In>
struct HandlerTraits<Out (CorvaneToolHandler::*)(In) const> {
  using Input = In;
  using Output = Out;
  static constexpr ToolKind kKind = ToolKind::Sync;
};

template <class Out, class In>
struct HandlerTraits<awaitable<Out> (CorvaneToolHandler::*)(In) const> {
  using Input = In;
  using Output = Out;
  static constexpr ToolKind kKind = ToolKind::Async;
};

template <class Out, class In>
struct HandlerTraits<std::expected<Out, JsonRpcError> (CorvaneToolHandler::*)(In) const> {
  using Input = In;
  using Output = Out;
  static constexpr ToolKind kKind = ToolKind::SyncOrError;
};

// Each record's schema is generated once and shared by every tool that uses the record.
template <class R>
const SharedSchema& input_schema_of() {
  static const SharedSchema kSchema =
      std::make_shared<const nlohmann::json>(jf::document_schema<R>(jf::SchemaMode::Input));
  return kSchema;
}

template <class R>
const SharedSchema& output_schema_of() {
  static const SharedSchema kSchema =
      std::make_shared<const nlohmann::json>(jf::document_schema<R>(jf::SchemaMode::Output));
  return kSchema;
}

// The six rule listings answer a failure as an error: -32602 for a Workspace, or a filter's
// Scenario, that does not exist (the caller's to mend), -32603 for anything else.
JsonRpcError listing_error(JsonRpcError error);

template <auto Method, ToolRuns Runs>
awaitable<ToolOutcome> call_route(std::shared_ptr<const CorvaneToolHandler> handler,
                                  std::string_view arguments) {
  using Traits = HandlerTraits<decltype(Method)>;
  using Input = typename Traits::Input;
  using Output = typename Traits::Output;
  auto input = jf::from_buffered<Input>(arguments);
  if (!input) co_return std::unexpected(deserialize_error(input.error()));

  std::optional<Output> output;
  // Every awaitable is named before its co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  if constexpr (Traits::kKind == ToolKind::Async) {
    auto pending = ((*handler).*Method)(std::move(*input));
    auto awaited = await_async_body(std::move(pending));
    auto result = co_await std::move(awaited);
    if (!result) co_return std::unexpected(std::move(result.error()));
    output = std::move(*result);
  } else {
    using Result = std::invoke_result_t<decltype(Method), const CorvaneToolHandler&, Input>;
    std::optional<Result> result;
    if constexpr (Runs == ToolRuns::BlockingPool) {
      auto work = [handler, in = std::move(*input)]() mutable { return ((*handler).*Method)(std::move(in)); };
      auto pending = base::run_blocking(handler->blocking_pool(), std::move(work));
      result = co_await std::move(pending);
    } else {
      result = ((*handler).*Method)(std::move(*input));
    }
    if constexpr (Traits::kKind == ToolKind::SyncOrError) {
      if (!*result) co_return std::unexpected(listing_error(std::move(result->error())));
      output = std::move(**result);
    } else {
      output = std::move(*result);
    }
  }
  co_return response::unshaped_answer(jf::to_value_tree(*output));
}

// The record's namespace-qualified name, as the compiler spells T in this function's signature.
template <class T>
std::string qualified_name() {
  const std::string_view signature = __PRETTY_FUNCTION__;
  const std::size_t start = signature.find("T = ") + 4;
  return std::string(signature.substr(start, signature.find_first_of(";]", start) - start));
}

// One row of the table: the name an agent calls, the description it reads, the handler method (whose
// signature names the input and output records and the kind) and where a synchronous body runs.
template <auto Method, ToolRuns Runs = ToolRuns::Runtime>
std::expected<void, std::string> add_row(ToolRegistry& registry, std::string_view name,
                                         std::string_view description) {
  using Traits = HandlerTraits<decltype(Method)>;
  using Input = typename Traits::Input;
  using Output = typename Traits::Output;
  static_assert(Runs == ToolRuns::Runtime || Traits::kKind != ToolKind::Async,
                "an asynchronous body places its own blocking work");
  const SharedSchema& output = output_schema_of<Output>();
  const auto type = output->find("type");
  if (type == output->end() || *type != "object") {
    const std::string_view wrapper =
        Traits::kKind == ToolKind::SyncOrError ? "Result<Json<{}>, E>" : "Json<{}>";
    return std::unexpected(fmt::format("Invalid output schema for {}: {}",
                                       fmt::format(fmt::runtime(wrapper), qualified_name<Output>()),
                                       "the top-level \"type\" is not \"object\""));
  }
  registry.add(ToolRoute{ToolAttributes{name, description, input_schema_of<Input>(), output, Input::kName,
                                        Output::kName, Traits::kKind, Runs},
                         &call_route<Method, Runs>});
  return {};
}

// Every row is added before the first failure is answered, as one table.
inline std::expected<void, std::string> first_failure(
    std::initializer_list<std::expected<void, std::string>> rows) {
  for (const auto& row : rows) {
    if (!row) return std::unexpected(row.error());
  }
  return {};
}

}  // namespace corvane::mcp::tools::table
