#pragma once
// Reading a state file back. Loading never fails towards its caller: a missing or blank file reads as
// absent silently; a file that cannot be read reads as absent with one error line; a file its reader
// refuses is moved aside under its quarantine name (quarantine.h) and reads as absent with one error
// line saying where it went. The read, the parse and the move happen under the path's writer lock, so
// no save of the path lands in between.
//
// A file that could not be used but is still there (unreadable, a folder in its place, or corrupt and
// not movable) is remembered: the next write of the path moves it aside before replacing it, so no
// save destroys it and no save keeps failing on it.

#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace corvane::storage::persistence {

namespace fs = std::filesystem;

// True for an empty file and one of nothing but tabs, line feeds, form feeds, carriage returns and
// spaces. (A form feed counts here although JSON refuses it after a value.)
bool is_blank(std::string_view bytes);

// The whole file as read through file_ops(), for loaders that handle its bytes themselves; the error
// is the failing call's. Never throws for what is found at the path (a folder, no permission, a FIFO).
std::expected<std::string, std::error_code> read_state_file(const fs::path& path);

// Whether a read error means that nothing is at the path: no such file, or a path component that is a
// file, so the folder it names does not exist.
bool is_absence(const std::error_code& error);

namespace detail {
// Runs `parse` on the file's bytes under the path's lock, with the handling above.
void load_locked(const fs::path& path,
                 const std::function<std::expected<void, std::string>(std::string_view)>& parse);

template <class R>
struct ReaderValue;
template <class T>
struct ReaderValue<std::expected<T, std::string>> {
  using type = T;
};
}  // namespace detail

// `read` turns the file's bytes into a value or one error message: bytes -> std::expected<T, std::string>.
template <class Reader>
requires std::invocable<Reader&, std::string_view>
auto load_json_sync(const fs::path& path, Reader&& read)
    -> std::optional<typename detail::ReaderValue<std::invoke_result_t<Reader&, std::string_view>>::type> {
  using T = typename detail::ReaderValue<std::invoke_result_t<Reader&, std::string_view>>::type;
  std::optional<T> value;
  detail::load_locked(path, [&](std::string_view bytes) -> std::expected<void, std::string> {
    auto read_value = read(bytes);
    if (!read_value) return std::unexpected(std::move(read_value.error()));
    value.emplace(std::move(*read_value));
    return {};
  });
  return value;
}

}  // namespace corvane::storage::persistence
