#pragma once
// An EventSink that keeps what it is given, for tests of anything that emits. Thread-safe, like
// the real sink must be.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "health/types.h"
#include "state/events.h"

namespace corvane::state {

class RecordingEventSink final : public EventSink {
 public:
  struct Emitted {
    std::string event;
    std::string payload;
    bool operator==(const Emitted&) const = default;
  };

  std::expected<void, std::string> emit_json(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu_);
    if (emit_failure_) return std::unexpected(*emit_failure_);
    emitted_.push_back({std::string(event), std::move(payload)});
    emitted_cv_.notify_all();
    return {};
  }
  void proxy_status_changed() override {
    std::lock_guard lock(mu_);
    ++proxy_status_changes_;
  }
  void menus_changed() override {
    std::lock_guard lock(mu_);
    ++menu_changes_;
  }
  void close_breakpoint_editor(std::string_view hit_id) override {
    std::lock_guard lock(mu_);
    closed_editors_.emplace_back(hit_id);
  }
  std::expected<void, std::string> show_health_notification(const health::HealthEvent& event) override {
    std::lock_guard lock(mu_);
    ++health_notifications_;
    shown_health_events_.push_back(event);
    if (notification_failure_) return std::unexpected(*notification_failure_);
    return {};
  }

  // From now on every desktop notification fails with `text`; nullopt makes them work again.
  void fail_health_notifications(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    notification_failure_ = std::move(text);
  }
  std::vector<health::HealthEvent> shown_health_events() const {
    std::lock_guard lock(mu_);
    return shown_health_events_;
  }

  // From now on every emit_json fails with `text`; nullopt makes it work again.
  void fail_emits(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    emit_failure_ = std::move(text);
  }

  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  // The payloads of one event name, in order.
  std::vector<std::string> payloads_of(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : emitted_)
      if (e.event == event) out.push_back(e.payload);
    return out;
  }
  // Waits (up to `limit`) until `count` events of that name have arrived.
  bool wait_for(std::string_view event, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return emitted_cv_.wait_for(lock, limit, [&] {
      return std::count_if(emitted_.begin(), emitted_.end(), [&](const Emitted& e) {
               return e.event == event;
             }) >= static_cast<std::ptrdiff_t>(count);
    });
  }
  std::vector<std::string> closed_editors() const {
    std::lock_guard lock(mu_);
    return closed_editors_;
  }
  std::size_t proxy_status_changes() const {
    std::lock_guard lock(mu_);
    return proxy_status_changes_;
  }
  std::size_t menu_changes() const {
    std::lock_guard lock(mu_);
    return menu_changes_;
  }
  std::size_t health_notifications() const {
    std::lock_guard lock(mu_);
    return health_notifications_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    emitted_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable emitted_cv_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> closed_editors_;
  std::size_t proxy_status_changes_ = 0;
  std::size_t menu_changes_ = 0;
  std::size_t health_notifications_ = 0;
  std::optional<std::string> emit_failure_;
  std::optional<std::string> notification_failure_;
  std::vector<health::HealthEvent> shown_health_events_;
};

}  // namespace corvane::state
