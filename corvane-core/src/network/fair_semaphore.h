#pragma once
// A counting semaphore whose waiters are served strictly in arrival order, safe to use from any
// thread. A permit is an owned handle that gives itself back when destroyed.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::network {

class FairSemaphore;

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  explicit SemaphorePermit(std::shared_ptr<FairSemaphore> semaphore) : semaphore_(std::move(semaphore)) {}
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }
  bool held() const { return semaphore_ != nullptr; }
  void release();

 private:
  std::shared_ptr<FairSemaphore> semaphore_;
};

class FairSemaphore : public std::enable_shared_from_this<FairSemaphore> {
 public:
  static std::shared_ptr<FairSemaphore> make(std::size_t permits) {
    return std::shared_ptr<FairSemaphore>(new FairSemaphore(permits));
  }

  // Waits for a permit behind everyone already waiting. Throws operation_aborted when the wait is
  // cancelled; a cancelled waiter leaves the queue and holds nothing.
  boost::asio::awaitable<SemaphorePermit> acquire();
  // A permit when one is free and nobody waits; never waits.
  std::optional<SemaphorePermit> try_acquire();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  friend class SemaphorePermit;
  using Grant = std::move_only_function<void(bool granted)>;
  struct Waiter {
    uint64_t id;
    Grant grant;
  };

  explicit FairSemaphore(std::size_t permits) : available_(permits) {}
  void cancel(uint64_t id);
  void give_back();

  mutable std::mutex mutex_;
  std::size_t available_;
  uint64_t next_id_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace corvane::network
