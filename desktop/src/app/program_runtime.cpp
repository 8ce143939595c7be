// The program's runtime both mains set up: the shared loop on its threads, the async runtime chosen
// from it, and the client connections' own loops, taken down in the order they were made.

#include "app/program_runtime.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/runtime.h"

namespace corvane::app {

namespace {

constexpr unsigned kSharedThreads = 2;

// One loop for every two cores: the proxy shares its machine with the clients it serves and often
// with their origins, and a loop per core left them fighting for the cores under load, so each
// exchange cost far more time in switches between threads than the extra loops gave back. The
// cores it may run on, not the machine's: pinned to two, it runs the loops two cores carry. One
// more loop, set apart, carries the upstream HTTP/2 sessions: each serves every exchange to its
// origin, and on a loop that also served client connections it became the one busy thread.
unsigned connection_loop_count() {
  return std::max(2u, base::usable_cores() / 2);
}

}  // namespace

ProgramRuntime::ProgramRuntime()
    : io(static_cast<int>(kSharedThreads)),
      work_(boost::asio::make_work_guard(io)),
      connection_loops(connection_loop_count(), 1) {
  if (!base::runtime::set(io.get_executor()))
    spdlog::warn("The async runtime was already chosen; keeping the first one");
  for (unsigned i = 0; i < kSharedThreads; ++i) runners_.emplace_back([this] { io.run(); });
}

void ProgramRuntime::stop() {
  work_.reset();
  io.stop();
  for (auto& runner : runners_) runner.join();
  connection_loops.stop();
}

}  // namespace corvane::app
