#pragma once
// The installation's anonymous id: one random UUID in the data directory that names this install
// to the feature-flag service and nothing else.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::analytics::identity {

inline constexpr std::string_view kDistinctIdFile = "analytics_distinct_id.txt";
// What an older version kept; read, never written or removed.
inline constexpr std::string_view kLegacyDistinctIdFile = "feature_flags_id.txt";
inline constexpr std::string_view kInternalMarkerFile = "analytics_internal";

// A UUID in any usual text form (hyphenated, 32 hex digits, braced, "urn:uuid:", either case),
// trimmed of Unicode white space, as lower-case hyphenated text; none for anything else.
std::optional<std::string> normalize_uuid(std::string_view text);

// The file's id, normalised; none when it cannot be read or holds no UUID. Never logs.
std::optional<std::string> read_distinct_id(const std::filesystem::path& path);
// Writes the id as the whole file, atomically; failures are logged as warnings.
void persist_distinct_id(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                         std::string_view id);
// The stored id, else the older file's (copied over), else a new version 4 id (written). Always an
// id, also when it could not be written: the run keeps it.
std::string load_or_create_anonymous_distinct_id(const std::filesystem::path& data_dir);
// "analytics_internal" is a regular file in the data directory.
bool is_internal_install(const std::filesystem::path& data_dir);

}  // namespace corvane::analytics::identity
