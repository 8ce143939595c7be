#pragma once
// The loggers of the proxy's listener, connection tasks, task registry and process limits.

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace corvane::proxy {

inline constexpr std::string_view kServerLogTarget = "corvane_core::proxy::server";
// The listener task belongs to the proxy's lifecycle: its end is the application state's news.
inline constexpr std::string_view kListenerLogTarget = "corvane_core::state::proxy";
inline constexpr std::string_view kTasksLogTarget = "corvane_core::proxy::tasks";
inline constexpr std::string_view kFdBudgetLogTarget = "corvane_core::proxy::fd_budget";
inline constexpr std::string_view kFdLimitLogTarget = "corvane_core::proxy::fd_limit::platform";

// References, so that the per-connection lines take no count on them.
const std::shared_ptr<spdlog::logger>& server_logger();
const std::shared_ptr<spdlog::logger>& listener_logger();
const std::shared_ptr<spdlog::logger>& tasks_logger();
const std::shared_ptr<spdlog::logger>& fd_budget_logger();
const std::shared_ptr<spdlog::logger>& fd_limit_logger();

}  // namespace corvane::proxy
