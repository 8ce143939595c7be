// Checking a script rule compiles it with the script engine, and a refusal names the rule.
#include <gtest/gtest.h>

#include "script/rule_compiler.h"

namespace corvane::script {
namespace {

TEST(RunnerScriptCompiler, ScriptRuleValidationCompilesWithTheEngine) {
  const ScriptRunner runner;
  const RunnerScriptCompiler compiler(runner);
  models::ScriptRule rule;
  rule.common.name = "rule one";
  rule.script = "fn onRequest(r) { r }";
  EXPECT_TRUE(models::validate_script(rule, compiler));
  rule.script = "fn onRequest(r) { r";
  const auto refused = models::validate_script(rule, compiler);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to compile script 'rule one': ")) << refused.error();
}

}  // namespace
}  // namespace corvane::script
