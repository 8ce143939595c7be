#pragma once
// The response scripts step: on a buffered response, every matching response-phase script rule
// gets the status, headers and decoded body in turn and may change them. Content-Length and the
// coding headers are kept consistent with a rewritten body. Scripts run on the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/headers.h"
#include "models/exchange.h"
#include "proxy/pipeline/context.h"
#include "proxy/pipeline/request_scripts.h"
#include "proxy/pipeline/response_buffering.h"

namespace corvane::proxy::pipeline {

struct ResponseScriptApply {
  HeaderList headers;                       // to send and to record
  std::vector<models::ToolName> tools;      // [scripting] when changed, else empty
  std::optional<std::string> decoded_body;  // the unchanged body decoded, when it carried a coding
  std::optional<SharedBytes> body;          // a script's body (plain), else the body as received
  std::uint16_t status = 0;
  bool changed = false;  // some script returned some change
};

// The chain itself, blocking (it decodes the body too). A body over BodyLimits::script_bytes skips
// every script. A new status outside 200..999 is ignored (logged) but still counts as a change. A replaced
// body goes out plain: without content-encoding and transfer-encoding, with its own Content-Length.
ResponseScriptApply run_response_script_chain(const ScriptRuns& runs,
                                              std::span<const script::ScriptRuleCompiled* const> rules,
                                              std::string_view url, std::uint16_t status, HeaderList headers,
                                              std::optional<SharedBytes> body, const ScriptLogFn& on_log,
                                              const base::LogSpan* span = nullptr);

// The step. With the scripting switch off or no matching response-phase rule, the response comes
// back as given (changed false, no tools, no decoded body). Each run's log lines go out as
// "scripting:log" with the phase "response". The step runs in its own debug span inside `parent`
// (may be null). Never fails.
boost::asio::awaitable<ResponseScriptApply> apply_response_scripts(ExchangeContext& context,
                                                                   std::string request_id, std::string method,
                                                                   std::string url, std::uint16_t status,
                                                                   HeaderList headers,
                                                                   std::optional<SharedBytes> body,
                                                                   const base::LogSpan* parent = nullptr);
// The same with the caller's runs in place of the rule engine's script runner; `runs` must outlive
// the call.
boost::asio::awaitable<ResponseScriptApply> apply_response_scripts(
    ExchangeContext& context, const ScriptRuns& runs, std::string request_id, std::string method,
    std::string url, std::uint16_t status, HeaderList headers, std::optional<SharedBytes> body,
    const base::LogSpan* parent = nullptr);

}  // namespace corvane::proxy::pipeline
