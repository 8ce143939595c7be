// Raising the process's open-file limit at start-up.

#include "proxy/server/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "proxy/server/log.h"

namespace corvane::proxy::fd_limit {
namespace {

uint64_t from_rlim(rlim_t value) {
  return value == RLIM_INFINITY ? kUnlimited : static_cast<uint64_t>(value);
}
rlim_t to_rlim(uint64_t value) {
  return value == kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(value);
}

class SystemLimits final : public ResourceLimits {
 public:
  std::expected<OpenFileLimits, std::error_code> open_files() const override {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
    return OpenFileLimits{from_rlim(limit.rlim_cur), from_rlim(limit.rlim_max)};
  }

  std::error_code set_open_files(OpenFileLimits limits) override {
    const rlimit limit{to_rlim(limits.soft), to_rlim(limits.hard)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::error_code(errno, std::system_category());
    return {};
  }
};

// Limits are printed as the kernel reports them; "unlimited" reads better than 2^64-1.
std::string limit_text(uint64_t value) {
  return value == kUnlimited ? "unlimited" : std::to_string(value);
}

}  // namespace

ResourceLimits& process_limits() {
  static SystemLimits limits;
  return limits;
}

void raise_soft_limit(ResourceLimits& limits) {
  const auto current = limits.open_files();
  if (!current) {
    fd_limit_logger()->warn("Could not read RLIMIT_NOFILE; assuming a low open-file limit");
    return;
  }
  const auto [soft, hard] = *current;

  std::vector<uint64_t> candidates(std::begin(kSoftLimitCandidates), std::end(kSoftLimitCandidates));
  if (hard < kSoftLimitCandidates[0]) candidates.push_back(hard);
  std::erase_if(candidates, [&](uint64_t c) { return c <= soft || c > hard; });
  std::sort(candidates.begin(), candidates.end(), std::greater<>());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  for (const uint64_t candidate : candidates) {
    if (!limits.set_open_files({candidate, hard})) {
      fd_limit_logger()->info("Raised open-file limit from {} to {}", limit_text(soft), candidate);
      return;
    }
    fd_limit_logger()->debug("Kernel refused an open-file soft limit of {}; trying a lower one", candidate);
  }
  fd_limit_logger()->debug("Keeping the inherited open-file limit of {} (hard limit {})", limit_text(soft),
                           limit_text(hard));
}

}  // namespace corvane::proxy::fd_limit
