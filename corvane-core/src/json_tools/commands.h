#pragma once
// The bodies of the five JSON tool commands, after the dispatcher has decoded their arguments. Each
// resolves with its result or with one JsonToolsError. All but jq run on the blocking pool; jq runs
// in a worker process of its own (json_tools/jq.h), and the caller's coroutine holds no thread of
// the runtime while it waits.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "json_tools/error.h"
#include "json_tools/jq.h"
#include "json_tools/results.h"

namespace corvane::json_tools::commands {

boost::asio::awaitable<JsonToolsResult<FormatResult>> json_tools_format(std::string input,
                                                                        FormatOptions options);
boost::asio::awaitable<JsonToolsResult<QueryResult>> json_tools_jq(
    std::string input, std::string filter, FormatOptions options,
    jq::JqRunner& runner = jq::default_runner());
boost::asio::awaitable<JsonToolsResult<QueryResult>> json_tools_jsonpath(std::string input,
                                                                         std::string expression,
                                                                         FormatOptions options);
// The schema document as JSON text.
boost::asio::awaitable<JsonToolsResult<std::string>> json_tools_schema(std::string input,
                                                                       FormatOptions options);
boost::asio::awaitable<JsonToolsResult<JsonTree>> json_tools_tree(std::string input);

}  // namespace corvane::json_tools::commands
