#pragma once
// Handing a confirmed change to the user: the "health:alert" event, and a desktop notification when
// those are switched on. A failed notification is remembered in the snapshot, so the settings can
// say why nothing appeared.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "health/types.h"

namespace corvane::state {
class AppState;
}

namespace corvane::health::notifications {

// Checks once more that the alert is still current (same generation, not shutting down) and
// wanted, then emits and shows it. Blocks while the desktop shows the notification.
void deliver_blocking(const std::shared_ptr<state::AppState>& app, uint64_t generation,
                      const HealthEvent& event);

// The same on the state's blocking pool, awaited; the error says the job itself failed.
boost::asio::awaitable<std::expected<void, std::string>> deliver(std::shared_ptr<state::AppState> app,
                                                                 uint64_t generation, HealthEvent event);

}  // namespace corvane::health::notifications
