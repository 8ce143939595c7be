// Whether a regular expression means the same to the request list's JavaScript engine as to the filter
// evaluator's RE2.

#include "mcp/tools/saved_filters/request_list/js_regex.h"

#include <re2/re2.h>

#include <fmt/format.h>

namespace corvane::mcp::tools::saved_filters::request_list::js_regex {

namespace {

constexpr std::string_view kInlineFlags =
    "inline flags such as (?i) are not JavaScript syntax. Leave them out: the request list already matches "
    "without case";
constexpr std::string_view kNamedWithP =
    "(?P<name>\xE2\x80\xA6) is not JavaScript syntax. Write (?<name>\xE2\x80\xA6)";
constexpr std::string_view kTextAnchors = "\\A and \\z are not JavaScript syntax. Use ^ and $";
constexpr std::string_view kWordBoundaryForms =
    "\\b{\xE2\x80\xA6}, \\<, and \\> are not JavaScript syntax. Use \\b";
constexpr std::string_view kUnicodeClass =
    "JavaScript reads \\p{\xE2\x80\xA6} and \\P{\xE2\x80\xA6} as plain letters in the request list";
constexpr std::string_view kLeadingBracket =
    "JavaScript reads [] as an empty class and [^] as any character, where the filter's RE2 syntax reads "
    "that ] as a literal. Escape it as \\]";
constexpr std::string_view kBracedHex =
    "JavaScript reads \\x{\xE2\x80\xA6}, \\u{\xE2\x80\xA6}, and \\U\xE2\x80\xA6 escapes differently in the "
    "request list. Write \\xHH or \\uHHHH";
constexpr std::string_view kBell = "JavaScript reads \\a as the letter a";
constexpr std::string_view kPosixClass =
    "POSIX classes such as [[:alpha:]] are not JavaScript syntax. Write the range, such as [a-z]";
constexpr std::string_view kAnyByte = "JavaScript reads \\C as the letter C. Use . for any character";
constexpr std::string_view kQuoting =
    "\\Q\xE2\x80\xA6\\E quoting is not JavaScript syntax. Escape each special character with \\ instead";

bool is_flag_char(char c) {
  return c == 'i' || c == 'm' || c == 's' || c == 'U' || c == '-';
}

// The escape at pattern[at] == '\\', in or out of a class; the message for a refused one. `next` is set
// to the first character after the escape.
std::optional<std::string_view> refused_escape(std::string_view pattern, std::size_t at, bool in_class,
                                               std::size_t& next) {
  next = at + 2;
  if (at + 1 >= pattern.size()) return std::nullopt;
  const char c = pattern[at + 1];
  switch (c) {
    case 'A':
    case 'z':
      return kTextAnchors;
    case 'a':
      return kBell;
    case 'p':
    case 'P':
      return kUnicodeClass;
    case 'C':
      return kAnyByte;
    case 'Q':
      return kQuoting;
    case '<':
    case '>':
      return in_class ? std::nullopt : std::optional(kWordBoundaryForms);
    case 'b':
      if (!in_class && at + 2 < pattern.size() && pattern[at + 2] == '{') return kWordBoundaryForms;
      return std::nullopt;
    case 'x':
    case 'u':
      if (at + 2 < pattern.size() && pattern[at + 2] == '{') return kBracedHex;
      return std::nullopt;
    case 'U':
      return kBracedHex;
    default:
      return std::nullopt;
  }
}

// The bracketed class opening at pattern[at] == '['; `next` is set past its closing ']'.
std::optional<std::string_view> refused_class(std::string_view pattern, std::size_t at, std::size_t& next) {
  std::size_t i = at + 1;
  if (i < pattern.size() && pattern[i] == '^') ++i;
  if (i < pattern.size() && pattern[i] == ']') return kLeadingBracket;
  while (i < pattern.size() && pattern[i] != ']') {
    if (pattern[i] == '\\') {
      std::size_t after = 0;
      if (auto refused = refused_escape(pattern, i, true, after)) return refused;
      i = after;
      continue;
    }
    if (pattern[i] == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') return kPosixClass;
    ++i;
  }
  next = i + 1;
  return std::nullopt;
}

// The group opening at pattern[at] == '('.
std::optional<std::string_view> refused_group(std::string_view pattern, std::size_t at) {
  if (at + 1 >= pattern.size() || pattern[at + 1] != '?') return std::nullopt;
  const std::size_t i = at + 2;
  if (i < pattern.size() && pattern[i] == 'P') return kNamedWithP;
  std::size_t end = i;
  while (end < pattern.size() && is_flag_char(pattern[end])) ++end;
  if (end > i && end < pattern.size() && (pattern[end] == ')' || pattern[end] == ':')) return kInlineFlags;
  return std::nullopt;
}

std::optional<std::string_view> first_refused(std::string_view pattern) {
  std::size_t i = 0;
  while (i < pattern.size()) {
    std::size_t next = i + 1;
    std::optional<std::string_view> refused;
    switch (pattern[i]) {
      case '\\':
        refused = refused_escape(pattern, i, false, next);
        break;
      case '[':
        refused = refused_class(pattern, i, next);
        break;
      case '(':
        refused = refused_group(pattern, i);
        break;
      default:
        break;
    }
    if (refused) return refused;
    i = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  const re2::RE2 compiled(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!compiled.ok()) return fmt::format("the pattern is not valid: {}", compiled.error());
  if (auto refused = first_refused(pattern)) return std::string(*refused);
  return std::nullopt;
}

}  // namespace corvane::mcp::tools::saved_filters::request_list::js_regex
