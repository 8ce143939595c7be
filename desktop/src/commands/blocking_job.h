#pragma once
// Blocking work of an asynchronous command body: the job runs on the state's blocking pool, and a
// job that throws becomes an error text for the body to answer in its own words ("Filter task
// failed: {}") instead of ending the process on a pool thread.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "base/blocking_pool.h"
#include "base/run_blocking.h"

namespace corvane::commands {

template <class F>
using JobResult = std::expected<std::invoke_result_t<F>, std::string>;

template <class F>
boost::asio::awaitable<JobResult<F>> run_job(base::BlockingPool& pool, F work) {
  // Not a coroutine of its own: the pool's awaitable is handed on as it is.
  return base::run_blocking(pool, [work = std::move(work)]() mutable -> JobResult<F> {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        work();
        return {};
      } else {
        return work();
      }
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("the job ended with an unknown exception"));
    }
  });
}

}  // namespace corvane::commands
