#pragma once
// Running one awaitable under a time limit. The operation and its timer run on a strand of their
// own, so the loser is cancelled safely even when the caller sits on a multi-threaded executor.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "base/spawn.h"

namespace corvane::network {

using SteadyClock = std::chrono::steady_clock;

using base::run_on;

// The operation's result, or nothing when `deadline` passed first (the operation is then
// cancelled and waited for).
template <class T>
boost::asio::awaitable<std::optional<T>> until(boost::asio::awaitable<T> op,
                                               SteadyClock::time_point deadline) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await run_on(
      strand,
      [](boost::asio::awaitable<T> op,
         SteadyClock::time_point deadline) -> boost::asio::awaitable<std::optional<T>> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
        if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
        co_return std::nullopt;
      }(std::move(op), deadline));
}

template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> op, SteadyClock::duration limit) {
  return until(std::move(op), SteadyClock::now() + limit);
}

// Milliseconds since `start` as a double, not rounded.
inline double elapsed_ms(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// A limit as people read it: "10s", or "150ms" for one that is not whole seconds.
inline std::string limit_text(SteadyClock::duration d) {
  using namespace std::chrono;
  if (d % seconds(1) == SteadyClock::duration::zero())
    return std::to_string(duration_cast<seconds>(d).count()) + "s";
  return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
}

}  // namespace corvane::network
