#pragma once
// What AppState is built from besides its data directory. The boot passes the process's runtime,
// pool and credential store; tests pass their own clock, runtime and a credential store in memory.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "health/timing.h"

namespace corvane::base {
class BlockingPool;
}
namespace corvane::feature_flags {
class FeatureFlagService;
}
namespace corvane::error_tracking {
class ErrorTracker;
}
namespace corvane::platform {
class CredentialStore;
class SystemProxy;
class CommandRunner;
}  // namespace corvane::platform
namespace corvane::certs::trust {
class CaTrust;
}

namespace corvane::state {

class RuleIntake;
struct McpStdioEndpoint;
}  // namespace corvane::state
namespace corvane::rules {
class RuleEngine;
}
namespace corvane::state {

struct AppStateOptions {
  const base::Clock* clock = &base::real_clock();
  // Runs the proxy's tasks, the resolver and the pool's reaper; the process runtime when absent.
  std::optional<boost::asio::any_io_executor> executor;
  // Background saves and blocking lookups; the process pool when null.
  base::BlockingPool* pool = nullptr;
  // The recording writer's copies, batch writes and session-list reads; a one-thread pool of the
  // state's own when null. A test whose clock or runtime ends before the state passes one it ends
  // first, as the writer's last work may still run when the test has seen what it waited for.
  base::BlockingPool* session_writer_pool = nullptr;
  // Where the parent proxy's password lives; a store in memory when null.
  std::shared_ptr<platform::CredentialStore> credentials;
  // How the system proxy is configured and reset; this platform's control when null. Tests pass a
  // recording stand-in.
  std::shared_ptr<platform::SystemProxy> system_proxy;
  // The health monitor's timing; the program's by default.
  health::HealthTiming health_timing;
  std::shared_ptr<error_tracking::ErrorTracker> error_tracker;
  // The feature flags; the build's service (off unless the build names one) when null.
  std::shared_ptr<feature_flags::FeatureFlagService> feature_flags;
  // Where the stored rules go; the state's rule engine when null.
  std::shared_ptr<RuleIntake> rule_intake;
  // The engine the proxy path's rule questions go to; a new one of the state's own when null.
  std::shared_ptr<rules::RuleEngine> rule_engine;
  // The traffic store's memory for captured bodies, and the folder its spool is made in: the
  // default of base/limits.h and spool_parent(data directory) when absent. Tests lower the one and
  // point the other where no spool can be made.
  std::optional<uint64_t> body_memory_budget_bytes;
  std::optional<std::filesystem::path> spool_root;
  // What each exchange under way counts against that memory, intercepted or not; base/limits.h's
  // when absent. Tests of a budget of a few KiB set it to 0, as an exchange would take the whole
  // of one.
  std::optional<uint64_t> live_exchange_bytes;
  // The bodies session recording may hold for exchanges that left the traffic list before a flush
  // read them; the recorder's default when absent. Tests lower it.
  std::optional<uint64_t> detached_session_body_budget_bytes;

  // The MCP server's bridge lookup for its socket path; the bridge program installed beside this
  // program when empty. Tests pass their own.
  std::function<std::optional<McpStdioEndpoint>(const std::string& socket_path)> mcp_stdio_resolve;
  // The system's command-line tools (xcrun simctl) and the CA trust layer the CA tools use; this
  // platform's when null. Tests pass a recording runner.
  std::shared_ptr<platform::CommandRunner> command_runner;
  std::shared_ptr<certs::trust::CaTrust> ca_trust;
};

}  // namespace corvane::state
