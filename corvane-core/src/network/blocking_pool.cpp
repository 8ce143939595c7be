#include "network/blocking_pool.h"

#include <boost/asio/thread_pool.hpp>

namespace corvane::network {

struct ThreadBlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

ThreadBlockingPool::ThreadBlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

ThreadBlockingPool::~ThreadBlockingPool() {
  stop();
}

void ThreadBlockingPool::submit(std::move_only_function<void()> work) {
  boost::asio::post(impl_->pool, std::move(work));
}

void ThreadBlockingPool::stop() {
  impl_->pool.stop();
  impl_->pool.join();
}

}  // namespace corvane::network
