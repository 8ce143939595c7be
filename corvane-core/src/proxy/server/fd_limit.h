#pragma once
// The process's open-file limit. Every client connection and every tunnel costs descriptors, so the
// soft limit is raised toward the hard limit once at start-up, before the proxy exists.

#include <cstdint>
#include <expected>
#include <system_error>

namespace corvane::proxy::fd_limit {

// RLIMIT_NOFILE; an unlimited value reads as kUnlimited.
struct OpenFileLimits {
  uint64_t soft = 0;
  uint64_t hard = 0;
  bool operator==(const OpenFileLimits&) const = default;
};

inline constexpr uint64_t kUnlimited = UINT64_MAX;

// getrlimit/setrlimit behind a seam, so tests can refuse or report any limits.
class ResourceLimits {
 public:
  virtual ~ResourceLimits() = default;
  virtual std::expected<OpenFileLimits, std::error_code> open_files() const = 0;
  virtual std::error_code set_open_files(OpenFileLimits limits) = 0;
};

// The process's own limits.
ResourceLimits& process_limits();

// Soft limits tried in turn, highest first; the hard limit joins them when it is lower than the
// first.
inline constexpr uint64_t kSoftLimitCandidates[] = {16384, 10240, 8192, 4096, 2560};

// Raises the soft limit to the highest candidate above it that the hard limit and the kernel allow.
// Never changes the hard limit and never fails; the outcome is logged.
void raise_soft_limit(ResourceLimits& limits = process_limits());

}  // namespace corvane::proxy::fd_limit
