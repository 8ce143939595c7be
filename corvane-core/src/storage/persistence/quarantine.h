#pragma once
// Setting a state file aside under a name beside it, so that a fresh save can take its place without
// destroying what the user had: "{name}.corrupt-{UTC stamp}" for a file that does not parse, with
// "-1", "-2", ... when that name is taken. An existing name is never replaced.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::storage::persistence {

namespace fs = std::filesystem;

struct QuarantineFailure {
  fs::path tried;  // the free name the rename was tried under
  std::error_code error;
};
// The new path of the moved file, or why it stayed.
using QuarantineResult = std::expected<fs::path, QuarantineFailure>;

QuarantineResult quarantine_corrupt_file(const fs::path& path);
QuarantineResult quarantine_corrupt_file(const fs::path& path, std::chrono::system_clock::time_point now);

// Moves the file to "{name}.{kind}-{stamp}" (then "-1", "-2", ...) beside it. A path without a final
// name component uses "state.json" for the name.
QuarantineResult move_aside(const fs::path& path, std::string_view kind,
                            std::chrono::system_clock::time_point now);

// The time in UTC as "%Y%m%dT%H%M%S".
std::string utc_stamp(std::chrono::system_clock::time_point now);

}  // namespace corvane::storage::persistence
