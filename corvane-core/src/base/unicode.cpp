// Unicode helpers over UTF-8 text.

#include "base/unicode.h"

#include "base/ascii.h"
#include "base/escape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvane::base {

namespace {

// Decodes UTF-8 one step at a time and builds trimming, splitting, validation, lossy repair and
// lower-casing on that step. Each scan advances by the step's length, which is at least 1 even for
// ill-formed bytes, so the loops end on any input. Runs of ASCII are skipped by ascii_prefix
// before the slower decoder is used. Case mapping looks characters up by binary search in the
// included tables of LowerRun and CodeRange entries, so those must stay sorted by their first
// value and must not overlap.
struct LowerRun {
  char32_t first;
  char32_t last;
  // Distance between the members of a run. With first 0x100, stride 2 and delta 1, 0x102 maps to
  // 0x103 while 0x101 is left alone. It must not be 0, as simple_lower takes a remainder by it.
  int stride;
  int delta;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "base/unicode_case_tables.inc"

}  // namespace

// With the bounds of the UTF-8 byte-sequence table, so that an ill-formed sequence ends at the
// first byte that cannot continue it.
Utf8Step decode_utf8_step(std::string_view s, std::size_t pos) {
  // The cast matters: a plain char may be negative, and the range tests below would then go wrong.
  // The caller guarantees pos < s.size().
  const auto b0 = static_cast<uint8_t>(s[pos]);
  if (b0 < 0x80) return {1, b0, true};
  std::size_t need;
  char32_t cp;
  uint8_t lower = 0x80;
  uint8_t upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;  // overlong
    if (b0 == 0xED) upper = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;  // overlong
    if (b0 == 0xF4) upper = 0x8F;  // above U+10FFFF
  } else {
    return {1, 0xFFFD, false};
  }
  std::size_t len = 1;
  for (; len <= need; ++len) {
    // Text that ends inside a sequence reports the bytes that were there, so a cut-off E2 82 is
    // one step of length 2.
    if (pos + len >= s.size()) return {len, 0xFFFD, false};
    const auto b = static_cast<uint8_t>(s[pos + len]);
    if (b < lower || b > upper) return {len, 0xFFFD, false};
    // Only the second byte has narrowed bounds; later ones take the full continuation range again.
    lower = 0x80, upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {len, cp, true};
}

namespace {

// Length of the leading run of ASCII bytes, eight at a time.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, in either byte order. The byte loop
    // below then finds the exact place inside the word.
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80) ++i;
  return i;
}

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  // upper_bound finds the first range that starts after c, so the only one that can hold c is the
  // range before it.
  const auto* it = std::upper_bound(std::begin(table), std::end(table), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= (it - 1)->last;
}

char32_t simple_lower(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                                    [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& run = *(it - 1);
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + run.delta);
}

// Whether the first character that is not case-ignorable, scanning forward from `pos`, is cased.
bool cased_after(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const Utf8Step step = decode_utf8_step(s, pos);
    if (!step.valid) return false;
    // The first character that is not case-ignorable settles the answer, so no text beyond it is
    // read.
    if (!in_ranges(kCaseIgnorable, step.value)) return in_ranges(kCased, step.value);
    pos += step.length;
  }
  return false;
}

}  // namespace

