// The request scripts step: matching script rules run on the request in rule order.

#include "proxy/pipeline/request_scripts.h"

#include <spdlog/spdlog.h>

#include "base/log_span.h"
#include "base/log_url.h"
#include "base/run_blocking.h"
#include "base/timestamp.h"
#include "base/uuid.h"
#include "http/header_utils.h"
#include "models/events.h"
#include "models/exchange.h"
#include "models/json_form.h"
#include "proxy/pipeline/log.h"
#include "proxy/pipeline/script_runs.h"
#include "rules/engine.h"
#include "script/runner.h"
#include "state/events.h"
#include "state/traffic/traffic_store.h"

namespace corvane::proxy::pipeline {
namespace {

struct BatchJson {
  models::ScriptLogBatch batch;
};
std::expected<void, std::string> write_json(std::string& out, const BatchJson& json) {
  models::json_form::append_compact(out, json.batch);
  return {};
}

models::ScriptLogLevel model_level(script::ScriptLogLevel level) {
  switch (level) {
    case script::ScriptLogLevel::Print:
      return models::ScriptLogLevel::Print;
    case script::ScriptLogLevel::Debug:
      return models::ScriptLogLevel::Debug;
    case script::ScriptLogLevel::Warn:
      return models::ScriptLogLevel::Warn;
    case script::ScriptLogLevel::Error:
      return models::ScriptLogLevel::Error;
  }
  return models::ScriptLogLevel::Print;
}

}  // namespace

std::optional<std::span<const uint8_t>> script_body_view(const std::optional<SharedBytes>& body) {
  if (!body) return std::nullopt;
  return models::as_bytes(body->view());
}

RequestScriptApply run_request_script_chain(const ScriptRuns& runs,
                                            std::span<const script::ScriptRuleCompiled* const> rules,
                                            RequestScriptApply request, const ScriptLogFn& on_log) {
  for (const script::ScriptRuleCompiled* rule : rules) {
    auto [entries, output] =
        runs.run_request(*rule, request.method, request.url, request.headers, script_body_view(request.body));
    if (on_log) on_log(*rule, request.url, std::move(entries));
    if (!output || (!output->method && !output->url && !output->headers && !output->body)) continue;
    if (output->method) request.method = std::move(*output->method);
    if (output->url) request.url = std::move(*output->url);
    if (output->headers) request.headers = std::move(*output->headers);
    if (output->body) {
      update_content_length(request.headers, output->body->size());
      request.body = SharedBytes(std::string(output->body->begin(), output->body->end()));
    }
    request.changed = true;
  }
  return request;
}

void emit_script_logs(const state::Events& events, const base::Clock& clock,
                      const script::ScriptRuleCompiled& rule, std::string_view request_id,
                      models::ScriptPhase phase, std::string_view url,
                      std::vector<script::ScriptLogEntry> entries) {
  if (entries.empty()) return;
  events.emit_with("scripting:log", [&] {
    BatchJson json;
    models::ScriptLogBatch& batch = json.batch;
    batch.id = base::new_uuid_v4();
    batch.rule_id = rule.rule.id;
    batch.rule_name = rule.rule.name;
    batch.request_id = std::string(request_id);
    batch.phase = phase;
    batch.url = std::string(url);
    batch.timestamp = base::Timestamp::now(clock);
    batch.entries.reserve(entries.size());
    for (auto& entry : entries)
      batch.entries.push_back({model_level(entry.level), std::move(entry.message),
                               entry.line ? std::optional<uint64_t>(*entry.line) : std::nullopt});
    return json;
  });
}

void emit_script_logs(const ExchangeContext& context, const script::ScriptRuleCompiled& rule,
                      std::string_view request_id, models::ScriptPhase phase, std::string_view url,
                      std::vector<script::ScriptLogEntry> entries) {
  emit_script_logs(context.events(), context.clock(), rule, request_id, phase, url, std::move(entries));
}

boost::asio::awaitable<RequestScriptApply> apply_request_scripts(
    ExchangeContext& context, std::string request_id, std::string method, std::string url, HeaderList headers,
    std::optional<SharedBytes> body, std::optional<std::string> client, const base::LogSpan* parent) {
  const RunnerScriptRuns runs(context.rule_engine()->script_runner());
  co_return co_await apply_request_scripts(context, runs, std::move(request_id), std::move(method),
                                           std::move(url), std::move(headers), std::move(body),
                                           std::move(client), parent);
}

boost::asio::awaitable<RequestScriptApply> apply_request_scripts(
    ExchangeContext& context, const ScriptRuns& runs, std::string request_id, std::string method,
    std::string url, HeaderList headers, std::optional<SharedBytes> body, std::optional<std::string> client,
    const base::LogSpan* parent) {
  spdlog::logger& log = *logger();
  const base::LogSpan span(log, parent, "proxy.scripts.request", base::LogField{"request_id", request_id},
                           base::LogField{"method", method}, base::LogField{"url", base::LogUrl{url}});
  RequestScriptApply request{std::move(method), std::move(url), std::move(headers), std::move(body), false};
  if (!context.scripting_enabled()) co_return request;
  // A snapshot: a rule changed while the scripts run only reaches later exchanges.
  const auto matched =
      context.rule_engine()->match_scripts(request.url, request.method, models::ScriptPhase::Request);
  if (matched.empty()) co_return request;
  base::LogSpan::debug(&span, log, "running {} matching request scripts", matched.size());

  std::vector<const script::ScriptRuleCompiled*> rules;
  rules.reserve(matched.size());
  for (const auto& entry : matched) rules.push_back(&entry->script);
  auto work = [&]() noexcept {
    return run_request_script_chain(runs, rules, std::move(request),
                                    [&](const script::ScriptRuleCompiled& rule, std::string_view ran_on,
                                        std::vector<script::ScriptLogEntry> e) {
                                      emit_script_logs(context, rule, request_id,
                                                       models::ScriptPhase::Request, ran_on, std::move(e));
                                    });
  };
  RequestScriptApply out = co_await base::run_blocking(base::blocking_pool(), std::move(work));
  if (!out.changed) co_return out;

  // The stored exchange shows the request as the scripts left it, under the time it first arrived.
  models::HttpRequest record;
  record.id = request_id;
  record.method = out.method;
  record.url = out.url;
  record.headers = recorded_header_pairs(out.headers);
  if (out.body) record.body = models::to_bytes(out.body->view());
  auto stored = context.traffic().get_request_details_preview(request_id, 0);
  record.timestamp = stored ? stored->request.timestamp : base::Timestamp::now(context.clock());
  record.status = models::RequestStatus::Pending;
  record.client = std::move(client);
  auto attribution = context.request_scenario_attribution(request_id);
  record.scenario_id = std::move(attribution.scenario_id);
  record.scenario_name = std::move(attribution.scenario_name);
  context.capture().emit_request_record(record, {models::ToolName::Scripting}, {}, false);
  co_return out;
}

}  // namespace corvane::proxy::pipeline
