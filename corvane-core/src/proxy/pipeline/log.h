#pragma once
// The logger of the exchange-pipeline steps, shared by the plain and the intercepted path.

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace corvane::proxy::pipeline {

inline constexpr std::string_view kLogTarget = "corvane_core::proxy::helpers";

// A reference, so that the per-request lines take no count on it.
const std::shared_ptr<spdlog::logger>& logger();

}  // namespace corvane::proxy::pipeline
