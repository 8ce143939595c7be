#pragma once
// An async set-once slot: filled by the first successful open and never cleared. Concurrent first
// callers wait in arrival order for one permit, so at most one open runs at a time; a failed open
// leaves the slot empty and the next caller (a waiting one included) opens again. Reading a filled
// slot takes no lock.
//
// Not std::atomic<std::shared_ptr> (see base/snapshot.h): the value is written once, before the
// flag is raised, and never changed after, so readers that saw the flag copy it safely.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <utility>

#include "network/fair_semaphore.h"

namespace corvane::state {

template <class T>
class OnceSlot {
 public:
  std::shared_ptr<const T> get() const { return filled_.load(std::memory_order_acquire) ? value_ : nullptr; }

  // `open` is called with no arguments and gives an awaitable of std::expected<std::shared_ptr<const T>, E>.
  template <class E, class Open>
  boost::asio::awaitable<std::expected<std::shared_ptr<const T>, E>> get_or_open(Open open) {
    if (auto held = get()) co_return held;
    auto acquire = permit_->acquire();
    network::SemaphorePermit permit = co_await std::move(acquire);
    if (auto held = get()) co_return held;
    auto opening = open();
    std::expected<std::shared_ptr<const T>, E> opened = co_await std::move(opening);
    if (opened && *opened) {
      value_ = *opened;  // only the permit's holder writes, and only while the flag is down
      filled_.store(true, std::memory_order_release);
    }
    co_return opened;
  }

 private:
  std::shared_ptr<const T> value_;
  std::atomic<bool> filled_{false};
  std::shared_ptr<network::FairSemaphore> permit_ = network::FairSemaphore::make(1);
};

}  // namespace corvane::state
