#pragma once
// Minimal UTC timestamp: what record writers need until the full toolkit version (with the relaxed
// reader) replaces this file.

#include <cstdint>
#include <string>

namespace corvane::base {

struct Timestamp {
  int64_t seconds = 0;  // since the Unix epoch
  uint32_t nanos = 0;   // 0 ..= 999'999'999

  // "2024-05-01T08:00:00Z", with ".120", ".000120" or ".000000120" when there is a fraction.
  std::string to_rfc3339() const;
  // The same text appended to `out`, without a temporary string (record writers call this per field).
  void append_rfc3339(std::string& out) const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

}  // namespace corvane::base
