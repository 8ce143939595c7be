// Serialising events and handing them to the connected sink.

#include "state/events.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "base/log_throttle.h"

namespace corvane::state {
namespace events {

namespace {
constinit base::LogThrottle process_failed_emit_log{std::chrono::seconds(10)};
}

base::LogThrottle& failed_emit_log() {
  return process_failed_emit_log;
}

std::expected<void, std::string> write_tree(std::string& out, const nlohmann::json& tree) {
  try {
    out += tree.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

bool note_failure(std::string_view event, std::string_view failure, base::LogThrottle& throttle) {
  if (auto suppressed = throttle.allow()) {
    spdlog::warn("Failed to emit {}: {}{}", event, failure, base::suppressed_note(*suppressed));
  }
  return false;
}

}  // namespace events

void Events::connect(std::shared_ptr<EventSink> sink) {
  {
    std::lock_guard lock(connect_mu_);
    if (owner_ == nullptr) {
      owner_ = std::move(sink);
      sink_.store(owner_.get(), std::memory_order_release);
      return;
    }
  }
  sink.reset();
  spdlog::warn("Events already go to a sink; keeping the first one");
}

}  // namespace corvane::state
