// The repeat commands bound into the dispatcher.
#include "commands/repeat.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"

namespace corvane::ipc {

void bind_repeat(Dispatcher& d) {
  d.bind<"repeat_request">([](std::shared_ptr<state::AppState> s, models::RepeatRequest request) {
    return commands::repeat::repeat_request(std::move(s), std::move(request));
  });
}

}  // namespace corvane::ipc
