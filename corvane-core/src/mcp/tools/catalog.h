#pragma once
// The tool catalog agents read from tools/list: the registry's tools sorted by name, each input schema
// rewritten for agents (a nullable type becomes an "anyOf" of the type and null; the two transport
// arguments are added) and no output schema, which a call can ask for with includeOutputSchema.
// Built once per process from the first registry asked; the registry's own schemas stay as they are.

#include <nlohmann/json.hpp>

#include <string>

namespace corvane::mcp::tools {

class ToolRegistry;
struct ToolAttributes;

namespace catalog {

// Rewrites the schema and every subschema below it, each parent before its children.
nlohmann::json split_nullable_types(nlohmann::json schema);
// Rewrites the one schema in place, not its subschemas: {"type": [T, "null"], ...} (either order)
// becomes the annotations beside {"anyOf": [{"type": T, ...}, {"type": "null"}]}, an "enum" losing its
// nulls. Left alone without exactly that pair, with an "enum" list holding no null, or with any of
// "const", "not", "allOf", "anyOf", "oneOf", "$ref", "$dynamicRef", "if".
void split_nullable_type(nlohmann::json& schema);
// Adds `responseShape` and `includeOutputSchema` under "properties" (made when missing; nothing is
// added when it is not an object). "required" is left as it is.
void add_transport_arguments(nlohmann::json& input_schema);

// One advertised tool: {"description", "inputSchema", "name"}.
nlohmann::json advertised_tool(const ToolAttributes& tool);
// A copy of the process's catalog, built from `registry` on the first call.
nlohmann::json advertised_tools(const ToolRegistry& registry);
// The tools/list result as text: {"tools":[...]}, each tool's members written "name", "description",
// "inputSchema" in that order (the order agents read them in), the members of every schema in byte order.
std::string tools_list_text(const nlohmann::json& tools);

}  // namespace catalog
}  // namespace corvane::mcp::tools
