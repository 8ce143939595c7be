// The shared async runtime.

#include "base/runtime.h"

#include <spdlog/spdlog.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvane::base::runtime {
namespace {

// Keeps one process-wide executor in a mutex-guarded slot that is filled once. set() stores the
// caller's executor if the slot is still empty; otherwise the first handle() fills it with an
// io_context pool, so set() has to run before that.
struct Fallback {
  boost::asio::io_context context;
  // Without this guard, run() would return once the context had no work, ending the threads.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::thread> threads;

  Fallback() {
    // hardware_concurrency() may report 0, which gives 2 threads; 8 gives 8.
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    try {
      for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { context.run(); });
    } catch (const std::system_error& e) {
      spdlog::critical("failed to start the fallback async runtime: {}", e.what());
      std::abort();
    }
    // Detached: the runtime serves until the process exits.
    for (auto& t : threads) t.detach();
  }
};

std::mutex& slot_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<boost::asio::any_io_executor>& slot() {
  static std::optional<boost::asio::any_io_executor> executor;
  return executor;
}

}  // namespace

boost::asio::any_io_executor handle() {
  std::lock_guard lock(slot_mu());
  // Checked under the lock, so racing first callers start only one pool.
  if (!slot()) {
    static Fallback* fallback = new Fallback();  // never destroyed: its threads outlive static teardown
    slot() = fallback->context.get_executor();
  }
  return *slot();
}

bool set(boost::asio::any_io_executor executor) {
  std::lock_guard lock(slot_mu());
  if (slot()) return false;
  slot() = std::move(executor);
  return true;
}

}  // namespace corvane::base::runtime
