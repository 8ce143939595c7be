#pragma once
// The URL patterns of rules: a glob language in which "?" is one character, "*" any run, "**" any
// run of whole "/"-separated components and "[...]" / "[!...]" a set of characters. A pattern
// matches the whole text, case-sensitively; "*" and "?" also match "/".
//
// Matching simulates all alternatives at once (a set of pattern positions per text character), so
// its cost is bounded by text length times pattern length whatever the pattern: a user's pattern
// can never make the proxy backtrack for ever.
//
// fuzz-target: url_glob

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::rules {

class GlobPattern {
 public:
  // On failure the compiler's message: "Pattern syntax error near position {}: {}", the position
  // counted in characters from 0.
  static std::expected<GlobPattern, std::string> compile(std::string_view pattern);

  bool matches(std::string_view text) const;

  const std::string& text() const { return text_; }

  struct Range {
    char32_t low;
    char32_t high;
  };
  enum class Kind : uint8_t { Char, AnyChar, AnyOf, NoneOf, AnySequence, AnyRecursive };
  struct Token {
    Kind kind;
    char32_t ch = 0;          // Char
    uint32_t ranges_at = 0;   // AnyOf / NoneOf: first index in ranges_
    uint32_t ranges_len = 0;  // and how many
  };

 private:
  bool token_accepts(const Token& token, char32_t c) const;
  bool match_literal(std::string_view text) const;

  std::string text_;
  std::vector<Token> tokens_;
  std::vector<Range> ranges_;
  bool literal_only_ = true;  // no sequence token: one pass, no position sets
};

}  // namespace corvane::rules
