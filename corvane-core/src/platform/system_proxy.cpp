// The machine's own proxy settings.

#include "platform/system_proxy.h"

#include "platform/command_runner.h"

namespace corvane::platform {

std::shared_ptr<SystemProxy> make_system_proxy() {
  return make_gnome_system_proxy(make_command_runner());
}

}  // namespace corvane::platform
