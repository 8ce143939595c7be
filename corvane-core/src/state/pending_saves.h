#pragma once
// The background work one owner (the application state) hands to the blocking pool, tracked so that
// the owner can wait for it before it goes. Each job is queued here and the pool is asked to run
// the oldest queued one; `finish` runs on the calling thread whatever the pool has not started yet
// and waits for what it is running. So the owner's end never waits on a pool thread that may be
// busy (or be the very thread ending it), and a job the pool dropped unrun (it was stopped) is run
// rather than lost.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "base/blocking_pool.h"

namespace corvane::state {

class PendingSaves final : public base::BlockingPool {
 public:
  explicit PendingSaves(base::BlockingPool& pool);
  // Calls finish().
  ~PendingSaves() override;
  PendingSaves(const PendingSaves&) = delete;
  PendingSaves& operator=(const PendingSaves&) = delete;

  void post(Job job) override;
  // Runs every job not yet started here and waits until those the pool started have ended. Jobs
  // posted afterwards go to the pool untracked.
  void finish();
  // Jobs queued or running.
  std::size_t pending() const;

 private:
  struct Queue {
    mutable std::mutex mu;
    std::condition_variable idle;
    std::deque<Job> queued;
    std::size_t running = 0;
    bool finished = false;
    // Takes the oldest queued job and runs it; nothing when the queue is empty.
    void run_one();
  };

  base::BlockingPool& pool_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace corvane::state
