// Logging what a detached task threw, so that no failure of one ends unseen.

#include "base/spawn.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace corvane::base {

void log_task_failure(std::string_view task, const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    spdlog::error("Task {} ended with an exception: {}", task, e.what());
  } catch (...) {
    spdlog::error("Task {} ended with an exception that is not a std::exception", task);
  }
}

}  // namespace corvane::base
