// The URL patterns of rules.

#include "rules/glob.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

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

std::string syntax_error(size_t position, std::string_view reason) {
  return fmt::format("Pattern syntax error near position {}: {}", position, reason);
}

bool is_star(GlobPattern::Kind kind) {
  return kind == GlobPattern::Kind::AnySequence || kind == GlobPattern::Kind::AnyRecursive;
}

// A set of pattern positions, on the stack for every pattern a person writes.
class PositionSet {
 public:
  explicit PositionSet(size_t positions) : words_((positions + 63) / 64) {
    if (words_ > inline_.size()) heap_ = std::make_unique<uint64_t[]>(words_);
    clear();
  }
  void clear() { std::fill_n(data(), words_, uint64_t{0}); }
  void set(size_t i) { data()[i / 64] |= uint64_t{1} << (i % 64); }
  bool test(size_t i) const { return (data()[i / 64] >> (i % 64)) & 1U; }
  bool empty() const {
    return std::all_of(data(), data() + words_, [](uint64_t w) { return w == 0; });
  }
  void swap(PositionSet& other) {
    std::swap_ranges(inline_.begin(), inline_.end(), other.inline_.begin());
    heap_.swap(other.heap_);
  }
  // Calls `visit(i)` for every position in the set, in increasing order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (size_t w = 0; w < words_; ++w) {
      for (uint64_t bits = data()[w]; bits != 0; bits &= bits - 1)
        visit(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
    }
  }

 private:
  uint64_t* data() { return heap_ ? heap_.get() : inline_.data(); }
  const uint64_t* data() const { return heap_ ? heap_.get() : inline_.data(); }
  size_t words_;
  std::array<uint64_t, 8> inline_{};
  std::unique_ptr<uint64_t[]> heap_;
};

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  GlobPattern out;
  out.text_ = std::string(pattern);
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
    out.tokens_.push_back(token);
  };

  size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    if (c == U'?') {
      out.tokens_.push_back({Kind::AnyChar});
      ++i;
    } else if (c == U'*') {
      const size_t run_start = i;
      while (i < n && chars[i] == U'*') ++i;
      const size_t run = i - run_start;
      if (run > 2) return std::unexpected(syntax_error(run_start + 2, kWildcards));
      if (run == 1) {
        out.tokens_.push_back({Kind::AnySequence});
        continue;
      }
      if (run_start != 0 && chars[run_start - 1] != U'/')
        return std::unexpected(syntax_error(run_start - 1, kRecursive));
      if (i < n) {
        if (chars[i] != U'/') return std::unexpected(syntax_error(i, kRecursive));
        ++i;  // the "/" after "**" belongs to it
      }
      // "**/**/" is one recursive wildcard.
      if (out.tokens_.empty() || out.tokens_.back().kind != Kind::AnyRecursive)
        out.tokens_.push_back({Kind::AnyRecursive});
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
      out.tokens_.push_back({Kind::Char, c});
      ++i;
    }
  }
  // A cheap substring test turns most texts away before the position sets run.
  std::string run;
  const auto end_run = [&] {
    if (run.size() > out.required_.size()) out.required_ = run;
    run.clear();
  };
  for (const Token& token : out.tokens_) {
    if (token.kind != Kind::Char || token.ch >= kIllFormed) {
      end_run();
      continue;
    }
    base::append_utf8(run, token.ch);
  }
  end_run();
  if (out.tokens_.size() < 64) {
    const size_t n = out.tokens_.size();
    out.enter_masks_.assign(n + 1, 0);
    out.enter_masks_[n] = uint64_t{1} << n;
    for (size_t k = n; k-- > 0;) {
      out.enter_masks_[k] = uint64_t{1} << k;
      if (is_star(out.tokens_[k].kind)) out.enter_masks_[k] |= out.enter_masks_[k + 1];
    }
  }
  out.literal_only_ =
      std::none_of(out.tokens_.begin(), out.tokens_.end(), [](const Token& t) { return is_star(t.kind); });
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

bool GlobPattern::match_literal(std::string_view text) const {
  size_t at = 0;
  for (const Token& token : tokens_) {
    if (at >= text.size() || !token_accepts(token, next_char(text, at))) return false;
  }
  return at == text.size();
}

// The position-set walk below on one machine word.
bool GlobPattern::match_small(std::string_view text) const {
  const size_t n = tokens_.size();
  uint64_t current = enter_masks_[0];
  for (size_t at = 0; at < text.size();) {
    const char32_t c = next_char(text, at);
    uint64_t next = 0;
    for (uint64_t bits = current & ~(uint64_t{1} << n); bits != 0; bits &= bits - 1) {
      const auto k = static_cast<size_t>(__builtin_ctzll(bits));
      const Token& token = tokens_[k];
      if (token.kind == Kind::AnySequence) {
        next |= enter_masks_[k];
      } else if (token.kind == Kind::AnyRecursive) {
        next |= uint64_t{1} << k;
        if (c == U'/') next |= enter_masks_[k + 1];
      } else if (token_accepts(token, c)) {
        next |= enter_masks_[k + 1];
      }
    }
    if (next == 0) return false;
    current = next;
  }
  if (current & (uint64_t{1} << n)) return true;
  for (uint64_t bits = current; bits != 0; bits &= bits - 1) {
    const auto k = static_cast<size_t>(__builtin_ctzll(bits));
    if (tokens_[k].kind == Kind::AnyRecursive && (enter_masks_[k + 1] & (uint64_t{1} << n))) return true;
  }
  return false;
}

bool GlobPattern::matches(std::string_view text) const {
  if (literal_only_) return match_literal(text);
  if (!required_.empty() && text.find(required_) == std::string_view::npos) return false;
  if (!enter_masks_.empty()) return match_small(text);
  const size_t n = tokens_.size();
  PositionSet current(n + 1);
  PositionSet next(n + 1);
  // Entering a position also enters every position after a run of wildcards, which may match
  // nothing.
  const auto enter = [&](PositionSet& set, size_t k) {
    for (; k < n; ++k) {
      set.set(k);
      if (!is_star(tokens_[k].kind)) return;
    }
    set.set(n);
  };
  enter(current, 0);
  for (size_t at = 0; at < text.size();) {
    const char32_t c = next_char(text, at);
    next.clear();
    current.for_each([&](size_t k) {
      if (k == n) return;
      const Token& token = tokens_[k];
      if (token.kind == Kind::AnySequence) {
        enter(next, k);
      } else if (token.kind == Kind::AnyRecursive) {
        // Consumes whole components: the pattern goes on only right after a "/".
        next.set(k);
        if (c == U'/') enter(next, k + 1);
      } else if (token_accepts(token, c)) {
        enter(next, k + 1);
      }
    });
    if (next.empty()) return false;
    current.swap(next);
  }
  if (current.test(n)) return true;
  // At the end of the text "**" takes the rest, as long as only wildcards follow it.
  bool accepted = false;
  current.for_each([&](size_t k) {
    if (k == n || tokens_[k].kind != Kind::AnyRecursive) return;
    bool rest_stars = true;
    for (size_t j = k + 1; j < n && rest_stars; ++j) rest_stars = is_star(tokens_[j].kind);
    accepted = accepted || rest_stars;
  });
  return accepted;
}

}  // namespace corvane::rules
