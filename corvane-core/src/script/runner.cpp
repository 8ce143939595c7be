// The script runner.

#include "script/runner.h"
#include "base/log_url.h"

#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace corvane::script {

namespace {

// Collects one run's print and debug output, at most 100 entries and then one truncation entry.
class LogCollector : public OutputSink {
 public:
  void print(std::string_view text) override {
    add({ScriptLogLevel::Print, std::string(text), std::nullopt});
  }
  void debug(std::string_view text, Position pos) override {
    add({ScriptLogLevel::Debug, std::string(text),
         pos.is_none() ? std::nullopt : std::optional<uint32_t>(pos.line)});
  }
  std::vector<ScriptLogEntry> take() { return std::move(entries_); }

 private:
  // The two size tests work in this order: calls 1 to 100 store their entry, call 101 finds
  // exactly 100 entries and stores the truncation notice instead, and from call 102 on the size is
  // 101, so the first test drops the entry.
  void add(ScriptLogEntry e) {
    if (entries_.size() > kMaxLogHookEntries) return;
    if (entries_.size() == kMaxLogHookEntries) {
      entries_.push_back({ScriptLogLevel::Warn,
                          fmt::format("… output truncated at {} lines", kMaxLogHookEntries), std::nullopt});
      return;
    }
    // Cut before storing, so a script that prints huge strings holds on to about 100 times 4 KiB
    // at most.
    e.message = cut_message(e.message);
    entries_.push_back(std::move(e));
  }
  std::vector<ScriptLogEntry> entries_;
};

}  // namespace

std::string_view to_string(ScriptLogLevel level) {
  switch (level) {
    case ScriptLogLevel::Print:
      return "print";
    case ScriptLogLevel::Debug:
      return "debug";
    case ScriptLogLevel::Warn:
      return "warn";
    case ScriptLogLevel::Error:
      return "error";
  }
  // Reached only by a value outside the four enumerators, since the switch returns for each of
  // them.
  return "print";
}

std::string cut_message(std::string_view message) {
  if (message.size() <= kMaxLogMessageBytes) return std::string(message);
  // message[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte
  // (10xxxxxx), the cut would split a character, so it moves back. With a two-byte "é" at bytes
  // 4095 and 4096, the cut moves to 4095 and the whole "é" is dropped.
  size_t cut = kMaxLogMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  std::string out(message.substr(0, cut));
  // The mark comes on top of the kept bytes and takes three itself, so a cut message can be 4,099
  // bytes long.
  out += "…";
  return out;
}

ScriptLogEntry error_entry(const EvalError& error) {
  return {ScriptLogLevel::Error, cut_message(error.display()),
          error.pos.is_none() ? std::nullopt : std::optional<uint32_t>(error.pos.line)};
}

std::shared_ptr<const Engine> build_engine(std::shared_ptr<const ModuleResolver> resolver) {
  EngineOptions options;
  options.limits.max_call_depth = 32;
  options.limits.max_operations = 250'000;
  options.limits.max_string_size = 4 * 1024 * 1024;
  options.limits.max_array_size = 10'000;
  options.limits.max_map_size = 10'000;
  // Not a limit of the language: bounds what one call may build in all, so many values that are
  // each within their own limit cannot exhaust memory.
  options.limits.max_data_bytes = 256ULL * 1024 * 1024;
  options.parse.disabled_symbols = {"eval"};
  options.resolver = std::move(resolver);
  return std::make_shared<const Engine>(std::move(options));
}

namespace {
// Uses the error_code overload, which reports failure without throwing, and falls back to the
// relative path ".". It is read once, when the runner is built, so a later change of the process's
// directory does not move an absolute path obtained here.
std::filesystem::path working_directory() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : dir;
}
}  // namespace

ScriptRunner::ScriptRunner() : ScriptRunner(std::make_shared<FileModuleResolver>(working_directory())) {}

ScriptRunner::ScriptRunner(std::shared_ptr<const ModuleResolver> resolver)
    : engine_(build_engine(std::move(resolver))) {}

std::expected<ScriptRuleCompiled, std::string> ScriptRunner::compile(ScriptSource rule) const {
  auto program = engine_->compile(rule.script);
  if (!program)
    return std::unexpected(
        fmt::format("Failed to compile script '{}': {}", rule.name, program.error().display()));
  ScriptRuleCompiled compiled;
  // Records how each entry function wants its map. `fn on_request(r)` sets the flag to true and
  // `fn on_request()` to false. One with two or more parameters leaves the flag alone, so on its
  // own it counts as no usable entry function.
  for (const auto& fn : (*program)->functions) {
    std::optional<bool>* flag = fn->name == "on_request"    ? &compiled.on_request_takes_arg
                                : fn->name == "on_response" ? &compiled.on_response_takes_arg
                                                            : nullptr;
    if (flag != nullptr && fn->params.size() <= 1) *flag = fn->params.size() == 1;
  }
  // Moved last, because the error path above still needs the rule's name and the loop still reads
  // the program.
  compiled.rule = std::move(rule);
  compiled.ast = std::move(*program);
  return compiled;
}

std::pair<std::optional<Map>, std::vector<ScriptLogEntry>> ScriptRunner::invoke(
    const ScriptRuleCompiled& rule, std::string_view function, bool takes_arg, Map map) const {
  LogCollector log;
  std::expected<Value, EvalError> result;
  if (takes_arg) {
    std::vector<Value> args;
    args.push_back(Value::map(std::move(map)));
    result = engine_->call(rule.ast, function, std::move(args), nullptr, &log);
  } else {
    // In the `this` style the call changes `self` through the pointer. What the function returns
    // is of no interest, so on success it is replaced by `self`.
    Value self = Value::map(std::move(map));
    result = engine_->call(rule.ast, function, {}, &self, &log);
    if (result) result = std::move(self);
  }
  std::vector<ScriptLogEntry> entries = log.take();
  if (!result) {
    spdlog::warn("Script '{}' {} error: {}", base::LogText{rule.rule.name}, function,
                 base::LogText{result.error().display()});
    // Added after the collector was emptied, so the error is not subject to its limit and is kept
    // as the last entry even when the output was truncated.
    entries.push_back(error_entry(result.error()));
    return {std::nullopt, std::move(entries)};
  }
  // A shared value may still be held elsewhere, so its content is copied; any other result can be
  // moved out.
  Value value = result->is_shared() ? result->read() : std::move(*result);
  if (value.is(Type::Map)) return {value.take_map(), std::move(entries)};
  // The run itself succeeded here but left no map to apply. A one-parameter function that changes
  // its parameter without returning it ends up here, hence the long hint.
  std::string message =
      takes_arg
          ? fmt::format(
                "{} returned a non-map value; mutations to the parameter do not propagate — either "
                "return the map or use the `this`-style signature `fn {}() {{ ... }}` and mutate `this`",
                function, function)
          : fmt::format("{}() replaced `this` with a non-map value; no changes applied", function);
  spdlog::warn("Script '{}' {}", base::LogText{rule.rule.name}, message);
  entries.push_back({ScriptLogLevel::Warn, cut_message(message), std::nullopt});
  return {std::nullopt, std::move(entries)};
}

}  // namespace corvane::script
