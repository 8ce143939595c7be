// Feeds arbitrary bytes to the split of a process's argument area; every entry kept must be UTF-8
// text with its key and value taken from one "KEY=value" string of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "proxy/clients/simulator_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view area(reinterpret_cast<const char*>(data), size);
  for (const auto& entries : {corvane::proxy::simulator_device::split_procargs2(area),
                              corvane::proxy::simulator_device::environment_entries(area)}) {
    for (const auto& [key, value] : entries) {
      const std::string entry = key + "=" + value;
      if (key.find('=') != std::string::npos || entry.find('\0') != std::string::npos ||
          !corvane::base::is_valid_utf8(entry) || area.find(entry) == std::string_view::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
