#pragma once
// The URL patterns of rules: a glob language in which "?" is one character, "*" any run, "**" any
// run of whole "/"-separated components and "[...]" / "[!...]" a set of characters. A pattern
// matches the whole text, case-sensitively; "*" and "?" also match "/".
//
// A compiled pattern is a list of parts, each a run of one-character tokens, with a wildcard
// between two parts. Every part has a fixed length in characters, and a "**/" between parts always
// follows a "/", so taking each part at its leftmost place after the one before it never loses a
// match: matching is one pass over the text, with a linear substring search for a part of plain
// characters and a bit-parallel one for a part with "?" or sets, which costs a machine word per 64
// of its tokens at each character. No pattern costs text length times pattern length any more, so
// a long rule cannot stall the threads that match it.
//
// fuzz-target: url_glob

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::rules {

// A pattern longer than the rule limit is refused before it is read; the text names the limit, not
// the pattern, which may be megabytes.
std::expected<void, std::string> check_url_pattern_length(std::string_view pattern);

class GlobPattern {
 public:
  // On failure the compiler's message: "Pattern syntax error near position {}: {}", the position
  // counted in characters from 0, or the length refusal above.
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
  // What stands before a part: nothing (the first part), "*" (any run), or a "**/" that other
  // characters follow (nothing, or a run that ends with "/").
  enum class Gap : uint8_t { None, Any, Components };
  struct Part {
    Gap gap = Gap::None;
    // After a Components gap the part begins with a "/" of its own: the search looks for "/" and the
    // part, which finds the part right after a "/" at its leftmost place.
    std::vector<Token> tokens;
    bool literal = false;  // every token a well-formed character: `bytes` spell them, `tokens` is empty
    std::string bytes;
    size_t lead() const { return gap == Gap::Components ? 1 : 0; }
  };

  bool token_accepts(const Token& token, char32_t c) const;
  std::optional<size_t> match_at(const Part& part, std::string_view text, size_t at, bool with_lead) const;
  std::optional<size_t> find(const Part& part, std::string_view text, size_t from) const;
  std::optional<size_t> search(const Part& part, std::string_view text, size_t from) const;
  std::optional<size_t> search_bits(const Part& part, std::string_view text, size_t from) const;
  bool matches_last(const Part& part, std::string_view text, size_t from) const;
  size_t char_class(char32_t c) const;

  std::string text_;
  std::vector<Part> parts_;
  std::vector<Range> ranges_;
  // Where the characters from U+0080 on change meaning for some token: characters between two
  // bounds are taken or refused alike by every token.
  std::vector<char32_t> class_bounds_;
};

}  // namespace corvane::rules
