// The one string escaper.

#include "base/escape.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "base/ascii.h"
#include "base/unicode.h"

namespace corvane::base::escape {
namespace {

struct Named {
  char raw;
  char letter;
};

// The controls (and DEL when `escape_del`) as numeric escapes, then the named ones over them.
template <std::size_t N>
constexpr std::array<char, 128> ascii_table(const Named (&named)[N], bool escape_del) {
  std::array<char, 128> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = kNumeric;
  if (escape_del) table[0x7F] = kNumeric;
  for (const Named& n : named) table[static_cast<unsigned char>(n.raw)] = n.letter;
  return table;
}

constexpr Named kJsonNamed[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
constexpr Named kErrorTextNamed[] = {{'"', '"'}, {'\\', '\\'}, {'\t', 't'}, {'\r', 'r'}, {'\n', 'n'}};
constexpr Named kJsonErrorTextNamed[] = {{'"', '"'},  {'\\', '\\'}, {'\n', 'n'},
                                         {'\r', 'r'}, {'\t', 't'},  {'\0', '0'}};
constexpr Named kScriptStringNamed[] = {{'"', '"'},  {'\\', '\\'}, {'\n', 'n'},
                                        {'\r', 'r'}, {'\t', 't'},  {'\0', '0'}};
constexpr Named kScriptCharNamed[] = {{'\'', '\''}, {'\\', '\\'}, {'\n', 'n'},
                                      {'\r', 'r'},  {'\t', 't'},  {'\0', '0'}};

// Characters a reader could not see or could mistake for layout (beyond ASCII).
bool unprintable(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

void append_numeric(std::string& out, char32_t c, Numeric numeric) {
  if (numeric == Numeric::Json4) {
    const char esc[6] = {'\\', 'u', '0', '0', hex_digit(c >> 4), hex_digit(c)};
    out.append(esc, sizeof esc);
    return;
  }
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
}

}  // namespace

constinit const Format kJson{'"', ascii_table(kJsonNamed, false), Numeric::Json4, nullptr};
constinit const Format kErrorText{'"', ascii_table(kErrorTextNamed, true), Numeric::Braced, unprintable};
constinit const Format kJsonErrorText{'"', ascii_table(kJsonErrorTextNamed, true), Numeric::Braced, nullptr};
constinit const Format kScriptString{'"', ascii_table(kScriptStringNamed, false), Numeric::Braced, nullptr};
constinit const Format kScriptChar{'\'', ascii_table(kScriptCharNamed, false), Numeric::Braced, nullptr};

void append_quoted(std::string& out, std::string_view text, const Format& format) {
  out += format.quote;
  // Stretches that need no escape are copied whole.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const char action = format.ascii[c];
      if (action == kKeep) {
        ++i;
        continue;
      }
      out.append(text.data() + run, i - run);
      if (action == kNumeric) {
        append_numeric(out, c, format.numeric);
      } else {
        out += '\\';
        out += action;
      }
      run = ++i;
      continue;
    }
    if (format.escapes_scalar == nullptr) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8_step(text, i);
    if (step.valid && !format.escapes_scalar(step.value)) {
      i += step.length;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (step.valid) {
      append_numeric(out, step.value, format.numeric);
    } else {
      for (std::size_t k = 0; k < step.length; ++k) out += "\xEF\xBF\xBD";
    }
    i += step.length;
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
  out += format.quote;
}

std::string quoted(std::string_view text, const Format& format) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, format);
  return out;
}

}  // namespace corvane::base::escape