// The caller must pass a scalar value, as nothing is checked here. U+20AC takes the three-byte
// branch: 0xE0|2, 0x80|2 and 0x80|0x2C give E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8_step(text, begin);
    if (!step.valid || !is_white_space(step.value)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last scalar (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Step step = decode_utf8_step(text, start);
    // The length test rejects stray continuation bytes. For a space followed by 0x80, the step
    // back lands on the space, which decodes with length 1 while two bytes were passed, so both
    // stay.
    if (!step.valid || step.length != end - start || !is_white_space(step.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_step(text, pos);
    if (step.valid && is_white_space(step.value)) {
      // npos in start means that no piece is open, which is how a run of several spaces yields no
      // empty pieces.
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += step.length;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // When no line feed was found this goes one past the size and ends the loop. "a\n\nb" gives
    // "a", "" and "b".
    start = end + 1;
  }
  return lines;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    pos += ascii_prefix(bytes.substr(pos));
    if (pos == bytes.size()) break;
    const Utf8Step step = decode_utf8_step(bytes, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::size_t count_scalar_values(std::string_view text) {
  if (is_valid_utf8(text)) {
    // In valid text each character has exactly one byte that is not a continuation byte, so
    // counting those is enough.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
  }
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_utf8_step(text, pos).length;
  return count;
}

LossyUtf8 decode_utf8_lossy(std::string_view bytes) {
  LossyUtf8 result;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    pos += ascii_prefix(bytes.substr(pos));
    if (pos == bytes.size()) break;
    const Utf8Step step = decode_utf8_step(bytes, pos);
    if (!step.valid) break;
    pos += step.length;
  }
  if (pos == bytes.size()) {
    result.borrowed_ = bytes;
    return result;
  }
  std::string out;
  // A one-byte subpart grows to three bytes, so the spare 16 covers eight of those before the
  // string has to grow.
  out.reserve(bytes.size() + 16);
  out.append(bytes.substr(0, pos));
  while (pos < bytes.size()) {
    const Utf8Step step = decode_utf8_step(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += step.length;
  }
  result.owned_ = std::move(out);
  return result;
}

std::string to_utf8_lossy(std::string_view bytes) {
  return decode_utf8_lossy(bytes).to_string();
}

void make_valid_utf8(std::string& text) {
  // Nearly every header value is ASCII: one pass tells, with nothing to build.
  if (ascii_prefix(text) == text.size()) return;
  auto decoded = decode_utf8_lossy(text);
  // When something was replaced, decoded owns its text, so overwriting the bytes it was decoded
  // from does no harm.
  if (decoded.replaced()) text = decoded.to_string();
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_step(text, pos);
    if (step.valid && is_control_character(step.value)) return true;
    pos += step.length;
  }
  return false;
}

std::string debug_quoted(std::string_view text) {
  return escape::quoted(text, escape::kErrorText);
}

std::string to_lowercase(std::string_view text) {
  if (ascii_prefix(text) == text.size()) return ascii_lowercase(text);
  std::string out;
  out.reserve(text.size());
  // Whether the last character that is not case-ignorable was cased: a capital sigma after a cased
  // letter and before no cased letter ends a word and takes the final form.
  bool cased_before = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<uint8_t>(text[pos]);
    if (byte < 0x80) {
      // ASCII letters are cased; ' . : ^ ` are the case-ignorable ASCII characters.
      const char lower = ascii_lowercase(static_cast<char>(byte));
      out += lower;
      if (lower >= 'a' && lower <= 'z') {
        cased_before = true;
      } else if (byte != '\'' && byte != '.' && byte != ':' && byte != '^' && byte != '`') {
        cased_before = false;
      }
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_step(text, pos);
    if (!step.valid) {
      out.append(text.substr(pos, step.length));
      cased_before = false;
      pos += step.length;
      continue;
    }
    const char32_t c = step.value;
    if (c == 0x130) {
      out.append("i\xCC\x87");
    } else if (c == 0x3A3) {
      // A sigma at the end of "ΟΔΟΣ" has a cased letter before it and none after, so it becomes
      // U+03C2. A lone sigma has nothing before it and becomes U+03C3.
      append_utf8(out, cased_before && !cased_after(text, pos + step.length) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(c));
    }
    // Updated only after c is mapped, since the sigma rule needs the state before c.
    // Case-ignorable characters leave the flag as it was, so an apostrophe does not end a word.
    if (!in_ranges(kCaseIgnorable, c)) cased_before = in_ranges(kCased, c);
    pos += step.length;
  }
  return out;
}

}  // namespace corvane::base
