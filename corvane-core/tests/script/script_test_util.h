#pragma once
// Runs small scripts for the tests: the debug text of the result, or "error: " and the error's text.

#include <string>
#include <string_view>
#include <vector>

#include "script/eval.h"

namespace corvane::script::testing {

struct RecordingSink : OutputSink {
  struct Line {
    bool is_debug;
    std::string text;
    Position pos;
  };
  std::vector<Line> lines;
  void print(std::string_view text) override { lines.push_back({false, std::string(text), {}}); }
  void debug(std::string_view text, Position pos) override {
    lines.push_back({true, std::string(text), pos});
  }
};

inline EngineOptions default_options() {
  EngineOptions o;
  o.limits.max_call_depth = 32;
  o.limits.max_operations = 250'000;
  o.limits.max_string_size = 4 * 1024 * 1024;
  o.limits.max_array_size = 10'000;
  o.limits.max_map_size = 10'000;
  o.parse.disabled_symbols = {"eval"};
  return o;
}

inline std::string run_script(const Engine& engine, std::string_view source, OutputSink* sink = nullptr) {
  auto program = engine.compile(source);
  if (!program) return "parse error: " + program.error().display();
  auto result = engine.run(*program, sink);
  if (!result) return "error: " + result.error().display();
  return to_debug(*result);
}

inline std::string run_script(std::string_view source) {
  static const Engine engine(default_options());
  return run_script(engine, source);
}

struct ScriptCase {
  std::string_view source;
  std::string_view expected;
};

}  // namespace corvane::script::testing
