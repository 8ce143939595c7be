#pragma once
// The proxy's run: the listener a start binds, its accept loop, the interception it opens and the
// system proxy it points at itself, and the stop that drains them. The state keeps one, made as it
// is built (state/proxy_run.h), and every start and stop goes to it; starts and stops serialise on
// the state's start/stop lock, held across their waits.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "error/proxy_error.h"
#include "proxy/server/cancellation.h"
#include "proxy/server/joinable_task.h"
#include "state/proxy_run.h"

namespace corvane::boot {

class ProxyRunner final : public state::ProxyRun {
 public:
  explicit ProxyRunner(state::AppState& app) : app_(app) {}

  boost::asio::awaitable<std::expected<uint16_t, error::ProxyError>> start(
      uint16_t port, bool configure_system_proxy) override;
  boost::asio::awaitable<void> drain_and_stop(std::chrono::nanoseconds drain_timeout) override;
  void finish_stop(bool emit_status) override;

  // Keeps the running accept loop; an older one still running is told to stop and aborted.
  void register_lifecycle(const proxy::ShutdownSender& shutdown,
                          std::shared_ptr<proxy::JoinableTask> accept_loop);

 private:
  // The running proxy: its stop signal and its accept-loop task.
  struct Lifecycle {
    proxy::ShutdownSender shutdown;
    std::shared_ptr<proxy::JoinableTask> accept_loop;
  };

  state::AppState& app_;
  std::mutex lifecycle_mu_;
  std::optional<Lifecycle> lifecycle_;
};

// The state's run, made with the state.
ProxyRunner& proxy_runner(const state::AppState& app);

}  // namespace corvane::boot
