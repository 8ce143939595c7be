// Parses arbitrary text as a script and, when it parses, runs it and each of its functions under
// tight limits: no input may crash, hang or exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "script/eval.h"

namespace {

const corvane::script::Engine& engine() {
  static const corvane::script::Engine e([] {
    corvane::script::EngineOptions o;
    o.limits.max_call_depth = 16;
    o.limits.max_operations = 20'000;
    o.limits.max_string_size = 64 * 1024;
    o.limits.max_array_size = 1'000;
    o.limits.max_map_size = 1'000;
    o.parse.disabled_symbols = {"eval"};
    return o;
  }());
  return e;
}

struct NullSink : corvane::script::OutputSink {
  void print(std::string_view) override {}
  void debug(std::string_view, corvane::script::Position) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::script;
  std::string_view source(reinterpret_cast<const char*>(data), size);
  auto program = engine().compile(source);
  if (!program) {
    (void)program.error().display();
    return 0;
  }
  NullSink sink;
  auto top = engine().run(*program, &sink);
  if (top) (void)to_debug(*top);
  for (const auto& fn : (*program)->functions) {
    if (fn->params.size() > 2) continue;
    std::vector<Value> args(fn->params.size(), Value::map({{"k", Value::string("v")}}));
    Value self = Value::array({Value::integer(1)});
    auto r = engine().call(*program, fn->name, std::move(args), &self, &sink);
    if (r) (void)to_display(*r);
  }
  return 0;
}
