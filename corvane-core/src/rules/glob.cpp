// The URL patterns of rules.

#include "rules/glob.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "base/limits.h"
#include "base/unicode.h"

namespace corvane::rules {
namespace {

constexpr std::string_view kInvalidRange = "invalid range pattern";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";
constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";

// Stands for an ill-formed byte: one character that equals no character a pattern can name.
constexpr char32_t kIllFormed = 0x110000;

// Decodes one character at `at`, advancing it; an ill-formed byte is one character of its own.
char32_t next_char(std::string_view text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) {
    ++at;
    return b0;
  }
  size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  }
  if (len == 0 || at + len > text.size()) {
    ++at;
    return kIllFormed + b0;
  }
  for (size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(at + i);
    if ((b & 0xC0) != 0x80) {
      ++at;
      return kIllFormed + b0;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++at;
    return kIllFormed + b0;
  }
  at += len;
  return c;
}

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) out.push_back(next_char(text, at));
  return out;
}

// Where the character that ends at `end` (a character boundary past 0) begins. A byte that is not a
// continuation byte always begins a character, and an ill-formed byte is one of its own.
size_t previous_char(std::string_view text, size_t end) {
  for (size_t back = 1; back <= 4 && back <= end; ++back) {
    const size_t start = end - back;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
    size_t at = start;
    next_char(text, at);
    return at == end ? start : end - 1;
  }
  return end - 1;
}

std::string syntax_error(size_t position, std::string_view reason) {
  return fmt::format("Pattern syntax error near position {}: {}", position, reason);
}

bool is_star(GlobPattern::Kind kind) {
  return kind == GlobPattern::Kind::AnySequence || kind == GlobPattern::Kind::AnyRecursive;
}

// One step of the bit-parallel search: the state moves up one token, and keeps the tokens that take the
// character. Four words at a time, which the compiler does in vector registers (a whole AVX2 register
// where the processor has one, about twice as fast).
inline __attribute__((always_inline)) void shift_and_body(const uint64_t* state, uint64_t* next,
                                                          const uint64_t* mask, size_t words) {
  using Words = uint64_t __attribute__((vector_size(32)));
  size_t w = 1;
  for (; w + 4 <= words; w += 4) {
    Words here;
    Words below;
    Words keep;
    std::memcpy(&here, state + w, sizeof here);
    std::memcpy(&below, state + w - 1, sizeof below);
    std::memcpy(&keep, mask + w, sizeof keep);
    const Words moved = ((here << 1) | (below >> 63)) & keep;
    std::memcpy(next + w, &moved, sizeof moved);
  }
  for (; w < words; ++w) next[w] = ((state[w] << 1) | (state[w - 1] >> 63)) & mask[w];
  next[0] = ((state[0] << 1) | 1) & mask[0];
}

using ShiftAnd = void (*)(const uint64_t*, uint64_t*, const uint64_t*, size_t);

void shift_and_plain(const uint64_t* state, uint64_t* next, const uint64_t* mask, size_t words) {
  shift_and_body(state, next, mask, words);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void shift_and_avx2(const uint64_t* state, uint64_t* next,
                                                    const uint64_t* mask, size_t words) {
  shift_and_body(state, next, mask, words);
}
#endif

// Chosen once, at the first search, by asking the processor. Not an ifunc (target_clones): its
// resolver runs while the program is being relocated, before a sanitizer's runtime is up, and
// crashes every instrumented build.
ShiftAnd shift_and_for_this_cpu() {
#if defined(__x86_64__)
  static const ShiftAnd chosen = __builtin_cpu_supports("avx2") ? shift_and_avx2 : shift_and_plain;
  return chosen;
#else
  return shift_and_plain;
#endif
}

// A part this short is sought by trying each place; a longer one with the bit-parallel search.
constexpr size_t kShortPartTokens = 16;
constexpr size_t kShortNeedleBytes = 32;

}  // namespace

