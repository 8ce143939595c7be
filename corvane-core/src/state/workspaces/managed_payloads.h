#pragma once
// The managed Map Local payload folder (<data dir>/tools/mocks) and the one deletion of a payload
// file that rule changes make.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/map_local.h"

namespace corvane::base {
class BlockingPool;
}

namespace corvane::state {

inline constexpr std::string_view kToolsFolder = "tools";
inline constexpr std::string_view kMocksFolder = "mocks";

std::filesystem::path managed_payload_folder(const std::filesystem::path& data_dir);
// <data dir>/tools/mocks/map-local-{rule id}.{extension}
std::filesystem::path map_local_payload_path(const std::filesystem::path& data_dir, std::string_view rule_id,
                                             std::string_view extension);
// The payload path of a copy: the source file's extension (case kept), "json" when it has none.
std::filesystem::path duplicated_map_local_path(const std::filesystem::path& data_dir,
                                                std::string_view source_local_path, std::string_view new_id);

// Whether a stored rule's payload file is no longer used once the rule reads from `next_type` and
// `next_path`: it read a local file, and now reads another one or none.
bool payload_left_behind(const models::MapLocalRule& previous, models::MapLocalSourceType next_type,
                         std::string_view next_path);

// Copies a payload for a new rule: only a regular file is read (opened without blocking, so a FIFO
// or a device is refused at once), and the copy is written to a temporary sibling renamed into
// place, so a failed copy leaves no partial file. Errors read "Failed to copy Map Local file: {}".
std::expected<void, std::string> copy_map_local_payload_file(const std::filesystem::path& source,
                                                             const std::filesystem::path& target);

// Deletes the rule's payload file when its localPath names a file directly inside the managed
// folder (canonical paths, compared component by component) whose name is "map-local-" + the rule's
// id + "." + an extension: the names this system gives the payloads it makes. Another rule's
// payload, a path out of the folder, the folder itself or a missing one are left alone, silently.
// The file is removed by name through a descriptor of the folder, so a path swapped after the
// check cannot redirect the deletion. A failed deletion is logged, never reported.
void remove_managed_map_local_file(const std::filesystem::path& data_dir, std::string_view rule_id,
                                   std::string_view local_path);
void remove_managed_map_local_file(const std::filesystem::path& data_dir, const models::MapLocalRule& rule);
// The same deletion as one job of the blocking pool.
boost::asio::awaitable<void> remove_managed_map_local_file_async(base::BlockingPool& pool,
                                                                 std::filesystem::path data_dir,
                                                                 std::string rule_id, std::string local_path);

}  // namespace corvane::state
