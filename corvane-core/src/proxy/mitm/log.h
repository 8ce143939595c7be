#pragma once
// The logger of TLS interception.

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace corvane::proxy::mitm {

inline constexpr std::string_view kLogTarget = "corvane_core::proxy::mitm";

// A reference, so that the per-request lines take no count on it.
const std::shared_ptr<spdlog::logger>& logger();

}  // namespace corvane::proxy::mitm