std::expected<void, std::string> check_url_pattern_length(std::string_view pattern) {
  const size_t limit = base::kRuleLimits.url_pattern_bytes;
  if (pattern.size() <= limit) return {};
  return std::unexpected(fmt::format("URL pattern must be at most {} bytes, got {}", limit, pattern.size()));
}

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  if (auto length = check_url_pattern_length(pattern); !length) return std::unexpected(length.error());
  GlobPattern out;
  out.text_ = std::string(pattern);
  std::vector<Token> tokens;
  const std::vector<char32_t> chars = decode(pattern);
  const size_t n = chars.size();
  const auto find_close = [&](size_t from) -> std::optional<size_t> {
    for (size_t j = from; j < n; ++j)
      if (chars[j] == U']') return j;
    return std::nullopt;
  };
  const auto add_set = [&](Kind kind, size_t first, size_t end) {
    Token token{kind};
    token.ranges_at = static_cast<uint32_t>(out.ranges_.size());
    for (size_t j = first; j < end;) {
      if (j + 3 <= end && chars[j + 1] == U'-') {
        out.ranges_.push_back({chars[j], chars[j + 2]});
        j += 3;
      } else {
        out.ranges_.push_back({chars[j], chars[j]});
        ++j;
      }
    }
    token.ranges_len = static_cast<uint32_t>(out.ranges_.size()) - token.ranges_at;
    tokens.push_back(token);
  };

  size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    if (c == U'?') {
      tokens.push_back({Kind::AnyChar});
      ++i;
    } else if (c == U'*') {
      const size_t run_start = i;
      while (i < n && chars[i] == U'*') ++i;
      const size_t run = i - run_start;
      if (run > 2) return std::unexpected(syntax_error(run_start + 2, kWildcards));
      if (run == 1) {
        tokens.push_back({Kind::AnySequence});
        continue;
      }
      if (run_start != 0 && chars[run_start - 1] != U'/')
        return std::unexpected(syntax_error(run_start - 1, kRecursive));
      if (i < n) {
        if (chars[i] != U'/') return std::unexpected(syntax_error(i, kRecursive));
        ++i;  // the "/" after "**" belongs to it
      }
      // "**/**/" is one recursive wildcard.
      if (tokens.empty() || tokens.back().kind != Kind::AnyRecursive) tokens.push_back({Kind::AnyRecursive});
    } else if (c == U'[') {
      // The first member may itself be "]", so the closing one is sought after it.
      if (i + 4 <= n && chars[i + 1] == U'!') {
        if (auto close = find_close(i + 3)) {
          add_set(Kind::NoneOf, i + 2, *close);
          i = *close + 1;
          continue;
        }
      } else if (i + 3 <= n && chars[i + 1] != U'!') {
        if (auto close = find_close(i + 2)) {
          add_set(Kind::AnyOf, i + 1, *close);
          i = *close + 1;
          continue;
        }
      }
      return std::unexpected(syntax_error(i, kInvalidRange));
    } else {
      tokens.push_back({Kind::Char, c});
      ++i;
    }
  }
  // The parts between runs of wildcards. A run holding "*" is any run of characters; so is a "**"
  // that only wildcards follow, which takes the rest of the text.
  Part part;
  const auto end_part = [&] {
    part.literal = std::all_of(part.tokens.begin(), part.tokens.end(),
                               [](const Token& t) { return t.kind == Kind::Char && t.ch < kIllFormed; });
    if (part.literal) {
      // Its bytes say it all: a rule keeps about its pattern's length, not 16 bytes a token.
      for (const Token& token : part.tokens) base::append_utf8(part.bytes, token.ch);
      part.tokens = {};
    }
    for (const Token& token : part.tokens) {
      if (token.kind == Kind::Char && token.ch >= 0x80) {
        out.class_bounds_.push_back(token.ch);
        out.class_bounds_.push_back(token.ch + 1);
      }
      for (uint32_t r = token.ranges_at; r < token.ranges_at + token.ranges_len; ++r) {
        if (out.ranges_[r].high < 0x80) continue;
        out.class_bounds_.push_back(std::max<char32_t>(out.ranges_[r].low, 0x80));
        out.class_bounds_.push_back(out.ranges_[r].high + 1);
      }
    }
    out.parts_.push_back(std::move(part));
    part = Part{};
  };
  for (size_t k = 0; k < tokens.size();) {
    if (!is_star(tokens[k].kind)) {
      part.tokens.push_back(tokens[k++]);
      continue;
    }
    bool any = false;
    for (; k < tokens.size() && is_star(tokens[k].kind); ++k)
      any = any || tokens[k].kind == Kind::AnySequence;
    end_part();
    part.gap = any || k == tokens.size() ? Gap::Any : Gap::Components;
    if (part.gap == Gap::Components) part.tokens.push_back({Kind::Char, U'/'});
  }
  end_part();

  std::sort(out.class_bounds_.begin(), out.class_bounds_.end());
  out.class_bounds_.erase(std::unique(out.class_bounds_.begin(), out.class_bounds_.end()),
                          out.class_bounds_.end());
  return out;
}

