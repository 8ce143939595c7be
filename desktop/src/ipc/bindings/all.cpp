#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"

namespace corvane::ipc {

void bind_all(Dispatcher& d) {
  bind_inlined(d);
  bind_debug_hooks(d);
  bind_sessions(d);
  bind_repeat(d);
  bind_json_tools(d);
}

}  // namespace corvane::ipc
