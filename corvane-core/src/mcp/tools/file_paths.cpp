// The check of a path an agent names for a tool to write (a HAR export, a scenario bundle).

#include "mcp/tools/file_paths.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/blocking_pool.h"
#include "base/path_input.h"
#include "base/run_blocking.h"
#include "base/unicode.h"

namespace corvane::mcp::tools::file_paths {

namespace {

namespace fs = std::filesystem;

// Removes trailing separators and trailing "." components, keeping a lone root.
std::string_view without_trailing_noise(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == ".") {
      return {};
    } else if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      return path;
    }
  }
}

// The last component of a path already stripped of trailing noise, and where it starts.
std::pair<std::string_view, std::size_t> last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return {path.substr(start), start};
}

}  // namespace

std::optional<std::string_view> path_extension(std::string_view path) {
  const auto [name, start] = last_component(without_trailing_noise(path));
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string_view> path_parent(std::string_view path) {
  const std::string_view stripped = without_trailing_noise(path);
  const auto [name, start] = last_component(stripped);
  if (name.empty() || stripped == "/") return std::nullopt;
  std::string_view parent = stripped.substr(0, start);
  parent = without_trailing_noise(parent);
  if (parent.empty() && start == 0) return std::string_view();  // a relative name's parent is ""
  return parent;
}

boost::asio::awaitable<std::expected<fs::path, std::string>> resolve_output_path(std::string path,
                                                                                 std::string label,
                                                                                 std::string extension,
                                                                                 base::BlockingPool* pool) {
  base::BlockingPool& on = pool != nullptr ? *pool : base::blocking_pool();
  const std::string trimmed(base::trim_white_space(path));
  if (auto plain = base::check_path_input(trimmed, label); !plain)
    co_return std::unexpected(std::move(plain.error()));
  if (!trimmed.starts_with('/'))
    co_return std::unexpected(fmt::format("{} path must be absolute: {}", label, path));
  const auto found = path_extension(trimmed);
  if (!found || !base::is_valid_utf8(*found) || !base::equals_ignore_ascii_case(*found, extension))
    co_return std::unexpected(fmt::format("{} path must end in .{}: {}", label, extension, path));
  const auto parent = path_parent(trimmed);
  if (!parent || parent->empty())
    co_return std::unexpected(fmt::format("{} path has no parent directory: {}", label, path));

  const fs::path parent_path(*parent);
  auto exists_work = [parent_path] {
    std::error_code ec;
    const bool there = fs::exists(parent_path, ec);
    return there && !ec;
  };
  auto exists_query =
      base::run_blocking(on, std::move(exists_work));  // named: g++ 12 and co_await temporaries
  if (!co_await std::move(exists_query))
    co_return std::unexpected(fmt::format("{} directory does not exist: {}", label, *parent));

  const fs::path target(trimmed);
  auto directory_work = [target] {
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    return !ec && fs::is_directory(status);
  };
  auto directory_query = base::run_blocking(on, std::move(directory_work));
  if (co_await std::move(directory_query))
    co_return std::unexpected(fmt::format("{} path is a directory: {}", label, path));
  co_return target;
}

}  // namespace corvane::mcp::tools::file_paths
