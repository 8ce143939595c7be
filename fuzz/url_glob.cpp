// Any bytes as a rule URL pattern: no crash, and a compiled pattern matches its own text when the
// text holds no wildcard, and matching a text of any shape ends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rules/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the pattern, the rest the text it is matched against.
  const size_t newline = input.find('\n');
  const std::string_view pattern = input.substr(0, newline);
  const std::string_view text =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const auto compiled = corvane::rules::GlobPattern::compile(pattern);
  if (!compiled) return 0;
  (void)compiled->matches(text);
  if (pattern.find_first_of("*?[") == std::string_view::npos && !compiled->matches(pattern)) std::abort();
  return 0;
}
