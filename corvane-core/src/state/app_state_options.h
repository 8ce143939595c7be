#pragma once
// What AppState is built from besides its data directory. The boot passes the process's runtime,
// pool and credential store; tests pass their own clock, runtime and a credential store in memory.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "base/clock.h"

namespace corvane::base {
class BlockingPool;
}
namespace corvane::error_tracking {
class ErrorTracker;
}
namespace corvane::platform {
class CredentialStore;
}

namespace corvane::state {

class RuleIntake;

struct AppStateOptions {
  const base::Clock* clock = &base::real_clock();
  // Runs the proxy's tasks, the resolver and the pool's reaper; the process runtime when absent.
  std::optional<boost::asio::any_io_executor> executor;
  // Background saves and blocking lookups; the process pool when null.
  base::BlockingPool* pool = nullptr;
  // Where the parent proxy's password lives; a store in memory when null.
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<error_tracking::ErrorTracker> error_tracker;
  // Where the stored rules go; without one the rule files are left unread.
  std::shared_ptr<RuleIntake> rule_intake;
};

}  // namespace corvane::state
