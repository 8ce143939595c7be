#include "base/logging.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace corvane::base {

void init_logging() {
  auto logger = spdlog::get("corvane");
  if (!logger) {
    const char* no_color = std::getenv("NO_COLOR");
    // Any non-empty NO_COLOR turns colour off (no-color.org).
    const bool plain = no_color != nullptr && no_color[0] != '\0';
    logger = plain ? spdlog::stderr_logger_mt("corvane") : spdlog::stderr_color_mt("corvane");
  }
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::debug);
  spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL overrides the default
}

}  // namespace corvane::base
