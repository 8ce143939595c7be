#include "storage/persistence/log.h"

#include "base/unicode.h"

#include <spdlog/spdlog.h>

namespace corvane::storage::persistence {

std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> instance = [] {
    const std::string name(kLogTarget);
    if (auto existing = spdlog::get(name)) return existing;
    const auto& sinks = spdlog::default_logger()->sinks();
    auto made = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    spdlog::initialize_logger(made);
    return made;
  }();
  return instance;
}

std::string display_path(const std::filesystem::path& path) {
  return base::to_utf8_lossy(path.native());
}

}  // namespace corvane::storage::persistence
