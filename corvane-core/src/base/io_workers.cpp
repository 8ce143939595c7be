#include "base/io_workers.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

namespace corvane::base {

struct IoWorkers::Loop {
  // One thread runs the loop: the concurrency hint lets the loop skip the locks a shared queue needs.
  boost::asio::io_context context{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      context.get_executor()};
  std::thread thread;
};

IoWorkers::IoWorkers(std::size_t count) {
  count = std::max<std::size_t>(count, 1);
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([context = &loop->context] { context->run(); });
    loops_.push_back(std::move(loop));
  }
}

IoWorkers::~IoWorkers() {
  stop();
}

std::size_t IoWorkers::size() const {
  return loops_.size();
}

boost::asio::any_io_executor IoWorkers::next() {
  const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->context.get_executor();
}

boost::asio::any_io_executor IoWorkers::at(std::size_t index) const {
  return loops_[index % loops_.size()]->context.get_executor();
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
}

}  // namespace corvane::base
