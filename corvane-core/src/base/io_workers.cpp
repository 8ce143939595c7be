// A set of single-threaded event loops, one thread each.

#include "base/io_workers.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace corvane::base {

namespace {

// An io_context whose pending work can be dropped before it is destroyed.
struct DroppableContext : boost::asio::io_context {
  using boost::asio::io_context::io_context;
  using boost::asio::io_context::shutdown;
};

// The mark of a loop's context: its presence says one thread runs the loop.
struct RunByOneThread final : boost::asio::execution_context::service {
  explicit RunByOneThread(boost::asio::execution_context& context) : service(context) {}
  void shutdown() override {}
  static inline boost::asio::execution_context::id id;
};

}  // namespace

bool runs_on_one_thread(const boost::asio::any_io_executor& executor) {
  const auto* loop = executor.target<boost::asio::io_context::executor_type>();
  return loop != nullptr && boost::asio::has_service<RunByOneThread>(loop->context());
}

boost::asio::any_io_executor make_loop_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* loop = executor.target<boost::asio::io_context::executor_type>())
    return boost::asio::make_strand(*loop);
  return boost::asio::make_strand(executor);
}

unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

struct IoWorkers::Loop {
  // One thread runs the loop: the concurrency hint lets the loop skip the locks a shared queue needs.
  DroppableContext context{1};
  // Set when the loop's run() returned.
  std::mutex mutex;
  std::condition_variable ran_dry;
  bool done = false;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      context.get_executor()};
  std::thread thread;
};

IoWorkers::IoWorkers(std::size_t count, std::size_t set_apart) {
  shared_count_ = std::max<std::size_t>(count, 1);
  loops_.reserve(shared_count_ + set_apart);
  for (std::size_t i = 0; i < shared_count_ + set_apart; ++i) {
    auto loop = std::make_unique<Loop>();
    boost::asio::make_service<RunByOneThread>(loop->context);
    loop->thread = std::thread([raw = loop.get()] {
      raw->context.run();
      std::lock_guard lock(raw->mutex);
      raw->done = true;
      raw->ran_dry.notify_all();
    });
    loops_.push_back(std::move(loop));
  }
}

IoWorkers::~IoWorkers() {
  stop();
}

std::size_t IoWorkers::size() const {
  return shared_count_;
}

boost::asio::any_io_executor IoWorkers::next() {
  const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % shared_count_;
  return loops_[i]->context.get_executor();
}

boost::asio::any_io_executor IoWorkers::at(std::size_t index) const {
  return loops_[index % shared_count_]->context.get_executor();
}

boost::asio::any_io_executor IoWorkers::next_set_apart() {
  const std::size_t apart = loops_.size() - shared_count_;
  if (apart == 0) return next();
  const std::size_t i = apart_turn_.fetch_add(1, std::memory_order_relaxed) % apart;
  return loops_[shared_count_ + i]->context.get_executor();
}

bool IoWorkers::wind_down(std::chrono::milliseconds grace) {
  if (stopped_) return true;
  for (auto& loop : loops_) loop->work.reset();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool all_dry = true;
  for (auto& loop : loops_) {
    std::unique_lock lock(loop->mutex);
    if (!loop->ran_dry.wait_until(lock, deadline, [&] { return loop->done; })) all_dry = false;
  }
  return all_dry;
}

void IoWorkers::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_)
    if (loop->thread.joinable()) loop->thread.join();
  for (auto& loop : loops_) loop->context.shutdown();
}

}  // namespace corvane::base
