#pragma once
// Running one awaitable under a time limit. The operation and its timer run on a strand of their
// own, so the loser is cancelled safely even when the caller sits on a multi-threaded executor.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace corvane::network {

using SteadyClock = std::chrono::steady_clock;

// Runs `op` on `strand` and resumes the caller with its result; cancelling the caller cancels it.
template <class T, class Strand>
boost::asio::awaitable<T> run_on(Strand strand, boost::asio::awaitable<T> op) {
  // co_spawn needs a default-constructible result, which sockets and expected values are not.
  auto wrapped = [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(op));
  }(std::move(op));
  std::optional<T> result =
      co_await boost::asio::co_spawn(strand, std::move(wrapped), boost::asio::use_awaitable);
  co_return std::move(*result);
}

// The operation's result, or nothing when `deadline` passed first (the operation is then
// cancelled and waited for).
template <class T>
boost::asio::awaitable<std::optional<T>> until(boost::asio::awaitable<T> op,
                                               SteadyClock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(
      strand,
      [](boost::asio::awaitable<T> op,
         SteadyClock::time_point deadline) -> boost::asio::awaitable<std::optional<T>> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
        if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
        co_return std::nullopt;
      }(std::move(op), deadline),
      boost::asio::use_awaitable);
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
