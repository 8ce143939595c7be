#pragma once
// A wake-up between the coroutines of one strand: it wakes one waiter, and a wake with nobody
// waiting is kept for the next wait. Used only on its strand.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace corvane::proxy {

class StrandSignal {
 public:
  explicit StrandSignal(const boost::asio::any_io_executor& strand) : timer_(strand) {}
  boost::asio::awaitable<void> wait() {
    if (!pending_) {
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
      (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    pending_ = false;
  }
  // As wait(), giving up at `deadline`: false when it passed with no wake.
  boost::asio::awaitable<bool> wait_until(boost::asio::steady_timer::time_point deadline) {
    if (!pending_) {
      timer_.expires_at(deadline);
      (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return std::exchange(pending_, false);
  }
  void notify() {
    pending_ = true;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace corvane::proxy
