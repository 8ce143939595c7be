#pragma once
// The request scripts step: every script rule that matches a request runs on it in rule order,
// each seeing the request as the previous one left it. Scripts run on the blocking pool, so a slow
// script never holds a runtime thread.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/headers.h"
#include "models/exchange.h"
#include "proxy/pipeline/context.h"

namespace corvane::base {
class Clock;
class LogSpan;
}  // namespace corvane::base
namespace corvane::script {
struct ScriptRuleCompiled;
struct ScriptLogEntry;
}  // namespace corvane::script
namespace corvane::state {
class AppState;
class Events;
}  // namespace corvane::state

namespace corvane::proxy::pipeline {

class ScriptRuns;

struct RequestScriptApply {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<SharedBytes> body;
  bool changed = false;  // some script changed some field
};

// Told of each run's log lines (possibly none) with the URL the script ran on, before the next runs.
using ScriptLogFn = std::function<void(const script::ScriptRuleCompiled& rule, std::string_view url,
                                       std::vector<script::ScriptLogEntry> entries)>;

// The chain itself, blocking: runs `rules` in order on `request`. A new body rewrites Content-Length
// (after any header replacement from the same run); a run that failed or changed nothing leaves the
// request as it was and the next rule still runs.
RequestScriptApply run_request_script_chain(const ScriptRuns& runs,
                                            std::span<const script::ScriptRuleCompiled* const> rules,
                                            RequestScriptApply request, const ScriptLogFn& on_log);

// The step. With the scripting switch off or no matching request-phase rule, the parts come back as
// given (changed false). Otherwise the chain runs on the blocking pool, each run's log lines go out
// as "scripting:log", and a changed request is stored again under its id, tagged "scripting", with
// the timestamp it was first stored with. The step runs in its own debug span inside `parent`
// (may be null). Never fails.
boost::asio::awaitable<RequestScriptApply> apply_request_scripts(ExchangeContext& context,
                                                                 std::string request_id, std::string method,
                                                                 std::string url, HeaderList headers,
                                                                 std::optional<SharedBytes> body,
                                                                 std::optional<std::string> client,
                                                                 const base::LogSpan* parent = nullptr);
// The same with the caller's runs in place of the rule engine's script runner; `runs` must outlive
// the call.
boost::asio::awaitable<RequestScriptApply> apply_request_scripts(
    ExchangeContext& context, const ScriptRuns& runs, std::string request_id, std::string method,
    std::string url, HeaderList headers, std::optional<SharedBytes> body, std::optional<std::string> client,
    const base::LogSpan* parent = nullptr);

// Sends one run's log lines as a "scripting:log" batch (fresh id, the rule's id and name, the
// current time); nothing when the run logged nothing.
void emit_script_logs(const ExchangeContext& context, const script::ScriptRuleCompiled& rule,
                      std::string_view request_id, models::ScriptPhase phase, std::string_view url,
                      std::vector<script::ScriptLogEntry> entries);
void emit_script_logs(const state::Events& events, const base::Clock& clock,
                      const script::ScriptRuleCompiled& rule, std::string_view request_id,
                      models::ScriptPhase phase, std::string_view url,
                      std::vector<script::ScriptLogEntry> entries);

// The bytes of a body as the script runner takes them.
std::optional<std::span<const uint8_t>> script_body_view(const std::optional<SharedBytes>& body);

}  // namespace corvane::proxy::pipeline
