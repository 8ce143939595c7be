// The logger of map local's sources, under the target "corvane_core::rules::map_local".

#include "rules/map_local_log.h"

#include "base/logging.h"

namespace corvane::rules {

spdlog::logger& map_local_log() {
  static const std::shared_ptr<spdlog::logger> instance =
      base::named_logger("corvane_core::rules::map_local");
  return *instance;
}

}  // namespace corvane::rules
