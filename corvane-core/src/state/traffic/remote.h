#pragma once
// The devices on the network that connect to the proxy, one record per client address, kept for
// the life of the process and never saved. The connection task tracks each remote client once per
// connection, so a device's request count counts its connections.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sharded_map.h"
#include "models/sources.h"

namespace corvane::base {
class Clock;
}

namespace corvane::state {

class Events;

// False for this machine's loopback texts: longer than three bytes and starting with "127.", or
// exactly "localhost" or "::1". Byte comparisons, so "Localhost" and "::ffff:127.0.0.1" are remote.
bool is_remote_ip(std::string_view address);

// The payload of "proxy:remote-devices": every device held when it was sent.
struct RemoteDevicesPayload {
  std::vector<models::RemoteDevice> devices;
};
std::expected<void, std::string> write_json(std::string& out, const RemoteDevicesPayload& payload);

class RemoteDevices {
 public:
  RemoteDevices(const Events& events, const base::Clock& clock) : events_(events), clock_(clock) {}

  // Counts one more connection from the address; true when it made a new record, which is then
  // announced with the whole list.
  bool track_remote_device(std::string_view address);
  // In the map's order.
  std::vector<models::RemoteDevice> get_remote_devices() const;
  // The device's name, for the connection's client label; none for an address never tracked.
  std::optional<std::string> remote_device_name(std::string_view address) const;
  // Forgets every device and announces the list as it then is.
  void clear_remote_devices();

 private:
  void announce() const;
  void evict_one();

  const Events& events_;
  const base::Clock& clock_;
  base::ShardedMap<std::string, models::RemoteDevice> devices_;
};

}  // namespace corvane::state
