// The logger of TLS interception.

#include "proxy/mitm/log.h"

#include "base/logging.h"

namespace corvane::proxy::mitm {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger(kLogTarget);
  return instance;
}

}  // namespace corvane::proxy::mitm
