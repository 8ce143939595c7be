#pragma once
// The logger of map local's sources, under the target "corvane_core::rules::map_local".

#include <spdlog/logger.h>

namespace corvane::rules {

spdlog::logger& map_local_log();

}  // namespace corvane::rules
