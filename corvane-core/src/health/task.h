#pragma once
// The health task: a pass of checks when it starts, then one every 30 seconds or sooner when the
// monitor is woken. A pass probes, applies what it saw to the monitor (unless the monitor moved on
// meanwhile), delivers the alerts that are due, one at a time, and announces "health:changed".

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "health/probes.h"
#include "health/timing.h"

namespace corvane::state {
class AppState;
}

namespace corvane::health {

// What the task reaches besides the state; tests replace each. Time comes from the state's clock.
struct TaskOptions {
  std::chrono::milliseconds interval = kPassInterval;
  // The pass's probes; the real ones over the state's blocking pool when empty.
  std::function<boost::asio::awaitable<probes::Results>(probes::Inputs)> probe;
  // The machine's LAN address; network::local_ip::local_ip when empty. Runs on the blocking pool.
  std::function<std::optional<std::string>()> local_ip;
};

// Runs until the state is gone or shutting down. Expects a strand (the monitor's start gives it
// one), and the state's clock must outlive the executor it runs on.
boost::asio::awaitable<void> run(std::weak_ptr<state::AppState> app, TaskOptions options);

}  // namespace corvane::health
