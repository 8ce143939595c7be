// Background work handed to the blocking pool and waited for before its owner goes.

#include "state/pending_saves.h"

#include <utility>

namespace corvane::state {

PendingSaves::PendingSaves(base::BlockingPool& pool) : pool_(pool) {}

PendingSaves::~PendingSaves() {
  finish();
}

void PendingSaves::Queue::run_one() {
  Job job;
  {
    std::lock_guard lock(mu);
    if (queued.empty()) return;
    job = std::move(queued.front());
    queued.pop_front();
    ++running;
  }
  // The job itself catches and logs what it throws (the pool does so for untracked work); a throw
  // escaping here must still count the job as ended.
  struct Ended {
    Queue& q;
    ~Ended() {
      std::lock_guard lock(q.mu);
      --q.running;
      if (q.running == 0 && q.queued.empty()) q.idle.notify_all();
    }
  } ended{*this};
  job();
  job = nullptr;  // what the job owns goes before it counts as ended
}

void PendingSaves::post(Job job) {
  {
    std::lock_guard lock(queue_->mu);
    if (!queue_->finished) {
      queue_->queued.push_back(std::move(job));
      job = nullptr;
    }
  }
  if (job) {
    pool_.post(std::move(job));
    return;
  }
  // Each runner takes the oldest job, so the jobs start in the order they were posted. A runner
  // that finds the queue empty (finish() took its job) does nothing.
  pool_.post([queue = queue_] { queue->run_one(); });
}

void PendingSaves::finish() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->finished = true;
  }
  for (;;) {
    {
      std::lock_guard lock(queue_->mu);
      if (queue_->queued.empty()) break;
    }
    queue_->run_one();
  }
  std::unique_lock lock(queue_->mu);
  queue_->idle.wait(lock, [&] { return queue_->running == 0 && queue_->queued.empty(); });
}

std::size_t PendingSaves::pending() const {
  std::lock_guard lock(queue_->mu);
  return queue_->queued.size() + queue_->running;
}

}  // namespace corvane::state
