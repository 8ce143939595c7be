// The bound on an unterminated input line.

#include "mcp/frame_limit.h"

#include <fmt/format.h>

#include <limits>

namespace corvane::mcp {

std::expected<void, std::string> FrameLimited::after_read(std::string_view added) {
  // Every line the read touches is measured, not only the tail after its last line feed: the first
  // one carries the bytes of earlier reads, and a read may hold whole lines of its own.
  for (;;) {
    const auto lf = added.find('\n');
    const uint64_t bytes = lf == std::string_view::npos ? added.size() : lf;
    pending_ = pending_ > std::numeric_limits<uint64_t>::max() - bytes ? std::numeric_limits<uint64_t>::max()
                                                                       : pending_ + bytes;
    if (pending_ > limit_)
      return std::unexpected(
          fmt::format("an MCP frame exceeded the {} byte limit without terminating", limit_));
    if (lf == std::string_view::npos) return {};
    pending_ = 0;
    added.remove_prefix(lf + 1);
  }
}

}  // namespace corvane::mcp
