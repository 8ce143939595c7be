// The loggers of the upstream layer.

#include "proxy/upstream/log.h"

#include "base/logging.h"

namespace corvane::proxy::upstream {
std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> instance = base::named_logger(kLogTarget);
  return instance;
}

std::shared_ptr<spdlog::logger> pool_logger() {
  static std::shared_ptr<spdlog::logger> instance = base::named_logger(kPoolLogTarget);
  return instance;
}

}  // namespace corvane::proxy::upstream
