#include "storage/persistence/json_text.h"

#include "base/json_errors.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace corvane::storage::persistence {

namespace {

// nlohmann prefixes its messages with "[json.exception.kind.id] ".
std::string_view without_exception_tag(std::string_view what) {
  if (!what.starts_with("[json.exception.")) return what;
  const auto end = what.find("] ");
  return end == std::string_view::npos ? what : what.substr(end + 2);
}

std::size_t number_after(std::string_view text, std::string_view label) {
  const auto at = text.find(label);
  std::size_t value = 0;
  if (at != std::string_view::npos) {
    const char* first = text.data() + at + label.size();
    std::from_chars(first, text.data() + text.size(), value);
  }
  return value;
}

// "parse error at line 1, column 3: syntax error while parsing value - invalid literal; last read: '..'"
// becomes "invalid literal at line 1 column 3". The excerpt of the file is left out of logs.
std::string describe_parse_error(const nlohmann::json::parse_error& e) {
  std::string_view what = without_exception_tag(e.what());
  const std::size_t line = number_after(what, "line ");
  const std::size_t column = number_after(what, "column ");
  std::string_view detail = what;
  if (const auto colon = detail.find(": "); colon != std::string_view::npos) detail.remove_prefix(colon + 2);
  if (detail.ends_with("expected end of input")) {
    detail = "trailing characters";
  } else {
    if (const auto dash = detail.find(" - "); dash != std::string_view::npos) detail.remove_prefix(dash + 3);
    if (const auto last = detail.find("; last read:"); last != std::string_view::npos)
      detail = detail.substr(0, last);
  }
  return base::json_errors::at_position(detail, line, column);
}

// Where a token quoted in a message ends in the text (its first occurrence), as line and column.
std::pair<std::size_t, std::size_t> end_of_quoted_token(std::string_view what, std::string_view bytes) {
  const auto open = what.find('\'');
  const auto close = what.rfind('\'');
  std::size_t end = bytes.size();
  if (open != std::string_view::npos && close > open) {
    const auto token = what.substr(open + 1, close - open - 1);
    if (const auto at = bytes.find(token); at != std::string_view::npos) end = at + token.size();
  }
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

Serialized to_pretty_json(const nlohmann::json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(without_exception_tag(e.what())));
  }
}

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view bytes) {
  // nlohmann skips a byte order mark; a state file must not start with one.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(base::json_errors::at_position("expected value", 1, 1));
  try {
    return nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(describe_parse_error(e));
  } catch (const nlohmann::json::out_of_range& e) {
    // A number too large for a double ("number overflow parsing '1e999'") carries no position.
    const auto [line, column] = end_of_quoted_token(e.what(), bytes);
    return std::unexpected(base::json_errors::at_position("number out of range", line, column));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::json_errors::at_position(without_exception_tag(e.what()), 1, 1));
  }
}

}  // namespace corvane::storage::persistence
