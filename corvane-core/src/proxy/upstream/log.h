#pragma once
// The loggers of the upstream layer.

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace corvane::proxy::upstream {

inline constexpr std::string_view kLogTarget = "corvane_core::proxy::upstream";
inline constexpr std::string_view kPoolLogTarget = "corvane_core::proxy::pool";

// Made on first use with the default logger's sinks and the levels the process set.
std::shared_ptr<spdlog::logger> logger();
std::shared_ptr<spdlog::logger> pool_logger();

}  // namespace corvane::proxy::upstream
