#pragma once
// The benchmark process's own resident memory, from /proc/self/status.

#include <fstream>
#include <string>
#include <string_view>

namespace corvane::bench {

// VmRSS or VmHWM in MiB.
inline double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Starts the peak (VmHWM) again from the resident memory now.
inline void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace corvane::bench
