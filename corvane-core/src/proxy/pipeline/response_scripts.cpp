// The response scripts step: matching script rules run on a buffered response.

#include "proxy/pipeline/response_scripts.h"

#include <spdlog/spdlog.h>

#include "base/ascii.h"
#include "base/limits.h"
#include "base/log_span.h"
#include "base/log_url.h"
#include "base/run_blocking.h"
#include "http/header_utils.h"
#include "proxy/decompress.h"
#include "proxy/pipeline/log.h"
#include "proxy/pipeline/script_runs.h"
#include "rules/engine.h"
#include "script/runner.h"

namespace corvane::proxy::pipeline {
namespace {

ResponseScriptApply unchanged(std::uint16_t status, HeaderList headers, std::optional<SharedBytes> body) {
  ResponseScriptApply out;
  out.headers = std::move(headers);
  out.body = std::move(body);
  out.status = status;
  return out;
}

}  // namespace

ResponseScriptApply run_response_script_chain(const ScriptRuns& runs,
                                              std::span<const script::ScriptRuleCompiled* const> rules,
                                              std::string_view url, std::uint16_t status, HeaderList headers,
                                              std::optional<SharedBytes> body, const ScriptLogFn& on_log,
                                              const base::LogSpan* span) {
  if (body && body->size() > base::kBodyLimits.script_bytes) {
    base::LogSpan::debug(span, *logger(),
                         "Skipping response scripts for {}: buffered body {} bytes exceeds limit {}",
                         base::LogUrl{url}, body->size(), base::kBodyLimits.script_bytes);
    return unchanged(status, std::move(headers), std::move(body));
  }

  // What the scripts see: the decoded body. With no coding the body is shown as it is; "identity"
  // also counts as decoded, so the capture need not decode it again.
  const std::optional<std::string> coding = decompress::get_content_encoding(headers);
  std::optional<SharedBytes> shown = body;
  if (body && coding && !base::equals_ignore_ascii_case(*coding, "identity"))
    shown = SharedBytes(decompress::decompress_body(body->view(), coding));

  std::uint16_t working_status = status;
  HeaderList working_headers = headers;
  bool changed = false;
  bool body_replaced = false;
  for (const script::ScriptRuleCompiled* rule : rules) {
    auto [entries, output] =
        runs.run_response(*rule, working_status, working_headers, script_body_view(shown));
    if (on_log) on_log(*rule, url, std::move(entries));
    if (!output || (!output->status && !output->headers && !output->body)) continue;
    changed = true;
    if (output->status) {
      // An interim status as the final answer would leave the client waiting for the real one.
      if (*output->status >= 200 && *output->status <= 999)
        working_status = *output->status;
      else
        logger()->warn("Ignoring invalid response status {} set by script {} for {}", *output->status,
                       rule->rule.id, base::LogUrl{url});
    }
    if (output->headers) working_headers = std::move(*output->headers);
    if (output->body) {
      shown = SharedBytes(std::string(output->body->begin(), output->body->end()));
      update_content_length(working_headers, shown->size());
      body_replaced = true;
    }
  }

  ResponseScriptApply out;
  out.status = working_status;
  out.changed = changed;
  if (changed) out.tools.push_back(models::ToolName::Scripting);
  if (body_replaced) {
    remove_encoding_headers(working_headers);
    out.body = std::move(shown);
  } else {
    if (coding && body) out.decoded_body = std::string(shown->view());
    out.body = std::move(body);
  }
  out.headers = std::move(working_headers);
  return out;
}

boost::asio::awaitable<ResponseScriptApply> apply_response_scripts(
    ExchangeContext& context, std::string request_id, std::string method, std::string url,
    std::uint16_t status, HeaderList headers, std::optional<SharedBytes> body, const base::LogSpan* parent) {
  const RunnerScriptRuns runs(context.rule_engine()->script_runner());
  co_return co_await apply_response_scripts(context, runs, std::move(request_id), std::move(method),
                                            std::move(url), status, std::move(headers), std::move(body),
                                            parent);
}

boost::asio::awaitable<ResponseScriptApply> apply_response_scripts(
    ExchangeContext& context, const ScriptRuns& runs, std::string request_id, std::string method,
    std::string url, std::uint16_t status, HeaderList headers, std::optional<SharedBytes> body,
    const base::LogSpan* parent) {
  spdlog::logger& log = *logger();
  const base::LogSpan span(log, parent, "proxy.scripts.response", base::LogField{"request_id", request_id},
                           base::LogField{"method", method}, base::LogField{"url", base::LogUrl{url}},
                           base::LogField{"status", status});
  if (!context.scripting_enabled()) co_return unchanged(status, std::move(headers), std::move(body));
  const auto matched = context.rule_engine()->match_scripts(url, method, models::ScriptPhase::Response);
  if (matched.empty()) co_return unchanged(status, std::move(headers), std::move(body));
  base::LogSpan::debug(&span, log, "running {} matching response scripts", matched.size());

  std::vector<const script::ScriptRuleCompiled*> rules;
  rules.reserve(matched.size());
  for (const auto& entry : matched) rules.push_back(&entry->script);
  auto work = [&]() noexcept {
    return run_response_script_chain(
        runs, rules, url, status, std::move(headers), std::move(body),
        [&](const script::ScriptRuleCompiled& rule, std::string_view ran_on,
            std::vector<script::ScriptLogEntry> e) {
          emit_script_logs(context, rule, request_id, models::ScriptPhase::Response, ran_on, std::move(e));
        },
        &span);
  };
  co_return co_await base::run_blocking(base::blocking_pool(), std::move(work));
}

}  // namespace corvane::proxy::pipeline
