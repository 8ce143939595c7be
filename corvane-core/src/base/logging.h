#pragma once
// Process logging: debug for the program's own loggers unless SPDLOG_LEVEL says otherwise,
// colour unless NO_COLOR is set.

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace corvane::base {

// Installs the default logger on standard error. Safe to call more than once.
void init_logging();

// The logger registered under `name`, made on first use with the default logger's sinks and the
// levels the process set (SPDLOG_LEVEL may name it). Safe from any thread, also while another
// thread replaces the default logger.
std::shared_ptr<spdlog::logger> named_logger(std::string_view name);

}  // namespace corvane::base