bool GlobPattern::token_accepts(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Kind::Char:
      return token.ch == c;
    case Kind::AnyChar:
      return true;
    case Kind::AnyOf:
    case Kind::NoneOf: {
      bool within = false;
      for (uint32_t r = token.ranges_at; r < token.ranges_at + token.ranges_len && !within; ++r)
        within = c >= ranges_[r].low && c <= ranges_[r].high;
      return within == (token.kind == Kind::AnyOf);
    }
    case Kind::AnySequence:
    case Kind::AnyRecursive:
      return true;
  }
  return false;
}

size_t GlobPattern::char_class(char32_t c) const {
  if (c < 0x80) return c;
  return 0x80 + static_cast<size_t>(std::upper_bound(class_bounds_.begin(), class_bounds_.end(), c) -
                                    class_bounds_.begin());
}

// The part at `at`, its leading "/" included or not: where it ends.
std::optional<size_t> GlobPattern::match_at(const Part& part, std::string_view text, size_t at,
                                            bool with_lead) const {
  const size_t skip = with_lead ? 0 : part.lead();
  if (part.literal) {
    const std::string_view bytes = std::string_view(part.bytes).substr(skip);
    if (!text.substr(at).starts_with(bytes)) return std::nullopt;
    return at + bytes.size();
  }
  for (size_t k = skip; k < part.tokens.size(); ++k) {
    if (at >= text.size() || !token_accepts(part.tokens[k], next_char(text, at))) return std::nullopt;
  }
  return at;
}

// Where the part ends at its leftmost place from `from` on, the gap before it taking what lies
// between.
std::optional<size_t> GlobPattern::find(const Part& part, std::string_view text, size_t from) const {
  if (part.gap == Gap::Components) {
    // The "/" right before `from` ends the part before: the part may follow it with nothing between.
    if (from > 0 && text[from - 1] == '/') return search(part, text, from - 1);
    if (auto end = match_at(part, text, from, false)) return end;
  }
  return search(part, text, from);
}

