// Setting a state file aside under a name beside it, so that a fresh save can take its place without
// destroying what the user had.

#include "storage/persistence/quarantine.h"

#include "storage/persistence/file_ops.h"
#include "storage/persistence/path_key.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace corvane::storage::persistence {

namespace {}  // namespace

// The stamp has whole seconds only, so two calls within one second give the same text; move_aside
// tells such files apart by number. gmtime_r keeps it free of the machine's time zone: 09:05:07
// UTC ends in "T090507" everywhere.
std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
  return std::string(text, n);
}

QuarantineResult move_aside(const fs::path& path, std::string_view kind,
                            std::chrono::system_clock::time_point now) {
  const std::string stamp = utc_stamp(now);
  const auto [folder, name] = split_file_name(path);
  const std::string base = fmt::format("{}.{}-{}", name.empty() ? "state.json" : name, kind, stamp);
  FileOps& ops = file_ops();
  // Only EEXIST leads to another try; a different error ends the loop, since a new name would not
  // cure it. With the plain name and "-1" both taken, n reaches 2 and the file lands on "-2". The
  // rename itself reports a taken name, so there is no gap between a check and the move.
  for (uint64_t n = 0;; ++n) {
    const fs::path candidate = folder / (n == 0 ? base : fmt::format("{}-{}", base, n));
    const std::error_code error = ops.rename_noreplace(path, candidate);
    if (!error) return candidate;
    if (error.value() != EEXIST) return std::unexpected(QuarantineFailure{candidate, error});
  }
}

QuarantineResult quarantine_corrupt_file(const fs::path& path, std::chrono::system_clock::time_point now) {
  return move_aside(path, "corrupt", now);
}

QuarantineResult quarantine_corrupt_file(const fs::path& path) {
  return quarantine_corrupt_file(path, std::chrono::system_clock::now());
}

}  // namespace corvane::storage::persistence
