#pragma once
// Where blocking work (files, SQLite, lookups) runs, off the async runtime's threads.

#include <cstddef>
#include <functional>
#include <memory>

namespace corvane::base {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;
  virtual ~BlockingPool() = default;
  // Runs the job on one of the pool's threads, never on the caller's. A job the pool drops unrun (it
  // was stopped first) is destroyed without being called.
  virtual void post(Job job) = 0;
};

// A fixed set of threads. A job that throws is logged and the pool goes on.
class ThreadBlockingPool final : public BlockingPool {
 public:
  explicit ThreadBlockingPool(std::size_t threads);
  // Waits for the jobs already posted.
  ~ThreadBlockingPool() override;
  void post(Job job) override;
  // Waits until every job posted so far has run; the pool takes no jobs after that.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's blocking pool: the one handed over with set_blocking_pool, or else a pool started on
// first use and kept to the end of the process. Never changes once fixed.
BlockingPool& blocking_pool();
// Hands over the process's pool; has no effect once the pool is fixed.
void set_blocking_pool(std::shared_ptr<BlockingPool> pool);

}  // namespace corvane::base
