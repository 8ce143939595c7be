#pragma once
// Numbered marks the user drops into the live traffic, each after the newest request id handed out
// at that moment. In memory only; clearing the traffic empties them.

#include <cstdint>
#include <expected>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/timestamp.h"
#include "models/json_form.h"
#include "state/events.h"

namespace corvane::state {

class TrafficStore;

inline constexpr std::size_t kMaxRequestMarkers = 10;

struct RequestMarker {
  std::string id;                // UUID v4
  uint8_t number = 0;            // 0 to 9, unique among the current markers
  std::string after_request_id;  // "0" when no request had an id yet
  base::Timestamp created_at;

  static constexpr std::string_view kName = "RequestMarker";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"id"}, self.id);
    visit(models::json_form::Field{"number"}, self.number);
    visit(models::json_form::Field{"afterRequestId"}, self.after_request_id);
    visit(models::json_form::Field{"createdAt"}, self.created_at);
  }
  friend bool operator==(const RequestMarker&, const RequestMarker&) = default;
};

struct RequestMarkersSnapshot {
  uint64_t revision = 0;               // one more with every change
  std::vector<RequestMarker> markers;  // in the order they were added

  static constexpr std::string_view kName = "RequestMarkersSnapshot";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"revision"}, self.revision);
    visit(models::json_form::Field{"markers"}, self.markers);
  }
  friend bool operator==(const RequestMarkersSnapshot&, const RequestMarkersSnapshot&) = default;
};

// The one failure of adding: every number is taken.
struct AddRequestMarkerError {
  std::string message() const;
};

std::expected<void, std::string> write_json(std::string& out, const RequestMarkersSnapshot& snapshot);

class RequestMarkers {
 public:
  // `last_request_id` reads the traffic store's counter of handed-out ids.
  RequestMarkers(const Events& events, const base::Clock& clock, std::function<uint64_t()> last_request_id);

  std::expected<RequestMarkersSnapshot, AddRequestMarkerError> add_request_marker();
  RequestMarkersSnapshot get_request_markers() const;
  RequestMarkersSnapshot remove_request_marker(std::string_view id);

  // Clears the traffic store with its id reset done under the markers' write lock, then empties
  // the markers; returns the store's count.
  std::size_t clear_requests(TrafficStore& store);

 private:
  const Events& events_;
  const base::Clock& clock_;
  std::function<uint64_t()> last_request_id_;
  mutable std::shared_mutex mu_;  // held across the event too, so events leave in revision order
  RequestMarkersSnapshot state_;
};

}  // namespace corvane::state
