#pragma once
// The script engine's side of validating a script rule: compiling it with the runner's engine.

#include "models/rule_readers.h"
#include "script/runner.h"

namespace corvane::script {

class RunnerScriptCompiler final : public models::ScriptCompiler {
 public:
  // The runner must outlive this.
  explicit RunnerScriptCompiler(const ScriptRunner& runner) : runner_(runner) {}

  std::expected<void, std::string> compile(const models::ScriptRule& rule) const override {
    auto compiled = runner_.compile({rule.common.id, rule.common.name, rule.script});
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    return {};
  }

 private:
  const ScriptRunner& runner_;
};

}  // namespace corvane::script
