// The readers of the rule records in every form they arrive in.

#include "models/rule_readers.h"

namespace corvane::models {

std::expected<void, std::string> validate_script(const ScriptRule& rule, const ScriptCompiler& compiler) {
  return compiler.compile(rule);
}

}  // namespace corvane::models
