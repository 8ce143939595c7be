#include "rules/map_local_log.h"

#include "base/logging.h"

namespace corvane::rules {

spdlog::logger& map_local_log() {
  static const std::shared_ptr<spdlog::logger> instance =
      base::named_logger("corvane_core::rules::map_local");
  return *instance;
}

}  // namespace corvane::rules
