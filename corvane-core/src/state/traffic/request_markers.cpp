// Dropping, listing and clearing the markers in the live traffic.

#include "state/traffic/request_markers.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/uuid.h"
#include "state/traffic/traffic_store.h"

namespace corvane::state {

std::string AddRequestMarkerError::message() const {
  return fmt::format("At most {} request markers can be added", kMaxRequestMarkers);
}

std::expected<void, std::string> write_json(std::string& out, const RequestMarkersSnapshot& snapshot) {
  models::json_form::append_compact(out, snapshot);
  return {};
}

RequestMarkers::RequestMarkers(const Events& events, const base::Clock& clock,
                               std::function<uint64_t()> last_request_id)
    : events_(events), clock_(clock), last_request_id_(std::move(last_request_id)) {}

std::expected<RequestMarkersSnapshot, AddRequestMarkerError> RequestMarkers::add_request_marker() {
  std::unique_lock lock(mu_);
  bool taken[kMaxRequestMarkers] = {};
  for (const auto& m : state_.markers)
    if (m.number < kMaxRequestMarkers) taken[m.number] = true;
  auto free = std::find(std::begin(taken), std::end(taken), false);
  if (free == std::end(taken)) return std::unexpected(AddRequestMarkerError{});
  RequestMarker marker;
  marker.id = base::new_uuid_v4();
  marker.number = static_cast<uint8_t>(free - std::begin(taken));
  marker.after_request_id = std::to_string(last_request_id_());
  marker.created_at = base::Timestamp::now(clock_);
  state_.markers.push_back(std::move(marker));
  ++state_.revision;
  events_.emit("request-markers:updated", state_);
  return state_;
}

RequestMarkersSnapshot RequestMarkers::get_request_markers() const {
  std::shared_lock lock(mu_);
  return state_;
}

RequestMarkersSnapshot RequestMarkers::remove_request_marker(std::string_view id) {
  std::unique_lock lock(mu_);
  if (std::erase_if(state_.markers, [&](const RequestMarker& m) { return m.id == id; }) > 0) {
    ++state_.revision;
    events_.emit("request-markers:updated", state_);
  }
  return state_;
}

std::size_t RequestMarkers::clear_requests(TrafficStore& store) {
  return store.clear_requests([this](const std::function<void()>& reset_ids) {
    std::unique_lock lock(mu_);
    reset_ids();
    state_.markers.clear();
    ++state_.revision;
    events_.emit("request-markers:updated", state_);
  });
}

}  // namespace corvane::state
