#pragma once
// The bound on an input line: counts the bytes read since the last line feed and refuses a read
// in which any line, finished or not, passes the limit, however the reads split it. Line feeds are
// not counted, so a line of exactly `limit` bytes is still accepted.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::mcp {

class FrameLimited {
 public:
  explicit FrameLimited(uint64_t limit) : limit_(limit) {}

  // Takes the bytes one read added; the error is the text the read fails with.
  std::expected<void, std::string> after_read(std::string_view added);
  // The bytes of the unfinished line so far.
  uint64_t pending() const { return pending_; }

 private:
  uint64_t limit_;
  uint64_t pending_ = 0;
};

}  // namespace corvane::mcp
