// The shape of a tool answer.

#include "mcp/tools/response.h"

#include <fmt/format.h>

#include "base/json_errors.h"
#include "base/unicode.h"
#include "models/json_text_read.h"

namespace corvane::mcp::tools {

JsonRpcError invalid_params(std::string message) {
  return JsonRpcError{kInvalidParams, std::move(message)};
}

JsonRpcError deserialize_error(std::string_view reason) {
  return invalid_params(fmt::format("failed to deserialize parameters: {}", reason));
}

nlohmann::json CallToolResult::to_json() const {
  auto blocks = nlohmann::json::array();
  for (const auto& block : content) blocks.push_back({{"type", "text"}, {"text", block.text}});
  nlohmann::json out = {{"content", std::move(blocks)}, {"isError", is_error}};
  if (structured_content) out["structuredContent"] = *structured_content;
  return out;
}

void apply(McpResponseShape shape, CallToolResult& answer) {
  switch (shape) {
    case McpResponseShape::Text:
      if (!answer.content.empty()) answer.structured_content.reset();
      return;
    case McpResponseShape::Structured:
      if (answer.structured_content) answer.content.clear();
      return;
    case McpResponseShape::Both:
      return;
  }
}

}  // namespace corvane::mcp::tools

namespace corvane::mcp::tools::response {

namespace jf = models::json_form;

std::expected<TransportArguments, JsonRpcError> read_transport_arguments(
    std::optional<std::string_view> arguments) {
  TransportArguments out;
  if (!arguments) return out;
  // Buffered: the messages carry no position, as the tool input's own reader gives them.
  jf::BufferedReader r(*arguments);
  const auto fail = [](const base::JsonError& e) { return std::unexpected(deserialize_error(e.message)); };
  if (auto b = r.begin_object(); !b) return fail(b.error());
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(key.error());
    if (!*key) break;
    std::optional<nlohmann::json>* slot = nullptr;
    if (**key == kResponseShapeKey) slot = &out.response_shape;
    if (**key == kIncludeOutputSchemaKey) slot = &out.include_output_schema;
    if (slot == nullptr) continue;  // the next next_key() reads over the value
    if (*slot) return fail(r.error_here(base::json_errors::duplicate_field(**key)));
    auto value = jf::read_text_any(r);
    if (!value) return fail(value.error());
    *slot = std::move(*value);
  }
  if (auto f = r.finish(); !f) return fail(f.error());
  return out;
}

std::expected<McpResponseShape, JsonRpcError> take_response_shape(TransportArguments& arguments) {
  const std::optional<nlohmann::json> value = std::exchange(arguments.response_shape, std::nullopt);
  if (!value || value->is_null()) return McpResponseShape::Text;
  if (value->is_string()) {
    const auto shape =
        jf::from_spelling<McpResponseShape>(base::trim_white_space(value->get_ref<const std::string&>()));
    if (shape) return *shape;
  }
  return std::unexpected(
      invalid_params(fmt::format("'{}' must be 'text', 'structured', or 'both'", kResponseShapeKey)));
}

std::expected<bool, JsonRpcError> take_include_output_schema(TransportArguments& arguments) {
  const std::optional<nlohmann::json> value = std::exchange(arguments.include_output_schema, std::nullopt);
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  return std::unexpected(invalid_params(fmt::format("'{}' must be true or false", kIncludeOutputSchemaKey)));
}

TextContent output_schema_content(std::string_view tool, const nlohmann::json* output_schema) {
  const nlohmann::json block = {{"outputSchema", output_schema != nullptr ? *output_schema : nullptr},
                                {"tool", std::string(tool)}};
  return TextContent{jf::write_compact(block)};
}

std::expected<CallToolResult, JsonRpcError> unshaped_answer(nlohmann::json structured) {
  std::string text = jf::write_compact(structured);
  // The writer passes bytes through; a record holding bytes that are not UTF-8 cannot go on the wire.
  if (!base::is_valid_utf8(text))
    return std::unexpected(
        JsonRpcError{kInternalError, "Failed to serialize structured content: a text is not valid UTF-8"});
  CallToolResult out;
  out.content.push_back(TextContent{std::move(text)});
  out.structured_content = std::move(structured);
  return out;
}

}  // namespace corvane::mcp::tools::response
