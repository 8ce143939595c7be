// A counting semaphore whose waiters are served strictly in arrival order, safe to use from any thread.

#include "network/fair_semaphore.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane::network {
namespace asio = boost::asio;

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::move(other.semaphore_);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (auto semaphore = std::move(semaphore_)) semaphore->give_back();
}

std::optional<SemaphorePermit> FairSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return SemaphorePermit(shared_from_this());
}

std::size_t FairSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t FairSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void FairSemaphore::cancel(uint64_t id) {
  Grant grant;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        grant = std::move(it->grant);
        waiters_.erase(it);
        break;
      }
    }
  }
  if (grant) grant(false);
}

void FairSemaphore::give_back() {
  Grant grant;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    // The permit passes straight to the longest waiter, so a newcomer cannot overtake it.
    grant = std::move(waiters_.front().grant);
    waiters_.pop_front();
  }
  grant(true);
}

asio::awaitable<SemaphorePermit> FairSemaphore::acquire() {
  auto self = shared_from_this();
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  auto initiate = [self](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // A permit handed over travels inside the completion: if that completion is destroyed
    // unrun (the runtime shut down), the permit still goes back.
    Grant grant = [handler = std::move(handler), work, weak = std::weak_ptr(self)](bool granted) mutable {
      SemaphorePermit permit;
      if (granted) permit = SemaphorePermit(weak.lock());
      asio::post(work, [handler = std::move(handler), granted, permit = std::move(permit)]() mutable {
        handler(
            granted ? boost::system::error_code{} : boost::system::error_code(asio::error::operation_aborted),
            std::move(permit));
      });
    };
    std::unique_lock lock(self->mutex_);
    if (self->available_ > 0) {
      --self->available_;
      lock.unlock();
      grant(true);
      return;
    }
    const uint64_t id = self->next_id_++;
    self->waiters_.push_back(Waiter{id, std::move(grant)});
    // Installed under the lock so a grant cannot resume the coroutine (which may then put
    // another operation on this slot) before the handler is in place.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr(self), id](asio::cancellation_type) {
        if (auto semaphore = weak.lock()) semaphore->cancel(id);
      });
    }
  };
  auto [ec, permit] =
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code, SemaphorePermit)>(
          initiate, token);
  if (ec) throw boost::system::system_error(ec);
  co_return std::move(permit);
}

}  // namespace corvane::network
