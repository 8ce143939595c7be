// Secret masking rules for text, names, URLs and header values.

#include "base/secrets.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/unicode.h"
#include "base/url.h"

namespace corvane::base::secrets {
namespace {

enum class TermMatch : uint8_t { Contained, Exact };

struct Term {
  std::array<std::string_view, 2> words;
  int word_count;
  TermMatch match;
};

// Table order matters: the contained terms are tried first.
constexpr std::array<Term, 25> kTerms = {{
    {{"password"}, 1, TermMatch::Contained},
    {{"passwd"}, 1, TermMatch::Contained},
    {{"passphrase"}, 1, TermMatch::Contained},
    {{"authorization"}, 1, TermMatch::Contained},
    {{"cookie"}, 1, TermMatch::Contained},
    {{"token"}, 1, TermMatch::Contained},
    {{"secret"}, 1, TermMatch::Contained},
    {{"api", "key"}, 2, TermMatch::Contained},
    {{"private", "key"}, 2, TermMatch::Contained},
    {{"credit", "card"}, 2, TermMatch::Contained},
    {{"card", "number"}, 2, TermMatch::Contained},
    {{"pwd"}, 1, TermMatch::Exact},
    {{"pass"}, 1, TermMatch::Exact},
    {{"key"}, 1, TermMatch::Exact},
    {{"credential"}, 1, TermMatch::Exact},
    {{"signature"}, 1, TermMatch::Exact},
    {{"sig"}, 1, TermMatch::Exact},
    {{"session", "id"}, 2, TermMatch::Exact},
    {{"pan"}, 1, TermMatch::Exact},
    {{"cc"}, 1, TermMatch::Exact},
    {{"cc", "num"}, 2, TermMatch::Exact},
    {{"card", "no"}, 2, TermMatch::Exact},
    {{"cvv"}, 1, TermMatch::Exact},
    {{"cvc"}, 1, TermMatch::Exact},
    {{"security", "code"}, 2, TermMatch::Exact},
}};

std::string joined(const Term& term, std::string_view separator) {
  std::string out(term.words[0]);
  for (int i = 1; i < term.word_count; ++i) {
    out += separator;
    out += term.words[static_cast<std::size_t>(i)];
  }
  return out;
}

struct NormalizedTerms {
  std::vector<std::string> contained;
  std::vector<std::string> exact;
  std::string first_letters;  // of the contained terms
};

const NormalizedTerms& normalized_terms() {
  static const NormalizedTerms terms = [] {
    NormalizedTerms t;
    for (const Term& term : kTerms)
      (term.match == TermMatch::Contained ? t.contained : t.exact).push_back(joined(term, ""));
    for (const std::string& term : t.contained)
      if (!t.first_letters.contains(term[0])) t.first_letters += term[0];
    return t;
  }();
  return terms;
}

std::string build_alternation() {
  constexpr std::string_view kWrap = "[A-Za-z0-9_-]*";
  std::vector<std::string> alternatives;
  for (const Term& term : kTerms) {
    std::string body = joined(term, "[_-]?");
    alternatives.push_back(term.match == TermMatch::Contained ? std::string(kWrap) + body + std::string(kWrap)
                                                              : body);
  }
  std::sort(alternatives.begin(), alternatives.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  std::string out;
  for (const std::string& alternative : alternatives) {
    if (!out.empty()) out += '|';
    out += alternative;
  }
  return out;
}

// RE2's \s and \b are ASCII only, where these patterns mean Unicode. White space is spelt out as the
// Unicode White_Space class; word boundaries are tested in code around each match.
constexpr std::string_view kSpace =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

std::string space_class() {
  return "[" + std::string(kSpace) + "]";
}

struct Patterns {
  std::string alternation;
  std::unique_ptr<RE2> auth_scheme;
  std::unique_ptr<RE2> assignment;
  std::unique_ptr<RE2> xml;
  std::unique_ptr<RE2> jwt;
  // One Unicode word character (Alphabetic, marks, decimal digits, connector punctuation and the
  // join controls); the circled and squared Latin letters are Alphabetic but no letter category.
  std::unique_ptr<RE2> word_char;
};

std::unique_ptr<RE2> compile(const std::string& pattern, std::string_view what) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    // Fixed texts: failing here is a programming error, never something input can cause.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), re->error().c_str());
    std::abort();
  }
  return re;
}

const Patterns& patterns() {
  static std::once_flag once;
  static Patterns p;
  std::call_once(once, [] {
    p.alternation = build_alternation();
    const std::string s = space_class();
    p.auth_scheme = compile(
        "(?i)(?:(?P<token68>Bearer|Basic)" + s + "+[A-Za-z0-9._~+/=-]+|(?P<line>Digest)" + s + "+[^\\r\\n]+)",
        "valid auth-scheme regex");
    // The boundary after the name is tested in code too: the name's last character must be a word
    // character, since what follows it never is.
    p.assignment = compile("(?i)(" + p.alternation + ")(" + s + "*[:=]" + s + "*)(?:\"[^\"]*\"|'[^']*'|[^" +
                               std::string(kSpace) + "&,;]+)",
                           "valid sensitive-assignment regex");
    p.xml = compile("(?is)<(?:" + p.alternation + ")(?:" + s + "[^>]*)?>.*?</(?:" + p.alternation + ")>",
                    "valid sensitive-XML regex");
    p.jwt = compile("[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}", "valid JWT regex");
    p.word_char = compile(
        "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}"
        "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}]",
        "valid word-character regex");
  });
  return p;
}

re2::StringPiece piece(std::string_view text) {
  return {text.data(), text.size()};
}

// The length of the character at `pos`; an ill-formed byte counts as one.
std::size_t char_length(std::string_view text, std::size_t pos) {
  return base::decode_utf8_step(text, pos).length;
}

bool is_word_text(std::string_view ch) {
  if (ch.size() == 1) {
    const char c = ch[0];
    return base::is_ascii_alnum(c) || c == '_';
  }
  return RE2::FullMatch(piece(ch), *patterns().word_char);
}

bool word_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto step = base::decode_utf8_step(text, start);
  if (!step.valid || start + step.length != pos) return false;
  return is_word_text(text.substr(start, step.length));
}

