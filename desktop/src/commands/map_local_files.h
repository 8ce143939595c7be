#pragma once
// The bodies of the commands behind the Map Local rule editor's file view: read a file as text or
// as raw bytes, and write edited text back. Any path the user names is served; every failure is a
// MapLocalFileError the editor turns into its own message by kind.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "models/exchange.h"
#include "models/json_form.h"

namespace corvane::base {
class BlockingPool;
}

namespace corvane::commands::map_local_files {

enum class MapLocalFileErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  NotAFile,
  TooLarge,
  NotText,
  Unreadable
};

}  // namespace corvane::commands::map_local_files

template <>
struct corvane::models::json_form::EnumForm<corvane::commands::map_local_files::MapLocalFileErrorKind> {
  static constexpr std::string_view kName = "MapLocalFileErrorKind";
  static constexpr std::array<std::string_view, 6> kSpellings = {
      "notFound", "permissionDenied", "notAFile", "tooLarge", "notText", "unreadable"};
};

namespace corvane::commands::map_local_files {

struct MapLocalFileError {
  MapLocalFileErrorKind kind = MapLocalFileErrorKind::Unreadable;
  std::string detail;
  std::optional<uint64_t> size;  // only for TooLarge: the byte count past the limit

  // The kind by the error (not found, permission denied, is a directory, else unreadable), the
  // system's text as the detail.
  static MapLocalFileError from_io(const std::error_code& ec);

  static constexpr std::string_view kName = "MapLocalFileError";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"kind"}, self.kind);
    visit(Field{"detail"}, self.detail);
    visit(Field{"size", Write::WhenPresent}, self.size);
  }
  friend bool operator==(const MapLocalFileError&, const MapLocalFileError&) = default;
};

template <class T>
using Answer = boost::asio::awaitable<std::expected<T, MapLocalFileError>>;

// The file's bytes, at most `limit_bytes`, on the calling thread. The size the metadata gives is
// checked first, and the read stops one byte past the limit: a file that grows meanwhile, or one
// whose metadata says 0 (those under /proc), is never read without bound.
std::expected<models::Bytes, MapLocalFileError> read_bounded(const std::string& path, uint64_t limit_bytes);
// The strict UTF-8 check's description of the first fault, as the editor shows it; none for valid text.
std::optional<std::string> utf8_fault(std::string_view bytes);

// Up to 8 MiB, valid UTF-8 only (a byte-order mark stays).
Answer<std::string> read_map_local_file(base::BlockingPool& pool, std::string path);
// Up to 24 MiB, answered as the channel's binary answer.
Answer<models::Bytes> read_map_local_file_bytes(base::BlockingPool& pool, std::string path);
// Up to 8 MiB of content, written to a temporary sibling renamed over the path (a symbolic link is
// replaced, its target left alone). No folder is created.
Answer<void> write_map_local_file(base::BlockingPool& pool, std::string path, std::string content);

}  // namespace corvane::commands::map_local_files
