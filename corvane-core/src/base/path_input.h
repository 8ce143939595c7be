#pragma once
// The character check of a file path named from outside the program: by an agent over MCP, by the
// window through a command, or inside a bundle.

#include <expected>
#include <string>
#include <string_view>

namespace corvane::base {

// Refuses a path holding a control character with "{label} path must not contain control
// characters: {path}" ({path} quoted, its controls escaped). The system's file calls end a path at
// its first NUL, so "/tmp/a.txt\0.json" would pass a check of its extension and then write
// /tmp/a.txt; the other controls name no file a user means and make the path unreadable in an answer.
std::expected<void, std::string> check_path_input(std::string_view path, std::string_view label);

}  // namespace corvane::base
