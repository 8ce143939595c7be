// The persistence layer's logger and how it shows paths.

#include "storage/persistence/log.h"

#include "base/logging.h"
#include "base/unicode.h"

namespace corvane::storage::persistence {

std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger(kLogTarget);
  return instance;
}

std::string display_path(const std::filesystem::path& path) {
  return base::to_utf8_lossy(path.native());
}

}  // namespace corvane::storage::persistence
