// The loggers of the proxy's listener, connection tasks, task registry and process limits.

#include "proxy/server/log.h"

#include "base/logging.h"

namespace corvane::proxy {

const std::shared_ptr<spdlog::logger>& server_logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger(kServerLogTarget);
  return instance;
}

const std::shared_ptr<spdlog::logger>& listener_logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger(kListenerLogTarget);
  return instance;
}

const std::shared_ptr<spdlog::logger>& tasks_logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger(kTasksLogTarget);
  return instance;
}

const std::shared_ptr<spdlog::logger>& fd_budget_logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger(kFdBudgetLogTarget);
  return instance;
}

const std::shared_ptr<spdlog::logger>& fd_limit_logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger(kFdLimitLogTarget);
  return instance;
}

}  // namespace corvane::proxy
