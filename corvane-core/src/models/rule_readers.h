#pragma once
// The readers of the rule records in every form they arrive in: JSON text (rule files, bundle files),
// parsed values (IPC arguments) borrowed or handed over, each as an object or a positional array.
// All forms share the field lists of the records; only the text forms add a position to the message.

#include <expected>
#include <string>
#include <string_view>

#include "models/block_rule.h"
#include "models/bundle_rules.h"
#include "models/conditioning_rules.h"
#include "models/json_text_read.h"
#include "models/map_local.h"

namespace corvane::models {

namespace json_form {

// The value is consumed: its strings and values move into the record, and it is left null whether or not
// the read succeeds.
template <class T>
std::expected<T, std::string> from_owned_value_tree(nlohmann::json&& j) {
  nlohmann::json owned = std::move(j);
  T out{};
  if (auto r = read_value(owned, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace json_form

// What validating a script rule needs of the script engine: whether the script compiles.
class ScriptCompiler {
 public:
  virtual ~ScriptCompiler() = default;
  // The engine's message when the script does not compile.
  virtual std::expected<void, std::string> compile(const ScriptRule& rule) const = 0;
};

// Refuses a script rule whose script does not compile, with the engine's message.
std::expected<void, std::string> validate_script(const ScriptRule& rule, const ScriptCompiler& compiler);

}  // namespace corvane::models
