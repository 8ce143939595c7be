#include "mcp/frame_limit.h"

#include <fmt/format.h>

#include <limits>

namespace corvane::mcp {

std::expected<void, std::string> FrameLimit::after_read(std::string_view added) {
  if (const auto last = added.rfind('\n'); last != std::string_view::npos) {
    pending_ = added.size() - last - 1;
  } else if (pending_ > std::numeric_limits<uint64_t>::max() - added.size()) {
    pending_ = std::numeric_limits<uint64_t>::max();
  } else {
    pending_ += added.size();
  }
  if (pending_ > limit_)
    return std::unexpected(
        fmt::format("an MCP frame exceeded the {} byte limit without terminating", limit_));
  return {};
}

}  // namespace corvane::mcp
