// The logger of the exchange-pipeline steps.

#include "proxy/pipeline/log.h"

#include "base/logging.h"

namespace corvane::proxy::pipeline {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger(kLogTarget);
  return instance;
}

}  // namespace corvane::proxy::pipeline
