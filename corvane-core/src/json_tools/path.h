#pragma once
// Normalized paths as the JSON tools write them: $ for the root, [3] per array step, ['key'] per
// member step, never the dotted form.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::json_tools::path {

// The member step of `key`: ['...'] with tab, line feed and carriage return as \t \n \r, a single
// quote as \' and a backslash as \\; every other character as it is.
std::string escape_member(std::string_view key);
void append_member(std::string& path, std::string_view key);
void append_index(std::string& path, std::size_t index);

}  // namespace corvane::json_tools::path
