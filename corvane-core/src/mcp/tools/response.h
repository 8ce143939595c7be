#pragma once
// The shape of a tool answer. Every answer starts as one text block holding the output record's compact
// JSON plus the same record as structuredContent; the agent's `responseShape` then keeps the text, the
// structured form or both, and `includeOutputSchema` appends the tool's output schema as a last text
// block. The two transport arguments are taken from the top level of the call's arguments text before
// the tool reads its own input there (which ignores them, as it ignores every key it does not define).

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_form.h"

namespace corvane::mcp::tools {

inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Whether a page of `count` entries starting at `offset` leaves any of `total` after it.
inline bool page_has_more(uint64_t offset, uint64_t count, uint64_t total) {
  return offset < total && count < total - offset;
}

// A JSON-RPC error answer: code and message, never data.
struct JsonRpcError {
  int code = kInternalError;
  std::string message;

  nlohmann::json to_json() const { return {{"code", code}, {"message", message}}; }
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

JsonRpcError invalid_params(std::string message);
// -32602 "failed to deserialize parameters: {reason}".
JsonRpcError deserialize_error(std::string_view reason);

// MCP text content: {"type": "text", "text": ...}, no annotations.
struct TextContent {
  std::string text;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};

// The MCP CallToolResult. No answer built here sets isError: failed operations travel inside the
// output record.
struct CallToolResult {
  std::vector<TextContent> content;
  std::optional<nlohmann::json> structured_content;
  bool is_error = false;

  // Keys in byte order: "content", "isError", "structuredContent" (when present).
  nlohmann::json to_json() const;
};

enum class McpResponseShape : uint8_t { Text, Structured, Both };

// "text": drops structuredContent when there is content; "structured": empties content when there is
// structuredContent; "both": changes nothing.
void apply(McpResponseShape shape, CallToolResult& answer);

}  // namespace corvane::mcp::tools

template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::tools::McpResponseShape> {
  static constexpr std::string_view kName = "McpResponseShape";
  static constexpr std::array<std::string_view, 3> kSpellings = {"text", "structured", "both"};
};

namespace corvane::mcp::tools::response {

inline constexpr std::string_view kResponseShapeKey = "responseShape";
inline constexpr std::string_view kIncludeOutputSchemaKey = "includeOutputSchema";

// The values of the two transport arguments found at the top level of the arguments object; a key
// that is absent leaves its value empty. Each take_ below removes the value it reads.
struct TransportArguments {
  std::optional<nlohmann::json> response_shape;
  std::optional<nlohmann::json> include_output_schema;
};

// Reads the top level of the arguments text (none reads as {}). Anything but an object, and a
// transport key given twice, is refused as the tool's input would be: -32602 "failed to deserialize
// parameters: {reason}".
std::expected<TransportArguments, JsonRpcError> read_transport_arguments(
    std::optional<std::string_view> arguments);

// Absent or null: text. A string trimmed of Unicode white space and then exactly "text", "structured" or
// "both" gives that shape; anything else is -32602 "'responseShape' must be 'text', 'structured', or
// 'both'".
std::expected<McpResponseShape, JsonRpcError> take_response_shape(TransportArguments& arguments);
// Absent or null: false; a boolean gives itself; anything else is -32602 "'includeOutputSchema' must be
// true or false".
std::expected<bool, JsonRpcError> take_include_output_schema(TransportArguments& arguments);

// The block {"outputSchema": <schema or null>, "tool": <name>} as compact JSON text.
TextContent output_schema_content(std::string_view tool, const nlohmann::json* output_schema);

// The unshaped answer of a tool's output record, given as its value tree: one text block of compact
// JSON with keys in byte order, and the object as structuredContent. Text that would not be valid
// UTF-8 is -32603 "Failed to serialize structured content: {reason}".
std::expected<CallToolResult, JsonRpcError> unshaped_answer(nlohmann::json structured);

}  // namespace corvane::mcp::tools::response
