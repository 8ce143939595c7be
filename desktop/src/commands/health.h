#pragma once
// The bodies of the network-health commands: changing one health switch, and the test
// notification. Both wait on the file system or the notification server, so their work runs on the
// state's blocking pool.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "desktop/i18n.h"
#include "health/types.h"

namespace corvane::state {
class AppState;
}
namespace corvane::platform {
class Notifier;
}

namespace corvane::commands::health {

using State = std::shared_ptr<state::AppState>;

// Writes the settings file first; only a change that was written is announced as "health:changed".
boost::asio::awaitable<std::expected<corvane::health::HealthSnapshot, std::string>> set_health_settings(
    State state, corvane::health::HealthSetting key, bool value);

// Refused while health notifications are off or not permitted; texts in `locale`.
boost::asio::awaitable<std::expected<void, std::string>> send_health_test_notification(
    State state, std::shared_ptr<platform::Notifier> notifier, desktop::Locale locale);

}  // namespace corvane::commands::health
