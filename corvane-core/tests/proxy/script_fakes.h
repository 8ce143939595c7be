#pragma once
// A script runner for the scripts steps' tests: answers each rule with what the test set for it and
// records every run with the request or response it was handed.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/pipeline/script_runs.h"
#include "script/runner.h"

namespace corvane::proxy::testing {

class RecordingScriptRuns final : public pipeline::ScriptRuns {
 public:
  struct Call {
    std::string rule_id;
    std::string method;        // request runs
    std::string url;           // request runs
    std::uint16_t status = 0;  // response runs
    HeaderList headers;
    std::optional<std::string> body;
    std::thread::id thread = std::this_thread::get_id();  // the run's own
  };
  struct Answer {
    std::vector<script::ScriptLogEntry> log;
    std::optional<script::RequestScriptOutput> request;
    std::optional<script::ResponseScriptOutput> response;
  };

  std::map<std::string, Answer> answers;  // by rule id; a rule without one changes nothing
  mutable std::vector<Call> calls;

  // Runs take the lock, so a test that reaches the proxy through a real client (curl, a socket)
  // calls this after setting `answers` and before reading `calls`: the order that the client's
  // bytes already give is then one a race detector can see too.
  void sync() const { std::lock_guard<std::mutex> lock(mu_); }

  pipeline::RequestScriptRun run_request(const script::ScriptRuleCompiled& rule, std::string_view method,
                                         std::string_view url, const HeaderList& headers,
                                         std::optional<std::span<const uint8_t>> body) const override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back({rule.rule.id, std::string(method), std::string(url), 0, headers, text(body)});
    auto it = answers.find(rule.rule.id);
    if (it == answers.end()) return {};
    return {it->second.log, it->second.request};
  }
  pipeline::ResponseScriptRun run_response(const script::ScriptRuleCompiled& rule, std::uint16_t status,
                                           const HeaderList& headers,
                                           std::optional<std::span<const uint8_t>> body) const override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back({rule.rule.id, "", "", status, headers, text(body)});
    auto it = answers.find(rule.rule.id);
    if (it == answers.end()) return {};
    return {it->second.log, it->second.response};
  }

 private:
  mutable std::mutex mu_;
  static std::optional<std::string> text(std::optional<std::span<const uint8_t>> body) {
    if (!body) return std::nullopt;
    return std::string(body->begin(), body->end());
  }
};

// A compiled rule as far as the steps read it: id and name (the fake never runs the program).
inline script::ScriptRuleCompiled fake_rule(std::string id, std::string name = "Rule") {
  script::ScriptRuleCompiled rule;
  rule.rule.id = std::move(id);
  rule.rule.name = std::move(name);
  rule.on_request_takes_arg = true;
  rule.on_response_takes_arg = true;
  return rule;
}

inline models::Bytes bytes_of(std::string_view text) {
  return models::Bytes(text.begin(), text.end());
}

}  // namespace corvane::proxy::testing
