#pragma once
// The endpoint glob of a request URL: scheme, host and explicit port kept, path segments that look
// like ids (all digits, a UUID, 16 or more hex digits) and any query collapsed to "*", so the requests
// of one endpoint share one glob that a Map Local rule can take as its URL pattern.

#include <string>
#include <string_view>

namespace corvane::mcp::tools::traffic {

// A text that is not an absolute URL with a host is its own glob. Pure; never fails.
std::string endpoint_pattern(std::string_view url);

}  // namespace corvane::mcp::tools::traffic
