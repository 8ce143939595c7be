#pragma once
// Formatting a document: its text rendered with the options, and its statistics.

#include <string_view>

#include "json_tools/error.h"
#include "json_tools/results.h"

namespace corvane::json_tools {

JsonToolsResult<FormatResult> format(std::string_view input, const FormatOptions& options);

}  // namespace corvane::json_tools
