// Where blocking work (files, SQLite, lookups) runs, off the async runtime's threads.

#include "base/blocking_pool.h"

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace corvane::base {

struct ThreadBlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
  // Held shared by every post while it runs: a post wakes a worker after unlocking the queue, so
  // the job can finish and a join return while the poster is still signalling. The destructor takes
  // it alone before the pool goes.
  std::shared_mutex posting;
};

ThreadBlockingPool::ThreadBlockingPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

ThreadBlockingPool::~ThreadBlockingPool() {
  join();
  std::lock_guard last_posts_done(impl_->posting);
}

void ThreadBlockingPool::post(Job job) {
  std::shared_lock posting(impl_->posting);
  // An exception leaving a pool thread would end the process; one failed job must not.
  boost::asio::post(impl_->pool, [job = std::move(job)]() mutable {
    try {
      job();
    } catch (const std::exception& e) {
      spdlog::error("A blocking job ended with an uncaught exception: {}", e.what());
    } catch (...) {
      spdlog::error("A blocking job ended with an uncaught exception");
    }
  });
}

void ThreadBlockingPool::join() {
  impl_->pool.join();
}

namespace {

struct SharedPool {
  std::mutex mutex;
  std::shared_ptr<BlockingPool> pool;
};

SharedPool& shared_pool() {
  // Jobs log; made after spdlog's registry, this is destroyed (and drains its jobs) before it.
  spdlog::default_logger_raw();
  static SharedPool shared;
  return shared;
}

}  // namespace

BlockingPool& blocking_pool() {
  SharedPool& shared = shared_pool();
  std::lock_guard lock(shared.mutex);
  if (!shared.pool) {
    shared.pool =
        std::make_shared<ThreadBlockingPool>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  }
  return *shared.pool;
}

void set_blocking_pool(std::shared_ptr<BlockingPool> pool) {
  SharedPool& shared = shared_pool();
  std::lock_guard lock(shared.mutex);
  if (!shared.pool) shared.pool = std::move(pool);
}

}  // namespace corvane::base
