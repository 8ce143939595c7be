#pragma once
// The proxy's run as the state sees it: a start, a drain-and-stop and the end of every stop. What a
// run does (its listener, its accept loop, its interception) is boot's (boot/proxy_run.cpp), made as
// the state is built; the state keeps it for its life and knows only this. Beside it, the run state
// that AppState keeps with the port and allow-LAN switch: the certificate server's stop, and how a
// start places connections. Private to the state.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "error/proxy_error.h"

namespace corvane::state {

class AppState;

class ProxyRun {
 public:
  virtual ~ProxyRun() = default;
  virtual boost::asio::awaitable<std::expected<uint16_t, error::ProxyError>> start(
      uint16_t port, bool configure_system_proxy) = 0;
  virtual boost::asio::awaitable<void> drain_and_stop(std::chrono::nanoseconds drain_timeout) = 0;
  virtual void finish_stop(bool emit_status) = 0;
};

// Made by boot (boot/proxy_run.cpp) when the state is built; the state owns it and outlives it.
std::unique_ptr<ProxyRun> make_proxy_run(AppState& state);

struct ProxyRunControl {
  mutable std::shared_mutex cert_server_port_mu;
  std::optional<uint16_t> cert_server_port;
  std::mutex cert_server_shutdown_mu;
  std::function<void()> cert_server_shutdown;

  // Where each accepted connection runs; empty: on the task registry's runtime.
  std::function<boost::asio::any_io_executor()> connection_executor;
  // Where each new upstream HTTP/2 session runs; empty: on the loop that dialled it.
  std::function<boost::asio::any_io_executor()> session_executor;
};

}  // namespace corvane::state
