// Whether a regular expression means the same to the request list's JavaScript engine as to the filter
// evaluator's RE2.

#include "mcp/tools/saved_filters/request_list/js_regex.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <functional>
#include <set>

#include "filter/regex.h"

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

constexpr std::string_view kGroupName =
    "JavaScript refuses a group name that begins with a digit or is used twice. Give each group a name of "
    "its own that begins with a letter or _";

constexpr std::string_view kNestedClass =
    "nested classes and the class operators &&, --, and ~~ are not JavaScript syntax";

bool is_flag_char(char c) {
  return c == 'i' || c == 'm' || c == 's' || c == 'U' || c == '-';
}

// The length of the escape at pattern[at] == '\\' as a literal: braced forms run to their '}'.
std::size_t escape_length(std::string_view pattern, std::size_t at) {
  if (at + 1 >= pattern.size()) return 1;
  const char c = pattern[at + 1];
  if ((c == 'x' || c == 'u' || c == 'U' || c == 'p' || c == 'P' || c == 'b') && at + 2 < pattern.size() &&
      pattern[at + 2] == '{') {
    const auto close = pattern.find('}', at + 3);
    return close == std::string_view::npos ? pattern.size() - at : close + 1 - at;
  }
  return 2;
}

// RE2 reads the syntax tree straight from the text and keeps no node of the forms JavaScript reads
// otherwise (an inline flag becomes a property of the literals it covers, \pL a plain class), so the
// visitor walks the pattern text, which RE2 has already accepted: one visit before each node, one
// before each item of a bracketed class.
struct Compatible {
  std::string_view pattern;
  // The group names met so far: RE2 takes a name twice, JavaScript refuses the pattern.
  mutable std::set<std::string_view, std::less<>> names;

  // The escape at pattern[at] == '\\'; `next` is set to the first character after it.
  std::optional<std::string_view> escape(std::size_t at, bool in_class, std::size_t& next) const {
    next = at + escape_length(pattern, at);
    if (at + 1 >= pattern.size()) return std::nullopt;
    switch (pattern[at + 1]) {
      case 'A':
      case 'z':
        return kTextAnchors;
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
      default:
        break;
    }
    return literal_refusal(pattern.substr(at, next - at));
  }

  static std::optional<std::string_view> literal_refusal(std::string_view literal) {
    if (literal.size() < 2 || literal[0] != '\\') return std::nullopt;
    switch (literal[1]) {
      case 'a':
        return kBell;
      case 'x':
      case 'u':
        if (literal.size() > 2 && literal[2] == '{') return kBracedHex;
        return std::nullopt;
      case 'U':
        return kBracedHex;
      default:
        return std::nullopt;
    }
  }

  // Before an item of a bracketed class: a literal, a range end, an escape or a POSIX class.
  std::optional<std::string_view> class_item(std::size_t at, std::size_t& next) const {
    next = at + 1;
    const char c = pattern[at];
    if (c == '\\') return escape(at, true, next);
    if (c == '[') return at + 1 < pattern.size() && pattern[at + 1] == ':' ? kPosixClass : kNestedClass;
    if ((c == '&' || c == '-' || c == '~') && at + 1 < pattern.size() && pattern[at + 1] == c)
      return kNestedClass;
    return std::nullopt;
  }

  // The bracketed class opening at pattern[at] == '['; `next` is set past its closing ']'.
  std::optional<std::string_view> bracketed(std::size_t at, std::size_t& next) const {
    std::size_t i = at + 1;
    if (i < pattern.size() && pattern[i] == '^') ++i;
    if (i < pattern.size() && pattern[i] == ']') return kLeadingBracket;
    while (i < pattern.size() && pattern[i] != ']') {
      std::size_t after = i + 1;
      if (auto refused = class_item(i, after)) return refused;
      i = after;
    }
    next = i + 1;
    return std::nullopt;
  }

  // The group opening at pattern[at] == '('.
  std::optional<std::string_view> group(std::size_t at) const {
    if (at + 1 >= pattern.size() || pattern[at + 1] != '?') return std::nullopt;
    const std::size_t i = at + 2;
    if (i < pattern.size() && pattern[i] == 'P') return kNamedWithP;
    if (i + 1 < pattern.size() && pattern[i] == '<' && pattern[i + 1] != '=' && pattern[i + 1] != '!') {
      // RE2 has accepted the pattern, so the name is there, closed by '>'.
      const auto close = pattern.find('>', i + 1);
      const std::string_view name = pattern.substr(i + 1, close - i - 1);
      if (name.empty() || (name[0] >= '0' && name[0] <= '9') || !names.insert(name).second) return kGroupName;
      return std::nullopt;
    }
    std::size_t end = i;
    while (end < pattern.size() && is_flag_char(pattern[end])) ++end;
    if (end > i && end < pattern.size() && (pattern[end] == ')' || pattern[end] == ':')) return kInlineFlags;
    return std::nullopt;
  }

  // Before the node that starts at `at`; `next` is set to where the next node starts.
  std::optional<std::string_view> node(std::size_t at, std::size_t& next) const {
    next = at + 1;
    switch (pattern[at]) {
      case '\\':
        return escape(at, false, next);
      case '[':
        return bracketed(at, next);
      case '(':
        return group(at);
      default:
        return std::nullopt;
    }
  }

  std::optional<std::string_view> first_refused() const {
    std::size_t i = 0;
    while (i < pattern.size()) {
      std::size_t next = i + 1;
      if (auto refused = node(i, next)) return refused;
      i = next;
    }
    return std::nullopt;
  }

  // Whether a bracketed class of the pattern holds a nested class or a class operator. RE2 refuses
  // some of them ([a--b] reads to it as a backward range), and its reason would not name the fault.
  bool has_class_operator() const {
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (c == '\\') {
        i += escape_length(pattern, i) - 1;
        continue;
      }
      if (!in_class) {
        if (c != '[') continue;
        in_class = true;
        if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
        if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
        continue;
      }
      if (c == ']') {
        in_class = false;
        continue;
      }
      std::size_t next = i + 1;
      if (class_item(i, next) == kNestedClass) return true;
    }
    return false;
  }
};

}  // namespace

std::optional<std::string> check(std::string_view pattern) {
  // The filter evaluator's own compile, which reads \uHHHH as JavaScript does.
  const auto compiled = filter::regex::compile(pattern);
  const Compatible visitor{pattern, {}};
  if (!compiled->ok()) {
    if (visitor.has_class_operator()) return std::string(kNestedClass);
    return fmt::format("the pattern is not valid: {}", filter::regex::error_text(*compiled, pattern));
  }
  if (auto refused = visitor.first_refused()) return std::string(*refused);
  return std::nullopt;
}

std::optional<std::string> check_literal(std::string_view literal) {
  if (auto refused = Compatible::literal_refusal(literal)) return std::string(*refused);
  return std::nullopt;
}

}  // namespace corvane::mcp::tools::saved_filters::request_list::js_regex
