// Reads arbitrary bytes as a timestamp. Any text the reader accepts must write out in a form that
// reads back as the same instant and writes out again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::base::Timestamp;
  const auto read = Timestamp::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) {
    if (corvane::base::timestamp_error_message(read.error()).empty()) std::abort();
    return 0;
  }
  const std::string written = read->to_rfc3339();
  const auto again = Timestamp::parse(written);
  if (!again || *again != *read || again->to_rfc3339() != written) std::abort();
  return 0;
}
