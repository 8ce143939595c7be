#pragma once
// The persistence layer's logger and how it shows paths.

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::storage::persistence {

inline constexpr std::string_view kLogTarget = "corvane_core::storage::persistence";

// The logger named by kLogTarget, made on first use with the default logger's sinks and the levels
// the process set (SPDLOG_LEVEL may name it).
std::shared_ptr<spdlog::logger> logger();

// A path as text for messages: bytes that are not UTF-8 become U+FFFD, one per maximal ill-formed
// sequence.
std::string display_path(const std::filesystem::path& path);

}  // namespace corvane::storage::persistence
