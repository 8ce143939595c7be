#pragma once
// What every copy of one connection's ProxyHandler shares; only the handler's sources include it.

#include <spdlog/spdlog.h>

#include <atomic>

#include "base/logging.h"
#include "proxy/pipeline/context.h"
#include "proxy/server/handler.h"

namespace corvane::proxy {

// Log lines of the request handler carry its module as their logger name.
inline const std::shared_ptr<spdlog::logger>& handler_logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger("corvane_core::proxy::handler");
  return instance;
}

inline constexpr const char* kBadTargetPort = "Invalid port in request target";

struct ProxyHandler::Shared {
  std::shared_ptr<const ProxyServices> services;
  std::shared_ptr<state::AppState> state;
  // What the exchange steps see of the state.
  std::unique_ptr<pipeline::AppStateContext> context;
  std::shared_ptr<Interception> interception;
  boost::asio::ip::tcp::endpoint client_addr;
  std::shared_ptr<const client_info::ClientInfo> client_info;
  mutable std::atomic<bool> client_observed{false};
  CancellationToken cancel_token;
  boost::asio::ip::tcp::endpoint local_addr;

  std::optional<std::string> app_name() const {
    if (!client_info) return std::nullopt;
    return client_info->display_name;
  }
};

}  // namespace corvane::proxy
