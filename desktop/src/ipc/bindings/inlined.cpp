// The five commands whose whole arm is the dispatcher's: each reads the engine once and answers.
#include <memory>
#include <optional>
#include <string>

#include "commands/blocking_job.h"
#include "health/monitor.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "state/app_state.h"
#include "state/traffic/traffic_store.h"

namespace corvane::ipc {

using State = std::shared_ptr<state::AppState>;

void bind_inlined(Dispatcher& d) {
  d.bind<"get_proxy_status">([](State s) { return s->proxy_status(); });
  d.bind<"get_requests">([](State s) { return s->traffic().get_all_summaries(); });
  // Its bodies may be read back from the spool: the read runs on the blocking pool.
  d.bind<"get_request_details">([](State s, std::string id) {
    auto& pool = s->blocking_pool();
    return commands::run_job(
        pool, [s = std::move(s), id = std::move(id)] { return s->traffic().get_request_details(id); });
  });
  d.bind<"get_request_details_preview">([](State s, std::string id, std::optional<uint64_t> limit) {
    return s->traffic().get_request_details_preview(id, limit.value_or(0));
  });
  d.bind<"get_health_snapshot">([](State s) { return s->health_monitor().snapshot(); });
}

}  // namespace corvane::ipc
