#pragma once
// The managed Map Local payload folder (<data dir>/tools/mocks) and the one deletion of a payload
// file that rule changes make.

#include <filesystem>
#include <string>
#include <string_view>

#include "models/map_local.h"

namespace corvane::state {

inline constexpr std::string_view kToolsFolder = "tools";
inline constexpr std::string_view kMocksFolder = "mocks";

std::filesystem::path managed_payload_folder(const std::filesystem::path& data_dir);

// Deletes the rule's payload file when its localPath names a file directly inside the managed
// folder (canonical paths, compared component by component) whose name is "map-local-" + the rule's
// id + "." + an extension: the names this system gives the payloads it makes. Another rule's
// payload, a path out of the folder, the folder itself or a missing one are left alone, silently.
// The file is removed by name through a descriptor of the folder, so a path swapped after the
// check cannot redirect the deletion. A failed deletion is logged, never reported.
void remove_managed_map_local_file(const std::filesystem::path& data_dir, std::string_view rule_id,
                                   std::string_view local_path);
void remove_managed_map_local_file(const std::filesystem::path& data_dir, const models::MapLocalRule& rule);

}  // namespace corvane::state
