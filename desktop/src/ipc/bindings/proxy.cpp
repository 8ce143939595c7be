// The proxy itself: start and stop, its port, LAN access and pass-through hosts, the system proxy,
// a terminal that goes through it, and the network settings and clients.
#include <cstdint>
#include <memory>
#include <string>

#include "commands/network.h"
#include "commands/proxy.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "network/config_json.h"
#include "platform/terminal_launcher.h"
#include "state/app_state_part.h"

namespace corvane::ipc {

void bind_proxy(Dispatcher& d) {
  using namespace commands::proxy;
  d.bind<"start_proxy">(start_proxy);
  d.bind<"stop_proxy">(stop_proxy);
  d.bind<"set_proxy_port">(set_proxy_port);
  d.bind<"get_allow_lan">(get_allow_lan);
  d.bind<"set_allow_lan">(set_allow_lan);
  d.bind<"configure_system_proxy">(configure_system_proxy);
  d.bind<"reset_system_proxy">(reset_system_proxy);
  d.bind<"open_proxy_terminal">([launcher = platform::make_terminal_launcher()](uint16_t port) {
    return open_proxy_terminal(port, *launcher);
  });
  d.bind<"get_tls_passthrough_hosts">(get_tls_passthrough_hosts);
  d.bind<"set_tls_passthrough_hosts">(set_tls_passthrough_hosts);

  d.bind<"get_local_ip">(commands::network::get_local_ip);
  d.bind<"get_network_config">(commands::network::get_network_config);
  d.bind<"set_network_config">(commands::network::set_network_config);
  d.bind<"get_sources">(commands::network::get_sources);
  d.bind<"get_client_catalog">(commands::network::get_client_catalog);
  d.bind<"get_remote_devices">(commands::network::get_remote_devices);
  d.bind<"clear_remote_devices">(commands::network::clear_remote_devices);
}

}  // namespace corvane::ipc
