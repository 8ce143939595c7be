#pragma once
// Network health: the state the health task keeps, the token its probes carry, and the operations
// the rest of the engine calls (the proxy's start and stop, the settings commands, the reset).
// The state sits behind one mutex held only for short sections without I/O; settings changes and
// resets serialise on a second one, taken first.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "health/runtime.h"
#include "health/timing.h"
#include "health/types.h"

namespace corvane::state {
class AppState;
}

namespace corvane::health {

struct TaskOptions;  // health/task.h

// Ends the health task's wait early. A wake given while the task is not waiting is kept (one at
// most), so the next wait ends at once.
class Wake {
 public:
  void notify();
  // Takes the kept wake, if there is one.
  bool take();
  // The task is about to wait: a kept wake is taken (true, do not wait); otherwise the next wake
  // (and only that one) calls `poke`, unless disarm() comes first.
  bool arm(std::function<void()> poke);
  void disarm();
  // Whether the task waits and has not been woken yet (for tests that move a manual clock once it
  // does).
  bool armed() const;

 private:
  mutable std::mutex mu_;
  bool permit_ = false;
  std::function<void()> poke_;
};

class HealthMonitor {
 public:
  // Default settings and a fresh probe token (lower-case UUID v4, never changed), so this process's
  // probes can be told from another copy's. `timing` holds for the monitor's life.
  explicit HealthMonitor(HealthTiming timing = {});
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  const std::string& probe_token() const { return probe_token_; }

  // Reads "health_settings.json": a readable file's switches replace the settings and nothing else
  // changes; otherwise the defaults stay (an unreadable file is set aside by the loader).
  void load(const std::filesystem::path& data_dir);

  // Starts the health task on the state's runtime, holding the state weakly: a pass at once, then
  // one every pass interval of the timing (30 s) or sooner when woken; options given replace the
  // task's defaults, their interval included. Also asks the platform, once, whether it can check the system
  // proxy (which may run a tool). A second call does nothing.
  void start(const std::shared_ptr<state::AppState>& app);
  void start(const std::shared_ptr<state::AppState>& app, TaskOptions options);

  HealthSnapshot snapshot() const;

  // Whether the proxy is meant to run, and with the system proxy pointed at it. The proxy's three
  // kinds are forgotten without an event, and a pass follows at once. Callers hold none of the
  // proxy's run-state locks.
  void proxy_intent(bool running, bool system_proxy);
  // The proxy's run ended on its own: what a pass under way saw is stale. The intent stays.
  void nudge();

  // Changes one switch: the file is written first ("network health settings"); when that fails its
  // text is returned and nothing changes. Blocks on the write.
  std::expected<HealthSnapshot, std::string> set_settings(const std::filesystem::path& data_dir,
                                                          HealthSetting setting, bool value);
  // Everything back to the defaults except the token, the intent and the revision, which counts on.
  // The settings file is left alone.
  void reset();

  uint64_t generation() const;
  // Whether this platform can read the system proxy back; kept across resets.
  void set_system_proxy_supported(bool supported);

  // Runs `fn(Runtime&)` under the state's mutex; `fn` must be short and do no I/O.
  template <class Fn>
  decltype(auto) with_runtime(Fn&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(runtime_);
  }
  const std::shared_ptr<Wake>& wake() const { return wake_; }

 private:
  const std::string probe_token_;
  const HealthTiming timing_;
  mutable std::mutex mu_;
  Runtime runtime_;
  bool platform_system_proxy_supported_ = true;  // under mu_
  // Shared with the task, which may outlive the monitor while it waits.
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::mutex settings_mu_;  // serialises set_settings and reset; taken before mu_
  std::atomic<bool> started_{false};
};

}  // namespace corvane::health
