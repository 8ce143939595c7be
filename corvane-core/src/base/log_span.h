#pragma once
// Debug spans for a logger that has none: a LogSpan holds a span's name and fields, and the debug
// lines logged through it carry them in front, outermost span first:
//
//   proxy.upstream.acquire{host=a.test port=80}:proxy.upstream.connect_h1_plain{host=a.test port=80}: text
//
// A span is handed down explicitly, as a pointer to the enclosing one: the operations that run
// inside it are coroutines that resume on whichever thread is free, which no thread-local could
// follow. A span whose logger does not log debug lines formats nothing.

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/log_url.h"

namespace corvane::base {

// One field of a span, formatted with fmt only when the span is made.
template <class T>
struct LogField {
  std::string_view name;
  const T& value;
};
template <class T>
LogField(std::string_view, const T&) -> LogField<T>;

class LogSpan {
 public:
  // No span: lines go out as they are.
  LogSpan() = default;

  // A span inside `parent` (null at the top). Formatted only when `logger` logs debug lines.
  template <class... T>
  LogSpan(const spdlog::logger& logger, const LogSpan* parent, std::string_view name,
          const LogField<T>&... fields) {
    if (!logger.should_log(spdlog::level::debug)) return;
    if (parent != nullptr && !parent->prefix_.empty()) {
      prefix_ = parent->prefix_;
      prefix_.pop_back();  // the blank after the parent's colon
    }
    prefix_.append(name);
    prefix_ += '{';
    bool first = true;
    ((append_field(fields, first), first = false), ...);
    prefix_ += "}: ";
  }

  // "" for no span.
  const std::string& prefix() const { return prefix_; }

  // A debug line inside this span (or none: `span` may be null).
  template <class... Args>
  static void debug(const LogSpan* span, spdlog::logger& logger, fmt::format_string<Args...> format,
                    Args&&... args) {
    if (!logger.should_log(spdlog::level::debug)) return;
    if (span == nullptr || span->prefix_.empty()) {
      logger.debug(format, std::forward<Args>(args)...);
      return;
    }
    // The prefix and the text go into one buffer, formatted once, and the logger takes it as it is.
    fmt::memory_buffer line;
    line.append(span->prefix_);
    fmt::format_to(fmt::appender(line), format, std::forward<Args>(args)...);
    logger.log(spdlog::level::debug, spdlog::string_view_t(line.data(), line.size()));
  }

 private:
  // " name=value": numbers appended as they are (every request opens spans), text as an outside
  // field (a span leads every line inside it, so a long host or path would multiply), anything
  // else through its formatter.
  template <class T>
  void append_field(const LogField<T>& field, bool first) {
    if (!first) prefix_ += ' ';
    prefix_.append(field.name);
    prefix_ += '=';
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      append_field_for_log(prefix_, std::string_view(field.value));
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
      const fmt::format_int digits(field.value);
      prefix_.append(digits.data(), digits.size());
    } else {
      fmt::format_to(std::back_inserter(prefix_), "{}", field.value);
    }
  }

  std::string prefix_;
};

}  // namespace corvane::base
