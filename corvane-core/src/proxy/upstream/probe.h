#pragma once
// Before a tunnel is intercepted: whether the origin's certificate passes verification (the
// cached verdict, else one fresh TLS connection whose sender goes to the pool), and the pre-warm
// that opens the tunnel's first upstream connection in the background.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "proxy/upstream/connect.h"

namespace corvane::proxy::upstream {

// Never fails: Undetermined when no verdict could be made. The caller may drop it at any wait.
boost::asio::awaitable<state::TrustVerdict> resolve_origin_trust(const UpstreamServices& services,
                                                                 std::string host, std::uint16_t port);

// Hands a task to whoever registers long-lived tasks (the proxy's task registry, pre-warm kind).
using TaskSpawner = std::function<void(boost::asio::awaitable<void>)>;

// Returns at once. Skips when no connect could start now or the origin is already being checked.
void prewarm_https(std::shared_ptr<const UpstreamServices> services, std::string host, std::uint16_t port,
                   const TaskSpawner& spawn);

}  // namespace corvane::proxy::upstream
