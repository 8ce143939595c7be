// The tool catalog agents read from tools/list.

#include "mcp/tools/catalog.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "mcp/tools/registry.h"
#include "mcp/tools/response.h"
#include "models/json_form.h"

namespace corvane::mcp::tools::catalog {

namespace {

using J = nlohmann::json;

// Stay beside the new "anyOf" when a nullable schema is split.
constexpr std::array<std::string_view, 14> kAnnotationKeywords = {
    "$id",   "$schema",     "$anchor", "$dynamicAnchor", "$comment", "$defs",     "definitions",
    "title", "description", "default", "examples",       "readOnly", "writeOnly", "deprecated"};

// A schema holding one of these already says how null fits, or cannot be split safely.
constexpr std::array<std::string_view, 8> kBlockingKeywords = {"const", "not",  "allOf",       "anyOf",
                                                               "oneOf", "$ref", "$dynamicRef", "if"};

constexpr std::array<std::string_view, 8> kSingleSubschema = {
    "not", "if", "then", "else", "contains", "propertyNames", "additionalItems", "additionalProperties"};
constexpr std::array<std::string_view, 4> kListOfSubschemas = {"allOf", "anyOf", "oneOf", "prefixItems"};
constexpr std::array<std::string_view, 4> kMapOfSubschemas = {"properties", "patternProperties", "$defs",
                                                              "definitions"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& words, std::string_view key) {
  return std::find(words.begin(), words.end(), key) != words.end();
}

void visit_subschemas(J& schema);

// A subschema is an object or a boolean; a boolean is left as it is.
void rewrite_subschema(J& schema) {
  if (!schema.is_object()) return;
  split_nullable_type(schema);
  visit_subschemas(schema);
}

void visit_subschemas(J& schema) {
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    J& value = *it;
    if (is_one_of(kSingleSubschema, key)) {
      rewrite_subschema(value);
    } else if (is_one_of(kListOfSubschemas, key)) {
      if (value.is_array())
        for (J& item : value) rewrite_subschema(item);
    } else if (key == "items") {
      if (value.is_array()) {
        for (J& item : value) rewrite_subschema(item);
      } else {
        rewrite_subschema(value);
      }
    } else if (is_one_of(kMapOfSubschemas, key)) {
      if (value.is_object())
        for (auto& [name, item] : value.items()) rewrite_subschema(item);
    }
  }
}

J transport_argument_schemas_response_shape() {
  return {{"type", "string"},
          {"enum", J::array({"text", "structured", "both"})},
          {"description", "Result delivery. Defaults to text."}};
}

J transport_argument_schemas_include_output_schema() {
  return {{"type", "boolean"}, {"description", "Append this tool's output schema to the result."}};
}

}  // namespace

void split_nullable_type(J& schema) {
  if (!schema.is_object() || schema.empty()) return;
  const auto type = schema.find("type");
  if (type == schema.end() || !type->is_array() || type->size() != 2) return;
  const J& first = (*type)[0];
  const J& second = (*type)[1];
  if (!first.is_string() || !second.is_string()) return;
  const bool first_null = first == "null";
  const bool second_null = second == "null";
  if (first_null == second_null) return;
  const std::string other = first_null ? second.get<std::string>() : first.get<std::string>();
  if (const auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    if (std::none_of(e->begin(), e->end(), [](const J& v) { return v.is_null(); })) return;
  }
  for (const auto word : kBlockingKeywords)
    if (schema.contains(word)) return;

  J outer = J::object();
  J branch = J::object();
  for (auto& [key, value] : schema.items())
    (is_one_of(kAnnotationKeywords, key) ? outer : branch)[key] = std::move(value);
  branch["type"] = other;
  if (const auto e = branch.find("enum"); e != branch.end() && e->is_array()) {
    J kept = J::array();
    for (J& v : *e)
      if (!v.is_null()) kept.push_back(std::move(v));
    *e = std::move(kept);
  }
  outer["anyOf"] = J::array({std::move(branch), {{"type", "null"}}});
  schema = std::move(outer);
}

J split_nullable_types(J schema) {
  if (!schema.is_object()) return schema;
  // Children moved into the new "anyOf" branch are visited there.
  split_nullable_type(schema);
  visit_subschemas(schema);
  return schema;
}

void add_transport_arguments(J& input_schema) {
  if (!input_schema.is_object()) return;
  auto properties = input_schema.find("properties");
  if (properties == input_schema.end()) {
    input_schema["properties"] = J::object();
    properties = input_schema.find("properties");
  }
  if (!properties->is_object()) return;
  (*properties)[std::string(response::kResponseShapeKey)] = transport_argument_schemas_response_shape();
  (*properties)[std::string(response::kIncludeOutputSchemaKey)] =
      transport_argument_schemas_include_output_schema();
}

J advertised_tool(const ToolAttributes& tool) {
  J input = split_nullable_types(*tool.input_schema);
  add_transport_arguments(input);
  return {{"name", std::string(tool.name)},
          {"description", std::string(tool.description)},
          {"inputSchema", std::move(input)}};
}

J advertised_tools(const ToolRegistry& registry) {
  // A function-local static: concurrent first callers wait for the one build, later ones only copy.
  static const J kCatalog = [&registry] {
    J tools = J::array();
    for (const ToolAttributes* tool : registry.list()) tools.push_back(advertised_tool(*tool));
    return tools;
  }();
  return kCatalog;
}

std::string tools_list_text(const J& tools) {
  namespace jf = models::json_form;
  std::string out = R"({"tools":[)";
  bool first = true;
  for (const J& tool : tools) {
    if (!first) out += ',';
    first = false;
    out += R"({"name":)";
    out += jf::write_compact(tool.at("name"));
    out += R"(,"description":)";
    out += jf::write_compact(tool.at("description"));
    out += R"(,"inputSchema":)";
    out += jf::write_compact(tool.at("inputSchema"));
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace corvane::mcp::tools::catalog
