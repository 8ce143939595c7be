#pragma once
// Which of the shell's own commands ("plugin:" + family + "|" + command) a page may call. One
// grant covers every listed command: callers local to our own pages, in windows whose label
// matches one of seven patterns. The program's own commands are not in the tables; they go to the
// IPC dispatcher unchecked by label. Two families are narrowed by scope: fs to what the page needs
// (shell/fs_commands.h), the opener to mail, telephone and web links.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::context {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// Whole-label globs: "*" any run (the empty one too), every other character itself, case counts.
bool glob_match(std::string_view pattern, std::string_view text);

std::span<const std::string_view> window_label_patterns();
// The granted shell commands, sorted by byte order.
std::span<const std::string_view> allowed_commands();

// Where a call comes from: a page of ours (served by our scheme, in a top frame we gave the
// client to) or anything else.
enum class Caller { Local, Remote };

// "Command {} not allowed by ACL" with the full name.
std::string acl_refusal(std::string_view command);

// Checks a shell command before it runs: none when it may run, else the refusal text.
std::optional<std::string> check_plugin_command(std::string_view command, std::string_view window_label,
                                                Caller caller);

// A path scope's "ROOT/**": the path lies below the absolute folder `root` (not the folder itself)
// after normalising both lexically; a relative path, or one that climbs out with "..", does not.
bool fs_path_below(const std::filesystem::path& path, const std::filesystem::path& root);

// The opener scope: the whole URL matches "mailto:*", "tel:*", "http://*" or "https://*".
bool opener_url_allowed(std::string_view url);

}  // namespace corvane::context
