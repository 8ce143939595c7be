#pragma once
// The check of a path an agent names for a tool to write (a HAR export, a scenario bundle): absolute,
// with the expected extension, in an existing directory, and not itself a directory. It creates,
// opens and changes nothing; the caller writes afterwards, and a change in between is the write's to
// report.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {
class BlockingPool;
}

namespace corvane::mcp::tools::file_paths {

// The extension of the path's last component, ignoring trailing separators and "." components: the
// text after its last dot; none without a dot, when the only dot leads the name, or for "..".
std::optional<std::string_view> path_extension(std::string_view path);
// The path without its last component; none when only a root (or nothing) is left.
std::optional<std::string_view> path_parent(std::string_view path);

// Trims Unicode white space, checks the characters (base::check_path_input), then checks in order
// (the first failure is the answer):
//   "{label} path must be absolute: {path}", "{label} path must end in .{extension}: {path}",
//   "{label} path has no parent directory: {path}", "{label} directory does not exist: {parent}",
//   "{label} path is a directory: {path}"
// with {path} as given (untrimmed) and {parent} from the trimmed path. The two file-system queries
// (following symbolic links) run on `pool`, the process's pool when none is given. The answer is the
// trimmed path.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> resolve_output_path(
    std::string path, std::string label, std::string extension, base::BlockingPool* pool = nullptr);

}  // namespace corvane::mcp::tools::file_paths
