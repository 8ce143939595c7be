#pragma once
// The one error record of the JSON tools and the formatting options every rendering tool takes.
// An error crosses to the front end as a JSON object whose "kind" names the case, with that case's
// fields and nothing else.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"

namespace corvane::json_tools {

struct JsonToolsError {
  enum class Kind : std::uint8_t {
    InvalidInput,    // message, line, column: the document is not valid JSON
    InvalidQuery,    // message, offset when known: an expression or filter is empty, malformed or undefined
    QueryFailed,     // message: a filter failed while running, or a run ended without a result
    InputTooLarge,   // bytes, limit
    NestingTooDeep,  // depth, limit
    TimedOut,        // seconds (always 5)
    Busy,            // no fields: every jq slot is taken
  };

  Kind kind = Kind::QueryFailed;
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::optional<std::uint64_t> offset;
  std::uint64_t bytes = 0;  // InputTooLarge; `depth` for NestingTooDeep
  std::uint64_t limit = 0;
  std::uint64_t seconds = 0;

  static JsonToolsError invalid_input(std::string message, std::uint64_t line, std::uint64_t column);
  static JsonToolsError invalid_query(std::string message,
                                      std::optional<std::uint64_t> offset = std::nullopt);
  static JsonToolsError query_failed(std::string message);
  static JsonToolsError input_too_large(std::uint64_t bytes, std::uint64_t limit);
  static JsonToolsError nesting_too_deep(std::uint64_t depth, std::uint64_t limit);
  static JsonToolsError timed_out();
  static JsonToolsError busy();

  std::uint64_t depth() const { return bytes; }
  bool operator==(const JsonToolsError&) const = default;

  // The JSON object the front end receives: {"kind":"invalidInput","message":...,"line":1,"column":2}.
  std::string to_json() const;
};

template <typename T>
using JsonToolsResult = std::expected<T, JsonToolsError>;

// "invalidInput", "busy", ...
std::string_view kind_name(JsonToolsError::Kind kind);

struct FormatOptions {
  bool minify = false;
  std::uint32_t indent = 2;
  bool use_tabs = false;
  bool sort_keys = false;
  bool operator==(const FormatOptions&) const = default;
};

// Reads `options` as the commands receive it: an object with the keys "minify", "indent",
// "useTabs" and "sortKeys", each optional (unknown keys are ignored, a repeated one is an error),
// or an array of up to four values in that order. A failure is the dispatcher's argument error.
base::JsonResult<FormatOptions> read_format_options(std::string_view json);

}  // namespace corvane::json_tools
