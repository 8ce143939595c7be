// The bodies of the five JSON tool commands, after the dispatcher has decoded their arguments.

#include "json_tools/commands.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/handoff.h"
#include "base/run_blocking.h"
#include "json_tools/format.h"
#include "json_tools/jsonpath.h"
#include "json_tools/schema.h"
#include "json_tools/tree.h"

namespace corvane::json_tools::commands {
namespace {

using boost::asio::awaitable;

// The work of one command on the blocking pool. A job that fails to finish (it ran out of memory,
// say) answers instead of leaving the caller waiting.
template <class T, class F>
awaitable<JsonToolsResult<T>> off_thread(F work) {
  auto guarded = [work = std::move(work)]() mutable -> JsonToolsResult<T> {
    try {
      return work();
    } catch (const std::exception&) {
      return std::unexpected(JsonToolsError::query_failed("the operation was interrupted"));
    }
  };
  auto task = base::run_blocking(base::blocking_pool(), std::move(guarded));
  co_return co_await std::move(task);
}

}  // namespace

awaitable<JsonToolsResult<FormatResult>> json_tools_format(std::string input, FormatOptions options) {
  auto task =
      off_thread<FormatResult>([input = std::move(input), options] { return format(input, options); });
  co_return co_await std::move(task);
}

awaitable<JsonToolsResult<QueryResult>> json_tools_jsonpath(std::string input, std::string expression,
                                                            FormatOptions options) {
  auto task = off_thread<QueryResult>([input = std::move(input), expression = std::move(expression),
                                       options] { return run_jsonpath(input, expression, options); });
  co_return co_await std::move(task);
}

awaitable<JsonToolsResult<std::string>> json_tools_schema(std::string input, FormatOptions options) {
  auto task =
      off_thread<std::string>([input = std::move(input), options] { return extract_schema(input, options); });
  co_return co_await std::move(task);
}

awaitable<JsonToolsResult<JsonTree>> json_tools_tree(std::string input) {
  auto task = off_thread<JsonTree>([input = std::move(input)] { return build_tree(input); });
  co_return co_await std::move(task);
}

awaitable<JsonToolsResult<QueryResult>> json_tools_jq(std::string input, std::string filter,
                                                      FormatOptions options, jq::JqRunner& runner) {
  using Result = JsonToolsResult<QueryResult>;
  auto wait = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
      [&runner](auto handler, std::string input, std::string filter, FormatOptions options) {
        using Handler = decltype(handler);
        // The run's thread may outlive this caller's runtime by a moment after answering, so it keeps
        // nothing of the runtime once it has posted: the handler and the work guard travel inside the
        // posted function and end on the runtime's own thread.
        struct Waiter {
          Handler handler;
          boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
        };
        auto waiter = std::make_shared<std::optional<Waiter>>();
        auto ex = boost::asio::get_associated_executor(handler);
        waiter->emplace(Waiter{std::move(handler), boost::asio::make_work_guard(ex)});
        const auto answer = [handoff = base::Handoff(ex)](std::shared_ptr<std::optional<Waiter>> from,
                                                          Result result) {
          Waiter w = std::move(**from);
          from->reset();
          auto target = w.work.get_executor();
          handoff.post(std::move(target), [w = std::move(w), result = std::move(result)]() mutable {
            std::move(w.handler)(std::move(result));
          });
        };
        auto refused = runner.start(
            std::move(input), std::move(filter), options,
            [waiter, answer](Result result) mutable { answer(std::move(waiter), std::move(result)); });
        if (refused) answer(std::move(waiter), Result(std::unexpected(std::move(*refused))));
      },
      boost::asio::use_awaitable, std::move(input), std::move(filter), options);
  co_return co_await std::move(wait);
}

}  // namespace corvane::json_tools::commands
