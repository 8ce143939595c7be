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

// Reads one whole JSON document with the streaming reader, so its messages are those of every other
// JSON text read (ending " at line L column C"; "trailing characters" for anything but JSON
// whitespace after the value; a byte order mark refused like any byte that cannot start a value).
// A key given twice keeps the later value.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view bytes);
// The same, except that a key given twice in any object fails with "duplicate field `key`" at that
// key, for records that must refuse it.
std::expected<nlohmann::json, std::string> parse_json_text_unique_keys(std::string_view bytes);

}  // namespace corvane::storage::persistence