// The leftmost place of all the part's tokens from `from` on.
std::optional<size_t> GlobPattern::search(const Part& part, std::string_view text, size_t from) const {
  if (part.literal) {
    // A well-formed character begins with a byte that no other character holds, so the first place
    // of the bytes is a character's. A short needle is cheapest with the plain search, whose cost
    // is at most its length per byte; a longer one goes to glibc's memmem, which is linear.
    if (part.bytes.size() <= kShortNeedleBytes) {
      const size_t at = text.find(part.bytes, from);
      if (at == std::string_view::npos) return std::nullopt;
      return at + part.bytes.size();
    }
    // Too short a rest holds no place; an empty text may also have no storage, which memmem must
    // not be handed.
    if (text.size() - from < part.bytes.size()) return std::nullopt;
    const void* hit = memmem(text.data() + from, text.size() - from, part.bytes.data(), part.bytes.size());
    if (hit == nullptr) return std::nullopt;
    return static_cast<size_t>(static_cast<const char*>(hit) - text.data()) + part.bytes.size();
  }
  if (part.tokens.size() > kShortPartTokens) return search_bits(part, text, from);
  const Token& first = part.tokens.front();
  const bool skip_to_first = first.kind == Kind::Char && first.ch < 0x80;
  for (size_t at = from; at < text.size();) {
    if (skip_to_first) {
      const void* hit = std::memchr(text.data() + at, static_cast<int>(first.ch), text.size() - at);
      if (hit == nullptr) return std::nullopt;
      at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    }
    if (auto end = match_at(part, text, at, true)) return end;
    next_char(text, at);
  }
  return std::nullopt;
}

// Shift-and: bit k of the state is set while the last k + 1 characters match the first k + 1 tokens.
// The tokens that take a character are worked out once per class of characters the text shows.
std::optional<size_t> GlobPattern::search_bits(const Part& part, std::string_view text, size_t from) const {
  const size_t length = part.tokens.size();
  const size_t words = (length + 63) / 64;
  std::vector<uint64_t> state(words, 0);
  std::vector<uint64_t> next(words, 0);
  std::vector<uint64_t> masks;
  std::array<uint32_t, 0x80> ascii_slot;
  ascii_slot.fill(UINT32_MAX);
  std::unordered_map<size_t, uint32_t> other_slot;
  const auto slot_of = [&](char32_t c) -> size_t {
    const size_t cls = char_class(c);
    uint32_t& slot = cls < 0x80 ? ascii_slot[cls] : other_slot.try_emplace(cls, UINT32_MAX).first->second;
    if (slot == UINT32_MAX) {
      slot = static_cast<uint32_t>(masks.size() / words);
      masks.resize(masks.size() + words, 0);
      uint64_t* mask = masks.data() + slot * words;
      for (size_t k = 0; k < length; ++k)
        if (token_accepts(part.tokens[k], c)) mask[k / 64] |= uint64_t{1} << (k % 64);
    }
    return slot * words;
  };
  const size_t last_word = (length - 1) / 64;
  const uint64_t last_bit = uint64_t{1} << ((length - 1) % 64);
  const ShiftAnd shift_and = shift_and_for_this_cpu();
  for (size_t at = from; at < text.size();) {
    const char32_t c = next_char(text, at);
    const size_t offset = slot_of(c);  // may grow the masks
    const uint64_t* mask = masks.data() + offset;
    shift_and(state.data(), next.data(), mask, words);
    state.swap(next);
    if (state[last_word] & last_bit) return at;
  }
  return std::nullopt;
}

// The last part, which must end with the text.
bool GlobPattern::matches_last(const Part& part, std::string_view text, size_t from) const {
  size_t start = text.size();
  if (part.literal) {
    const size_t bytes = part.bytes.size() - part.lead();
    if (bytes > text.size() - from) return false;
    start = text.size() - bytes;
  } else {
    for (size_t k = part.lead(); k < part.tokens.size(); ++k) {
      if (start <= from) return false;
      start = previous_char(text, start);
    }
  }
  if (part.gap == Gap::Components && start != from && text[start - 1] != '/') return false;
  return match_at(part, text, start, false) == text.size();
}

bool GlobPattern::matches(std::string_view text) const {
  const auto first = match_at(parts_.front(), text, 0, true);
  if (!first) return false;
  if (parts_.size() == 1) return *first == text.size();
  size_t at = *first;
  for (size_t k = 1; k + 1 < parts_.size(); ++k) {
    const auto end = find(parts_[k], text, at);
    if (!end) return false;
    at = *end;
  }
  return matches_last(parts_.back(), text, at);
}

}  // namespace corvane::rules
