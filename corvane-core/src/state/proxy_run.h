#pragma once
// The proxy's run state that AppState keeps beside the port and allow-LAN switch: the running accept
// loop, the certificate server's stop, and how a start places connections. Private to the state.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "proxy/server/cancellation.h"
#include "proxy/server/joinable_task.h"

namespace corvane::state {

// The running proxy: its stop signal and its accept-loop task.
struct ProxyLifecycle {
  proxy::ShutdownSender shutdown;
  std::shared_ptr<proxy::JoinableTask> accept_loop;
};

struct ProxyRunControl {
  std::mutex lifecycle_mu;
  std::optional<ProxyLifecycle> lifecycle;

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
