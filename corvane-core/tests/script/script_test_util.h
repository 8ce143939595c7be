#pragma once
// Runs small scripts for the tests: the debug text of the result, or "error: " and the error's text.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "script/eval.h"
#include "script/runner.h"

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

// The engine as script rules run on it.
inline EngineOptions default_options() {
  return build_engine(nullptr)->options();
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

inline void expect_cases(std::initializer_list<ScriptCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(run_script(c.source), c.expected) << c.source;
}

}  // namespace corvane::script::testing
