#pragma once
// Process logging: debug for the program's own loggers unless SPDLOG_LEVEL says otherwise,
// colour unless NO_COLOR is set.

namespace corvane::base {

// Installs the default logger on standard error. Safe to call more than once.
void init_logging();

}  // namespace corvane::base
