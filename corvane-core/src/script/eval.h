#pragma once
// The script engine: compiles source text into programs and calls their functions under limits.
// An engine is immutable once built and may be used from any number of threads at once; each call
// gets its own scope and run-time state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/parser.h"
#include "script/value.h"

namespace corvane::script {

// 0 disables a limit.
struct Limits {
  uint32_t max_call_depth = 64;                // nested script function calls (and module imports)
  uint64_t max_operations = 0;                 // statements and expressions evaluated in one call
  size_t max_string_size = 0;                  // bytes
  size_t max_array_size = 0;                   // elements
  size_t max_map_size = 0;                     // properties
  size_t max_native_stack_bytes = 512 * 1024;  // stack a call may use before it reports "Stack overflow"
  uint64_t max_data_bytes = 0;  // strings, arrays and maps built in one call, counted as they are made
};

// Receives what scripts print. Called synchronously on the thread running the script.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void print(std::string_view text) = 0;
  // `text` is the debug form of the value; `pos` the position of the call.
  virtual void debug(std::string_view text, Position pos) = 0;
};

// Finds the source of a module named in `import "path" as m;`. Must be safe to call from any thread.
class ModuleResolver {
 public:
  virtual ~ModuleResolver() = default;
  virtual std::expected<std::string, std::string> resolve(std::string_view path) const = 0;
};

// Reads "<base>/<path>.rhai". Paths that climb out of the base folder are refused.
class FileModuleResolver : public ModuleResolver {
 public:
  explicit FileModuleResolver(std::filesystem::path base) : base_(std::move(base)) {}
  std::expected<std::string, std::string> resolve(std::string_view path) const override;

 private:
  std::filesystem::path base_;
};

struct EvalError {
  std::string message;
  Position pos;
  std::string display() const { return message + format_position(pos); }
};

struct EngineOptions {
  Limits limits;
  ParseOptions parse;
  std::shared_ptr<const ModuleResolver> resolver;  // none: every import fails
};

class Engine {
 public:
  explicit Engine(EngineOptions options) : options_(std::move(options)) {}

  std::expected<std::shared_ptr<const Program>, ParseError> compile(std::string_view source) const;

  // Runs the top-level statements; gives the value of the last one.
  std::expected<Value, EvalError> run(const std::shared_ptr<const Program>& program,
                                      OutputSink* sink = nullptr) const;

  // Runs the top-level statements in a fresh scope, then calls the script function `name` taking
  // `args`. With `this_value` the function sees it as `this` and may change it in place.
  std::expected<Value, EvalError> call(const std::shared_ptr<const Program>& program, std::string_view name,
                                       std::vector<Value> args, Value* this_value = nullptr,
                                       OutputSink* sink = nullptr) const;

  const EngineOptions& options() const { return options_; }

 private:
  EngineOptions options_;
};

}  // namespace corvane::script
