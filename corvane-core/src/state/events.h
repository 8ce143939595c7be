#pragma once
// The engine's one channel to the user interface. The desktop shell connects a sink once during
// boot; every event is serialised and handed to it on the emitting thread, or dropped while no
// sink is connected. Nothing is queued and nothing is retried.

#include <atomic>
#include <concepts>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "models/json_form.h"

namespace corvane::base {
class LogThrottle;
}
namespace corvane::health {
struct HealthEvent;
}

namespace corvane::state {

// Implemented by the desktop shell. One object serves the whole process and is called from any
// thread at once. Emitters may hold locks of their own while they call it, so no operation may
// call back into the engine.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers the named event with its compact JSON payload to the front end.
  virtual std::expected<void, std::string> emit_json(std::string_view event, std::string payload) = 0;
  // Native UI that shows the proxy state refreshes itself.
  virtual void proxy_status_changed() = 0;
  // Native menus that list workspaces and scenarios are rebuilt.
  virtual void menus_changed() = 0;
  // The editor window of that pending breakpoint closes if it is open.
  virtual void close_breakpoint_editor(std::string_view hit_id) = 0;
  virtual std::expected<void, std::string> show_health_notification(const health::HealthEvent& event) = 0;
};

namespace events {

// Appends a record's compact JSON to `out`; a record type opts in by declaring a free
// `write_json(std::string&, const T&) -> std::expected<void, std::string>` found by lookup.
template <class T>
concept HasJsonWriter = requires(std::string& out, const T& value) {
  { write_json(out, value) } -> std::same_as<std::expected<void, std::string>>;
};

// Writes anything nlohmann can represent (texts, lists, json trees, types with to_json); a text
// that is not valid UTF-8 is a failure, not an exception.
std::expected<void, std::string> write_tree(std::string& out, const nlohmann::json& tree);

// Records described for the JSON forms, and lists of them, are written by their own description.
template <class T>
concept DescribedRecord = models::json_form::Record<T> ||
    (models::json_form::kIsVector<T>&& models::json_form::Record<typename T::value_type>);

template <class T>
std::expected<void, std::string> write_payload(std::string& out, const T& payload) {
  if constexpr (HasJsonWriter<T>) {
    return write_json(out, payload);
  } else if constexpr (DescribedRecord<T>) {
    models::json_form::append_compact(out, payload);
    return {};
  } else {
    nlohmann::json tree;
    try {
      tree = payload;
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return write_tree(out, tree);
  }
}

// Logs a failed delivery through the shared throttle: at most one warning per 10 seconds for all
// events together. Returns false, the result of every failed send.
bool note_failure(std::string_view event, std::string_view failure, base::LogThrottle& throttle);

// The throttle every failed delivery of the process goes through.
base::LogThrottle& failed_emit_log();

// Serialises the payload and hands it to `sink`; true when the sink accepted it.
template <class T>
bool send(EventSink& sink, std::string_view event, const T& payload,
          base::LogThrottle& throttle = failed_emit_log()) {
  std::string json;
  json.reserve(128);
  if (auto written = write_payload(json, payload); !written)
    return note_failure(event, written.error(), throttle);
  auto delivered = sink.emit_json(event, std::move(json));
  if (!delivered) return note_failure(event, delivered.error(), throttle);
  return true;
}

}  // namespace events

// The hub AppState owns.
class Events {
 public:
  Events() = default;
  // Tests pass a throttle on a manual clock; the engine uses the process-wide one.
  explicit Events(base::LogThrottle& throttle) : throttle_(&throttle) {}
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Keeps the first sink for good; a later call releases its handle and logs a warning.
  void connect(std::shared_ptr<EventSink> sink);
  bool is_connected() const { return sink_.load(std::memory_order_acquire) != nullptr; }
  // The connected sink, or null before connection. It lives as long as the hub.
  EventSink* sink() const { return sink_.load(std::memory_order_acquire); }

  template <class T>
  bool emit(std::string_view event, const T& payload) const {
    EventSink* target = sink();
    if (target == nullptr) return false;
    return events::send(*target, event, payload, throttle());
  }

  // Runs `build` (at most once, on this thread) only when a sink is connected, so gathering a
  // payload costs nothing when nobody listens.
  template <class Build>
  bool emit_with(std::string_view event, Build&& build) const {
    EventSink* target = sink();
    if (target == nullptr) return false;
    return events::send(*target, event, std::forward<Build>(build)(), throttle());
  }

 private:
  base::LogThrottle& throttle() const {
    return throttle_ != nullptr ? *throttle_ : events::failed_emit_log();
  }

  std::mutex connect_mu_;
  std::shared_ptr<EventSink> owner_;  // set once, under connect_mu_, before sink_ is published
  std::atomic<EventSink*> sink_{nullptr};
  base::LogThrottle* throttle_ = nullptr;
};

}  // namespace corvane::state
