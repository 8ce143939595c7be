// The remote devices connected to the proxy, one record per client address.

#include "state/traffic/remote.h"

#include "base/clock.h"
#include "base/limits.h"
#include "base/timestamp.h"
#include "state/events.h"

namespace corvane::state {

bool is_remote_ip(std::string_view address) {
  if (address.size() > 3 && address.starts_with("127.")) return false;
  return address != "localhost" && address != "::1";
}

std::expected<void, std::string> write_json(std::string& out, const RemoteDevicesPayload& payload) {
  models::json_form::append_compact(out, payload.devices);
  return {};
}

bool RemoteDevices::track_remote_device(std::string_view address) {
  const base::Timestamp now = base::Timestamp::now(clock_);
  const bool inserted = devices_
                            .get_or_insert_with(address,
                                                [&] {
                                                  const std::string text(address);
                                                  return models::RemoteDevice{text, text, text, 1, now, now};
                                                })
                            .second;
  if (!inserted) {
    devices_.modify(address, [&](models::RemoteDevice& device) {
      ++device.request_count;
      device.last_seen = now;
    });
    return false;
  }
  if (devices_.size() > base::kClientLimits.max_remote_device_count) evict_one();
  // After the shard lock is released, and read after the insertion, so the list holds the device.
  announce();
  return true;
}

void RemoteDevices::evict_one() {
  std::optional<std::pair<std::string, std::pair<bool, base::Timestamp>>> oldest;
  devices_.for_each([&](const std::string& address, const models::RemoteDevice& device) {
    // Renamed devices sort after unnamed ones, so the user's names are the last to go.
    const std::pair<bool, base::Timestamp> rank{device.name != device.ip_address, device.last_seen};
    if (!oldest || rank < oldest->second) oldest.emplace(address, rank);
  });
  if (oldest) devices_.remove(oldest->first);
}

std::vector<models::RemoteDevice> RemoteDevices::get_remote_devices() const {
  std::vector<models::RemoteDevice> out;
  devices_.for_each([&](const std::string&, const models::RemoteDevice& device) { out.push_back(device); });
  return out;
}

std::optional<std::string> RemoteDevices::remote_device_name(std::string_view address) const {
  std::optional<std::string> name;
  devices_.read(address, [&](const models::RemoteDevice& device) { name = device.name; });
  return name;
}

void RemoteDevices::clear_remote_devices() {
  devices_.clear();
  announce();
}

void RemoteDevices::announce() const {
  events_.emit_with("proxy:remote-devices", [this] { return RemoteDevicesPayload{get_remote_devices()}; });
}

}  // namespace corvane::state
