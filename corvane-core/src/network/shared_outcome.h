#pragma once
// A value produced once and awaited by any number of coroutines on any executors. A waiter can be
// cancelled (a deadline, a dropped race) without disturbing the producer or the other waiters.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::network {

template <class T>
class SharedOutcome : public std::enable_shared_from_this<SharedOutcome<T>> {
 public:
  static std::shared_ptr<SharedOutcome> make() { return std::make_shared<SharedOutcome>(); }

  // Stores the value and wakes every waiter. Later calls are ignored.
  void set(T value) {
    std::map<uint64_t, Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
      waiters.swap(waiters_);
    }
    for (auto& [id, waiter] : waiters) waiter(boost::system::error_code{});
  }

  bool ready() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  // A copy of the value when it is there.
  std::optional<T> try_get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Waits for the value and returns a copy. Throws operation_aborted when the wait is cancelled.
  boost::asio::awaitable<T> wait() {
    auto self = this->shared_from_this();
    // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
    auto initiate = [self](auto handler) { self->add_waiter(std::move(handler)); };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                         void(boost::system::error_code)>(initiate,
                                                                          boost::asio::use_awaitable);
    std::lock_guard lock(mutex_);
    co_return *value_;
  }

 private:
  using Waiter = std::move_only_function<void(boost::system::error_code)>;

  template <class Handler>
  void add_waiter(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    Waiter waiter = [handler = std::move(handler), work](boost::system::error_code ec) mutable {
      boost::asio::post(work, [handler = std::move(handler), ec]() mutable { handler(ec); });
    };
    std::lock_guard lock(mutex_);
    if (value_) {
      waiter(boost::system::error_code{});
      return;
    }
    const uint64_t id = next_id_++;
    waiters_.emplace(id, std::move(waiter));
    // Held under the lock so the value cannot arrive (and the coroutine move on to another
    // operation on this slot) while the handler is being installed.
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this(), id](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->abort_waiter(id);
      });
    }
  }

  void abort_waiter(uint64_t id) {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      auto it = waiters_.find(id);
      if (it == waiters_.end()) return;
      waiter = std::move(it->second);
      waiters_.erase(it);
    }
    waiter(boost::asio::error::operation_aborted);
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Waiter> waiters_;
};

}  // namespace corvane::network
