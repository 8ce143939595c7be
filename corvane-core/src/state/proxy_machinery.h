#pragma once
// The proxy's long-lived machinery: its pool of idle origin connections, its task registry and its
// tunnel budget. The state keeps one for the life of the engine, so that every connection of a
// running proxy (and of a restarted one) shares them, and tells it when the network changed. What
// is inside is the proxy layer's own (proxy/server/machinery.h); the state sees only this.

namespace corvane::state {

class ProxyMachinery {
 public:
  virtual ~ProxyMachinery() = default;
  // Connections made before a network change must not serve another exchange.
  virtual void network_changed() = 0;
};

}  // namespace corvane::state
