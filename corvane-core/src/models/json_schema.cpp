// JSON Schemas of records, generated from the same field lists as their writers and readers.

#include "models/json_schema.h"

namespace corvane::models::json_form {

std::string join_lines(Lines lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

nlohmann::json any_json_value_schema() {
  auto any_of = nlohmann::json::array();
  for (const char* type : {"string", "number", "boolean", "null", "object", "array"})
    any_of.push_back({{"type", type}});
  return {{"anyOf", std::move(any_of)}};
}

}  // namespace corvane::models::json_form
