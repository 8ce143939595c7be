// The filter language's regular expressions on RE2.

#include "filter/regex.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "base/ascii.h"

namespace corvane::filter::regex {

namespace {

// The value of exactly `count` hex digits at text[at], none when they are not all there.
std::optional<uint32_t> hex_run(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const int digit = base::hex_digit_value(static_cast<unsigned char>(text[i]));
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// The braced digits of "\u{...}" or "\U{...}" whose '{' is at text[open]; `next` is set past the '}'.
std::optional<std::string_view> braced_digits(std::string_view text, std::size_t open, std::size_t& next) {
  const auto close = text.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return std::nullopt;
  const std::string_view digits = text.substr(open + 1, close - open - 1);
  for (const char c : digits)
    if (base::hex_digit_value(static_cast<unsigned char>(c)) < 0) return std::nullopt;
  next = close + 1;
  return digits;
}

}  // namespace

std::string to_re2_syntax(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  std::size_t i = 0;
  bool in_class = false;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c != '\\' || i + 1 >= pattern.size()) {
      if (in_class) {
        if (c == ']') {
          in_class = false;
        } else if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
          // A POSIX class's own "]" does not close the bracket around it.
          if (const auto close = pattern.find(":]", i + 2); close != std::string_view::npos) {
            out.append(pattern.substr(i, close + 2 - i));
            i = close + 2;
            continue;
          }
        }
      } else if (c == '[') {
        in_class = true;
        // A "]" first (after an optional "^") is a literal, not the class's end.
        std::size_t end = i + 1;
        if (end < pattern.size() && pattern[end] == '^') ++end;
        if (end < pattern.size() && pattern[end] == ']') ++end;
        out.append(pattern.substr(i, end - i));
        i = end;
        continue;
      } else if (c == '(' && pattern.substr(i).starts_with("(?<") && i + 3 < pattern.size() &&
                 pattern[i + 3] != '=' && pattern[i + 3] != '!') {
        // The named group as JavaScript writes it; RE2 here reads only (?P<name>). Lookbehinds keep
        // RE2's own refusal.
        out += "(?P<";
        i += 3;
        continue;
      }
      out += pattern[i++];
      continue;
    }
    const char kind = pattern[i + 1];
    std::size_t next = i + 2;
    if (kind == 'Q' && !in_class) {
      // Quoted text is literal to its \E (or the end), escapes and groups alike.
      const auto end = pattern.find("\\E", next);
      next = end == std::string_view::npos ? pattern.size() : end + 2;
      out.append(pattern.substr(i, next - i));
      i = next;
      continue;
    }
    if ((kind == 'u' || kind == 'U') && next < pattern.size() && pattern[next] == '{') {
      if (const auto digits = braced_digits(pattern, next, next)) {
        fmt::format_to(std::back_inserter(out), "\\x{{{}}}", *digits);
        i = next;
        continue;
      }
    } else if (kind == 'u') {
      if (auto unit = hex_run(pattern, next, 4)) {
        next += 4;
        uint32_t code_point = *unit;
        // A high surrogate with its low one is the character they encode together.
        if (*unit >= 0xD800 && *unit <= 0xDBFF && next + 1 < pattern.size() && pattern[next] == '\\' &&
            pattern[next + 1] == 'u')
          if (const auto low = hex_run(pattern, next + 2, 4); low && *low >= 0xDC00 && *low <= 0xDFFF) {
            code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
            next += 6;
          }
        fmt::format_to(std::back_inserter(out), "\\x{{{:X}}}", code_point);
        i = next;
        continue;
      }
    } else if (kind == 'U') {
      if (const auto value = hex_run(pattern, next, 8)) {
        fmt::format_to(std::back_inserter(out), "\\x{{{:X}}}", *value);
        i = next + 8;
        continue;
      }
    }
    // Any other escape, an escaped backslash included, stays as it is.
    out.append(pattern.substr(i, 2));
    i += 2;
  }
  return out;
}

std::unique_ptr<re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  const std::string rewritten = to_re2_syntax(pattern);
  return std::make_unique<re2::RE2>(rewritten, options);
}

std::string error_text(const re2::RE2& compiled, std::string_view pattern) {
  std::string text = compiled.error();
  const std::string& fragment = compiled.error_arg();
  if (fragment.starts_with("(?P<") && text.ends_with(fragment) &&
      pattern.find(fragment) == std::string_view::npos) {
    const std::string written = "(?<" + fragment.substr(4);
    if (pattern.find(written) != std::string_view::npos)
      text.replace(text.size() - fragment.size(), fragment.size(), written);
  }
  return text;
}

}  // namespace corvane::filter::regex
