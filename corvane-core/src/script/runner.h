#pragma once
// The script runner: owns the one configured script engine of the application, compiles script
// rules and calls their entry functions with one object map, collecting what the script prints.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/exchange.h"
#include "script/eval.h"
#include "script/value.h"

namespace corvane::script {

enum class ScriptLogLevel : uint8_t { Print, Debug, Warn, Error };

// "print", "debug", "warn" or "error".
std::string_view to_string(ScriptLogLevel level);

// One line of a run's log.
struct ScriptLogEntry {
  ScriptLogLevel level = ScriptLogLevel::Print;
  std::string message;
  std::optional<uint32_t> line;
  bool operator==(const ScriptLogEntry&) const = default;
};

// The fields of a script rule the runner reads.
struct ScriptSource {
  std::string id;
  std::string name;
  std::string script;
};

struct ScriptRuleCompiled {
  ScriptSource rule;
  std::shared_ptr<const Program> ast;
  // Absent: no usable entry function. True: it takes the map as its parameter; false: it works on `this`.
  std::optional<bool> on_request_takes_arg;
  std::optional<bool> on_response_takes_arg;
};

using models::HeaderList;

// What one request run changed; each field is absent when unchanged.
struct RequestScriptOutput {
  std::optional<std::string> method;
  std::optional<std::string> url;
  std::optional<HeaderList> headers;
  std::optional<models::Bytes> body;
};

struct ResponseScriptOutput {
  std::optional<HeaderList> headers;
  std::optional<models::Bytes> body;
  std::optional<uint16_t> status;
};

inline constexpr size_t kMaxLogMessageBytes = 4096;
inline constexpr size_t kMaxLogHookEntries = 100;

// Builds the engine as script rules run on it: the standard library, call depth 32, 250,000
// operations per call, strings up to 4 MiB, arrays and maps up to 10,000 entries, "eval" disabled.
std::shared_ptr<const Engine> build_engine(std::shared_ptr<const ModuleResolver> resolver);

// Cuts a message to at most 4,096 bytes at a character boundary, marking the cut with "…".
std::string cut_message(std::string_view message);

ScriptLogEntry error_entry(const EvalError& error);

class ScriptRunner {
 public:
  // Modules are read from "<current directory>/<path>.rhai".
  ScriptRunner();
  explicit ScriptRunner(std::shared_ptr<const ModuleResolver> resolver);

  // On failure: "Failed to compile script '<name>': <parse error>".
  std::expected<ScriptRuleCompiled, std::string> compile(ScriptSource rule) const;

  // Calls `function` with `map`, as its parameter (takes_arg) or as `this`. Never fails: every
  // failure of the script ends as log entries and an absent map.
  std::pair<std::optional<Map>, std::vector<ScriptLogEntry>> invoke(const ScriptRuleCompiled& rule,
                                                                    std::string_view function, bool takes_arg,
                                                                    Map map) const;

  std::pair<std::vector<ScriptLogEntry>, std::optional<RequestScriptOutput>> run_request(
      const ScriptRuleCompiled& rule, std::string_view method, std::string_view url,
      const HeaderList& headers, std::optional<std::span<const uint8_t>> body) const;

  std::pair<std::vector<ScriptLogEntry>, std::optional<ResponseScriptOutput>> run_response(
      const ScriptRuleCompiled& rule, uint16_t status, const HeaderList& headers,
      std::optional<std::span<const uint8_t>> body) const;

  const Engine& engine() const { return *engine_; }

 private:
  std::shared_ptr<const Engine> engine_;
};

}  // namespace corvane::script
