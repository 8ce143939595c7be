#pragma once
// The proxy's long-lived machinery: its pool of idle origin connections, its task registry and its
// tunnel budget. The state makes one as it is built and keeps it for the life of the engine, so that
// every connection of a running proxy (and of a restarted one) shares them, and tells it when the
// network changed. What
// is inside is the proxy layer's own (proxy/server/machinery.h); the state sees only this.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace corvane::base {
class Clock;
}

namespace corvane::state {

class ProxyMachinery {
 public:
  virtual ~ProxyMachinery() = default;
  // Connections made before a network change must not serve another exchange.
  virtual void network_changed() = 0;
};

// Made by the proxy layer (proxy/server/machinery.cpp) when the state is built.
std::unique_ptr<ProxyMachinery> make_proxy_machinery(const boost::asio::any_io_executor& executor,
                                                     const base::Clock& clock);

}  // namespace corvane::state
