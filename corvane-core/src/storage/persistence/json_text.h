#pragma once
// fuzz-target: state_file_text
// JSON text as state files hold it, for callers whose values are nlohmann value trees. Record types
// bring their own writers and readers; these serve the rest.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace corvane::storage::persistence {

// A value's file text, or the writer's message.
using Serialized = std::expected<std::string, std::string>;

// Pretty text with a two-space indent and no line break after the last bracket; [] and {} when empty.
// Fails on strings that are not UTF-8.
Serialized to_pretty_json(const nlohmann::json& value);

// Reads one whole JSON document. Messages end with " at line L column C"; bytes after the value other
// than JSON whitespace give "trailing characters", and a byte order mark is refused like any other
// byte that cannot start a value.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view bytes);

}  // namespace corvane::storage::persistence
