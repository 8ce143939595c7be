#pragma once
// Blocking work of a command body, awaited on the blocking pool. A worker that throws fails the job
// with the exception's text, which the body puts into its own "... task failed: {}" answer.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "base/run_blocking.h"

namespace corvane::commands {

template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_job(base::BlockingPool& pool,
                                                                                    F work) {
  using Result = std::expected<std::invoke_result_t<F>, std::string>;
  auto guarded = [work = std::move(work)]() mutable -> Result {
    try {
      return work();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("the worker ended with an unknown exception"));
    }
  };
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  auto job = base::run_blocking(pool, std::move(guarded));
  co_return co_await std::move(job);
}

}  // namespace corvane::commands
