// The network-health switches.
#include <memory>

#include "commands/health.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"

namespace corvane::ipc {

void bind_health(Dispatcher& d) {
  d.bind<"set_health_settings">(commands::health::set_health_settings);
}

}  // namespace corvane::ipc
