#pragma once
// The two script runs the scripts steps make, behind a small interface: the application runs
// them on its script runner, tests record them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "script/runner.h"

namespace corvane::proxy::pipeline {

// A run's log lines, and what it changed when it ran to its end (each field absent when unchanged).
using RequestScriptRun =
    std::pair<std::vector<script::ScriptLogEntry>, std::optional<script::RequestScriptOutput>>;
using ResponseScriptRun =
    std::pair<std::vector<script::ScriptLogEntry>, std::optional<script::ResponseScriptOutput>>;

class ScriptRuns {
 public:
  virtual ~ScriptRuns() = default;
  virtual RequestScriptRun run_request(const script::ScriptRuleCompiled& rule, std::string_view method,
                                       std::string_view url, const HeaderList& headers,
                                       std::optional<std::span<const uint8_t>> body) const = 0;
  virtual ResponseScriptRun run_response(const script::ScriptRuleCompiled& rule, std::uint16_t status,
                                         const HeaderList& headers,
                                         std::optional<std::span<const uint8_t>> body) const = 0;
};

// Runs on the application's script runner, kept alive for as long as this is.
class RunnerScriptRuns final : public ScriptRuns {
 public:
  explicit RunnerScriptRuns(std::shared_ptr<const script::ScriptRunner> runner)
      : runner_(std::move(runner)) {}
  RequestScriptRun run_request(const script::ScriptRuleCompiled& rule, std::string_view method,
                               std::string_view url, const HeaderList& headers,
                               std::optional<std::span<const uint8_t>> body) const override {
    return runner_->run_request(rule, method, url, headers, body);
  }
  ResponseScriptRun run_response(const script::ScriptRuleCompiled& rule, std::uint16_t status,
                                 const HeaderList& headers,
                                 std::optional<std::span<const uint8_t>> body) const override {
    return runner_->run_response(rule, status, headers, body);
  }

 private:
  std::shared_ptr<const script::ScriptRunner> runner_;
};

}  // namespace corvane::proxy::pipeline
