// The waits a rule asks for (a block rule's hold, a response delay), in milliseconds as stored.

#include "http/wait.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::http {

namespace asio = boost::asio;

std::chrono::milliseconds rule_wait_duration(std::uint64_t ms) {
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::min(ms, kCentury));
}

asio::awaitable<void> wait_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(rule_wait_duration(ms));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace corvane::http
