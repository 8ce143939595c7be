#pragma once
// A string literal as a template argument, and texts joined from such arguments at compile time: for
// tables of names that follow one rule, so that the rule is written once and each row gives only its parts.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace corvane::base {

template <std::size_t N>
struct Literal {
  char chars[N] = {};
  constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit by design
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

namespace literal_detail {
template <Literal... Parts>
inline constexpr auto kJoined = [] {
  std::array<char, (0 + ... + Parts.view().size())> out{};
  auto at = out.begin();
  for (const std::string_view part : {Parts.view()...}) at = std::copy(part.begin(), part.end(), at);
  return out;
}();
}  // namespace literal_detail

// The parts one after the other, as a text of static storage.
template <Literal... Parts>
inline constexpr std::string_view joined{literal_detail::kJoined<Parts...>.data(),
                                         literal_detail::kJoined<Parts...>.size()};

}  // namespace corvane::base