bool word_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const auto step = base::decode_utf8_step(text, pos);
  return step.valid && is_word_text(text.substr(pos, step.length));
}

// The Unicode word boundary at `pos`, as \b means it.
bool is_word_boundary(std::string_view text, std::size_t pos) {
  return word_before(text, pos) != word_at(text, pos);
}

struct Match {
  std::size_t begin;
  std::size_t end;
  std::array<re2::StringPiece, 4> groups;
};

// The text after one pass; none when the pass replaced nothing, so that the common case copies nothing.
using PassResult = std::optional<std::string>;

// Replaces every non-overlapping match, left to right. `accept` may refuse a match (the engine would
// then have tried the next start) or shorten its end; it returns the end to use, or none.
// `groups` caps the groups asked for: a pattern whose groups the caller can tell from the whole match
// asks for none, which keeps RE2 on its DFA.
template <class Accept, class Replace>
PassResult replace_all(std::string_view text, const RE2& re, int groups, Accept accept, Replace replace) {
  // Most texts hold no match at all. Asked without groups, RE2 answers from its DFA, many times
  // faster than the search that fills groups, which then runs only where there is something to find.
  if (!re.Match(piece(text), 0, text.size(), RE2::UNANCHORED, nullptr, 0)) return std::nullopt;
  const int group_count = std::min({re.NumberOfCapturingGroups() + 1, groups + 1, 4});
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  Match m{};
  while (pos < text.size() &&
         re.Match(piece(text), pos, text.size(), RE2::UNANCHORED, m.groups.data(), group_count)) {
    m.begin = static_cast<std::size_t>(m.groups[0].data() - text.data());
    m.end = m.begin + m.groups[0].size();
    std::optional<std::size_t> end = accept(text, m);
    if (!end) {
      pos = m.begin + char_length(text, m.begin);
      continue;
    }
    out.append(text.substr(copied, m.begin - copied));
    replace(out, m);
    copied = pos = *end;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// The length of the white-space character at `pos`, as the patterns' space class has it; 0 for any
// other character.
std::size_t space_length(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
  const auto step = base::decode_utf8_step(text, pos);
  if (!step.valid) return 0;
  const char32_t v = step.value;
  const bool space = v == 0x85 || v == 0xA0 || v == 0x1680 || (v >= 0x2000 && v <= 0x200A) || v == 0x2028 ||
                     v == 0x2029 || v == 0x202F || v == 0x205F || v == 0x3000;
  return space ? step.length : 0;
}

// Where the run of white space from `pos` ends, at most at `end`.
std::size_t skip_space(std::string_view text, std::size_t pos, std::size_t end) {
  while (pos < end) {
    const std::size_t n = space_length(text, pos);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

// Where the scheme or member name that opens a match ends. Neither pattern's name can hold white
// space, ":" or "=", and both follow it with one of those, so the groups need no second search.
std::size_t name_end(std::string_view text, const Match& m) {
  std::size_t pos = m.begin;
  while (pos < m.end && text[pos] != ':' && text[pos] != '=' && space_length(text, pos) == 0)
    pos += char_length(text, pos);
  return pos;
}

PassResult redact_auth_schemes(std::string_view text) {
  return replace_all(
      text, *patterns().auth_scheme, 0,
      [](std::string_view t, const Match& m) -> std::optional<std::size_t> {
        if (!is_word_boundary(t, m.begin)) return std::nullopt;
        return m.end;
      },
      [text](std::string& out, const Match& m) {
        out += text.substr(m.begin, name_end(text, m) - m.begin);
        out += ' ';
        out += kRedacted;
      });
}

PassResult redact_assignments(std::string_view text) {
  return replace_all(
      text, *patterns().assignment, 0,
      [](std::string_view t, const Match& m) -> std::optional<std::size_t> {
        if (!is_word_boundary(t, m.begin) || !is_word_boundary(t, name_end(t, m))) return std::nullopt;
        return m.end;
      },
      [text](std::string& out, const Match& m) {
        // The name, then the separator: white space, one ":" or "=", white space.
        const std::size_t name = name_end(text, m);
        const std::size_t separator = skip_space(text, skip_space(text, name, m.end) + 1, m.end);
        out += text.substr(m.begin, separator - m.begin);
        out += kRedacted;
      });
}

PassResult redact_xml_elements(std::string_view text) {
  return replace_all(
      text, *patterns().xml, 0,
      [](std::string_view, const Match& m) -> std::optional<std::size_t> { return m.end; },
      [](std::string& out, const Match&) { out += kRedacted; });
}

PassResult redact_jwts(std::string_view text) {
  return replace_all(
      text, *patterns().jwt, 0,
      [](std::string_view t, const Match& m) -> std::optional<std::size_t> {
        if (!is_word_boundary(t, m.begin)) return std::nullopt;
        // The last segment is greedy: give characters back until a boundary follows, as the engine
        // would, but never below its ten characters.
        const std::size_t last_dot = t.substr(0, m.end).rfind('.');
        const std::size_t min_end = last_dot + 1 + 10;
        for (std::size_t end = m.end; end >= min_end; --end)
          if (is_word_boundary(t, end)) return end;
        return std::nullopt;
      },
      [](std::string& out, const Match&) { out += kRedacted; });
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

PassResult redact_card_numbers(std::string_view text) {
  // A card number has at least 13 digits: most texts are done after one count.
  if (std::count_if(text.begin(), text.end(), is_digit) < 13) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_digit(text[pos])) {
      pos += char_length(text, pos);
      continue;
    }
    // Gather up to 20 digits, stepping over spaces and hyphens between them.
    std::array<char, 20> digits{};
    std::size_t count = 0;
    std::size_t last_digit = pos;
    std::size_t i = pos;
    while (i < text.size() && count < digits.size()) {
      if (is_digit(text[i])) {
        digits[count++] = text[i];
        last_digit = i;
        ++i;
      } else if (text[i] == ' ' || text[i] == '-') {
        ++i;
      } else {
        break;
      }
    }
    if (is_card_number(std::string_view(digits.data(), count))) {
      out.append(text.substr(copied, pos - copied));
      out += kRedacted;
      copied = pos = last_digit + 1;
    } else {
      ++pos;
    }
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// Whether the auth-scheme pattern can match at all: one scan for the scheme names in any case. Under
// case folding "ſ" matches "s", and the white space after a name may be non-ASCII, so a text with any
// non-ASCII byte always goes to the pattern.
bool may_hold_auth_scheme(std::string_view text) {
  const auto at = [&](std::size_t i, std::string_view word) {
    return base::equals_ignore_ascii_case(text.substr(i, word.size()), word);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    if ((c == 'b' || c == 'B') && (at(i, "bearer") || at(i, "basic"))) return true;
    if ((c == 'd' || c == 'D') && at(i, "digest")) return true;
  }
  return false;
}

// Whether the JSON web token pattern can match at all: three runs of ten or more token characters
// joined by single dots, the middle one a whole run.
bool may_hold_jwt(std::string_view text) {
  const auto is_token_char = [](char c) { return base::is_ascii_alnum(c) || c == '_' || c == '-'; };
  // The runs met so far that can open a token: 0 none, 1 a long run just before a dot, 2 a long run,
  // a dot and a long whole run just before a second dot.
  int chain = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_token_char(text[pos])) {
      chain = 0;
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && is_token_char(text[pos])) ++pos;
    const bool long_run = pos - start >= 10;
    if (chain == 2 && long_run) return true;
    const bool dot_follows = pos < text.size() && text[pos] == '.';
    chain = !long_run || !dot_follows ? 0 : chain == 1 ? 2 : 1;
    if (dot_follows) ++pos;
  }
  return false;
}

// The text with every free-text secret replaced; none when it comes out unchanged. Most texts (short
// JSON values, header values) cannot hold an assignment, an element or a token: each pass runs only
// when the text has the bytes its pattern cannot match without.
std::optional<std::string> redacted_if_changed(std::string_view text) {
  std::optional<std::string> out;
  const auto current = [&]() -> std::string_view { return out ? std::string_view(*out) : text; };
  const auto apply = [&](PassResult next) {
    if (next) out = std::move(next);
  };
  const auto has = [](std::string_view t, char c) { return t.find(c) != std::string_view::npos; };
  if (may_hold_auth_scheme(text)) apply(redact_auth_schemes(text));
  if (has(current(), ':') || has(current(), '=')) apply(redact_assignments(current()));
  if (has(current(), '<')) apply(redact_xml_elements(current()));
  if (may_hold_jwt(current())) apply(redact_jwts(current()));
  apply(redact_card_numbers(current()));
  if (out && *out == text) out.reset();
  return out;
}

}  // namespace

// Each value hidden by name or passed through the free-text passes; true when any value changed.
bool redact_form_pairs(base::FormPairs& pairs) {
  bool changed = false;
  for (auto& [name, value] : pairs) {
    if (is_sensitive_name(name)) {
      if (value != kRedacted) {
        value = std::string(kRedacted);
        changed = true;
      }
    } else if (auto shown = redacted_if_changed(value)) {
      value = std::move(*shown);
      changed = true;
    }
  }
  return changed;
}

// 13 to 19 digits, not all one digit, passing the Luhn check.
bool is_card_number(std::string_view digits) {
  if (digits.size() < 13 || digits.size() > 19) return false;
  if (std::all_of(digits.begin(), digits.end(), [&](char c) { return c == digits.front(); })) return false;
  int sum = 0;
  bool double_it = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (double_it) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    double_it = !double_it;
  }
  return sum % 10 == 0;
}

const std::string& sensitive_name_alternation() {
  return patterns().alternation;
}

bool is_sensitive_name(std::string_view name) {
  // Names are short: normalise into a stack buffer, and a longer one on the heap.
  std::array<char, 64> small;
  std::string large;
  char* normalized = small.data();
  if (name.size() > small.size()) {
    large.resize(name.size());
    normalized = large.data();
  }
  std::size_t length = 0;
  for (const char c : name)
    if (base::is_ascii_alnum(c)) normalized[length++] = base::ascii_lowercase(c);
  if (length == 0) return false;
  const std::string_view text(normalized, length);
  const NormalizedTerms& terms = normalized_terms();
  for (std::size_t i = 0; i < length; ++i) {
    // Every contained term begins with one of these letters.
    if (!terms.first_letters.contains(text[i])) continue;
    const std::string_view rest = text.substr(i);
    for (const std::string& term : terms.contained)
      if (rest.starts_with(term)) return true;
  }
  return std::find(terms.exact.begin(), terms.exact.end(), text) != terms.exact.end();
}

RedactedText redact_text(std::string_view text) {
  if (auto out = redacted_if_changed(text)) return {std::move(*out), true};
  return {std::string(text), false};
}

std::string maybe_redact_url(std::string_view url, bool hide_sensitive) {
  if (!hide_sensitive) return std::string(url);
  auto parsed = base::parse_url(url);
  if (!parsed) return redact_text(url).text;
  const base::Url& u = *parsed;
  const std::string_view href = u.href();
  // Splice the components into the serialisation from the back, so earlier offsets stay valid.
  std::string out(href);
  const auto offset = [&](std::string_view part) {
    return static_cast<std::size_t>(part.data() - href.data());
  };
  if (const auto query = u.query()) {
    base::FormPairs pairs = base::parse_form_urlencoded(*query);
    redact_form_pairs(pairs);
    out.replace(offset(*query), query->size(), base::write_form_urlencoded(pairs));
  }
  if (!u.password().empty()) out.replace(offset(u.password()), u.password().size(), kUrlCredentialRedacted);
  if (!u.username().empty()) out.replace(offset(u.username()), u.username().size(), kUrlCredentialRedacted);
  return redact_text(out).text;
}

std::string redact_header_value(std::string_view name, std::string_view value, bool hide_sensitive) {
  if (!hide_sensitive) return std::string(value);
  if (is_sensitive_name(name)) return std::string(kRedacted);
  return redact_text(value).text;
}

}  // namespace corvane::base::secrets
