// Turns script source text into tokens with their positions.

#include "script/lexer.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "base/ascii.h"

namespace corvane::script {

namespace {

// Source text is walked once, left to right, and cut into a list of tokens that ends in an Eof
// token. The loop in run skips blanks and comments, notes the position, then lets lex_one choose a
// reader by the first character; that reader fills in the token and leaves the cursor just past
// it. The readers share one cursor, an offset with its line and column, which moves only through
// advance, so positions stay in step with the text. The first error throws ParseFailure and no
// partial list comes back. The keyword and punctuation tables serve both directions: text to kind
// when reading, and kind to text in token_spelling.
const std::unordered_map<std::string_view, Tok>& keywords() {
  // Built on the first call and kept for the life of the program. The keys are views of string
  // literals, so they never dangle.
  static const std::unordered_map<std::string_view, Tok> table = {
      {"let", Tok::Let},     {"const", Tok::Const},       {"fn", Tok::Fn},         {"if", Tok::If},
      {"else", Tok::Else},   {"switch", Tok::Switch},     {"while", Tok::While},   {"loop", Tok::Loop},
      {"do", Tok::Do},       {"until", Tok::Until},       {"for", Tok::For},       {"in", Tok::In},
      {"break", Tok::Break}, {"continue", Tok::Continue}, {"return", Tok::Return}, {"throw", Tok::Throw},
      {"try", Tok::Try},     {"catch", Tok::Catch},       {"import", Tok::Import}, {"export", Tok::Export},
      {"as", Tok::As},       {"private", Tok::Private},   {"true", Tok::True},     {"false", Tok::False},
      {"this", Tok::This},   {"global", Tok::Global},
  };
  return table;
}

// One row of the punctuation table. lex_one takes the first row whose text matches, so the place
// of a row matters as much as its content.
struct Punct {
  std::string_view text;
  Tok kind;
};

// Longest spellings first, so the first match is the longest.
constexpr Punct kPuncts[] = {
    {"**=", Tok::StarStarAssign},
    {"<<=", Tok::ShlAssign},
    {">>=", Tok::ShrAssign},
    {"..=", Tok::DotDotEq},
    {"#{", Tok::MapStart},
    {"::", Tok::DoubleColon},
    {"?.", Tok::QDot},
    {"?[", Tok::QBracket},
    {"..", Tok::DotDot},
    {"=>", Tok::Arrow},
    {"||", Tok::PipePipe},
    {"&&", Tok::AmpAmp},
    {"**", Tok::StarStar},
    {"<<", Tok::Shl},
    {">>", Tok::Shr},
    {"==", Tok::EqEq},
    {"!=", Tok::NotEq},
    {"<=", Tok::Le},
    {">=", Tok::Ge},
    {"??", Tok::QQ},
    {"+=", Tok::PlusAssign},
    {"-=", Tok::MinusAssign},
    {"*=", Tok::StarAssign},
    {"/=", Tok::SlashAssign},
    {"%=", Tok::PercentAssign},
    {"&=", Tok::AmpAssign},
    {"|=", Tok::PipeAssign},
    {"^=", Tok::CaretAssign},
    {"(", Tok::LParen},
    {")", Tok::RParen},
    {"[", Tok::LBracket},
    {"]", Tok::RBracket},
    {"{", Tok::LBrace},
    {"}", Tok::RBrace},
    {",", Tok::Comma},
    {";", Tok::Semi},
    {":", Tok::Colon},
    {".", Tok::Dot},
    {"|", Tok::Pipe},
    {"&", Tok::Amp},
    {"^", Tok::Caret},
    {"+", Tok::Plus},
    {"-", Tok::Minus},
    {"*", Tok::Star},
    {"/", Tok::Slash},
    {"%", Tok::Percent},
    {"!", Tok::Bang},
    {"=", Tok::Assign},
    {"<", Tok::Lt},
    {">", Tok::Gt},
};

// Names are ASCII only. A letter such as é starts no token and ends up in the "Unexpected" error
// of lex_one.
bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) {
  return is_ident_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads one source text once. It holds a view, so the source must outlive the lexer, but the
// tokens own their strings and may outlive both.
class Lexer {
 public:
  Lexer(std::string_view src, Position start) : src_(src), line_(start.line), col_(start.column) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    // A "#!" line is skipped only at the very start of the source. Its newline is left for
    // skip_space_and_comments, so the line count stays right.
    if (src_.starts_with("#!")) {
      while (!at_end() && peek() != '\n') advance();
    }
    for (;;) {
      // Blanks go first, so the position taken next is that of the token itself and, at the end,
      // Eof sits after trailing blanks and comments.
      skip_space_and_comments();
      Token t;
      t.pos = here();
      if (at_end()) {
        t.kind = Tok::Eof;
        out.push_back(std::move(t));
        return out;
      }
      lex_one(t);
      out.push_back(std::move(t));
    }
  }

 private:
  // Being noreturn, it can end a branch that would otherwise have to return a value, as in the
  // default case of read_escape.
  [[noreturn]] void fail(std::string message, Position pos) { throw ParseFailure{{std::move(message), pos}}; }

  bool at_end() const { return i_ >= src_.size(); }
  // Gives '\0' past the end, so looking ahead needs no bounds check. A real NUL in the source
  // looks the same, which is why loops ask at_end as well.
  char peek(size_t ahead = 0) const { return i_ + ahead < src_.size() ? src_[i_ + ahead] : '\0'; }
  Position here() const { return {line_, col_}; }

  // The caller must make sure a character is left, since nothing is checked here. UTF-8
  // continuation bytes (0x80 to 0xBF) do not move the column, so a two-byte é counts as one
  // column.
  void advance() {
    char c = src_[i_++];
    if (c == '\n') {
      ++line_;
      col_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++col_;
    }
  }

  void skip_space_and_comments() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        advance();
      } else if (c == '/' && peek(1) == '/') {
        while (!at_end() && peek() != '\n') advance();
      } else if (c == '/' && peek(1) == '*') {
        // Kept so that an unterminated comment is reported where it opens, not at the end of the
        // source.
        Position start = here();
        advance();
        advance();
        int depth = 1;
        while (depth > 0) {
          if (at_end()) fail("Open comment is not terminated", start);
          if (peek() == '/' && peek(1) == '*') {
            advance();
            advance();
            ++depth;
          } else if (peek() == '*' && peek(1) == '/') {
            advance();
            advance();
            --depth;
          } else {
            advance();
          }
        }
      } else {
        return;
      }
    }
  }

  // Reads one UTF-8 character; an ill-formed byte stands for itself as U+FFFD.
  char32_t read_char() {
    auto b0 = static_cast<unsigned char>(peek());
    advance();
    // The lead byte tells how many continuation bytes follow. A byte from 0x80 to 0xBF cannot
    // lead, so the next line turns it into U+FFFD.
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
    if (b0 >= 0x80 && extra == 0) return 0xFFFD;
    char32_t c = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 0; k < extra; ++k) {
      auto b = static_cast<unsigned char>(peek());
      // The byte that does not fit is not consumed, so it is read again as the start of the next
      // character.
      if ((b & 0xC0) != 0x80) return 0xFFFD;
      advance();
      // Each continuation byte adds six bits. For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC.
      c = (c << 6) | (b & 0x3F);
    }
    return c;
  }

  // Expects a character at the cursor and t.pos already set by run. Every path consumes at least
  // one character or throws, which is what lets the loop in run come to an end.
  void lex_one(Token& t) {
    char c = peek();
    if (is_digit(c)) return lex_number(t);
    if (is_ident_start(c)) {
      size_t start = i_;
      while (!at_end() && is_ident_char(peek())) advance();
      t.text = std::string(src_.substr(start, i_ - start));
      // The whole word is read before the lookup, so "format" is an identifier and not "for" with
      // a rest. Keywords keep their spelling in text too.
      auto kw = keywords().find(t.text);
      t.kind = kw == keywords().end() ? Tok::Ident : kw->second;
      return;
    }
    if (c == '"') return lex_string(t);
    if (c == '`') return lex_backtick(t);
    if (c == '\'') return lex_char(t);
    for (const auto& p : kPuncts) {
      // For "**=" the three-character row matches before "**" and "*" are tried. A lone "?" or "#"
      // has no row and falls through to the error below.
      if (src_.substr(i_).starts_with(p.text)) {
        for (size_t k = 0; k < p.text.size(); ++k) advance();
        t.kind = p.kind;
        t.text = std::string(p.text);
        return;
      }
    }
    // Taken before read_char moves the cursor. Reading a whole character keeps a multi-byte one
    // from being cut in the message.
    Position pos = here();
    std::string bad;
    append_utf8(bad, read_char());
    fail("Unexpected '" + bad + "'", pos);
  }

  void lex_number(Token& t) {
    size_t start = i_;
    Position pos = here();
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b')) {
      int base = peek(1) == 'x' ? 16 : peek(1) == 'o' ? 8 : 2;
      advance();
      advance();
      std::string digits;
      // Takes letters and digits beyond the base as well, so that "0b102" fails as one bad number
      // instead of splitting into two tokens.
      while (!at_end() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_')) {
        if (peek() != '_') digits.push_back(peek());
        advance();
      }
      uint64_t v = 0;
      // from_chars stops at the first character that does not fit the base, so p short of the end
      // means a wrong digit. A bare "0x" is caught by the empty check.
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
        fail("Invalid number: '" + std::string(src_.substr(start, i_ - start)) + "'", pos);
      // Hex, octal and binary literals are bit patterns: 0xFFFFFFFFFFFFFFFF is -1.
      t.kind = Tok::Int;
      t.int_value = static_cast<int64_t>(v);
      return;
    }
    std::string digits;
    bool is_float = false;
    // Drops underscores while copying, so 1_000 is converted as 1000. Error messages use the
    // source text, where they remain.
    auto take_digits = [&] {
      while (!at_end() && (is_digit(peek()) || peek() == '_')) {
        if (peek() != '_') digits.push_back(peek());
        advance();
      }
    };
    take_digits();
    // A dot belongs to the number only when a digit follows. "1..5" therefore gives 1, "..", 5,
    // and "1.abs" gives 1, ".", abs.
    if (peek() == '.' && is_digit(peek(1))) {
      is_float = true;
      digits.push_back('.');
      advance();
      take_digits();
    }
    // The exponent is taken only if a digit follows, with or without a sign. In "1e" the e stays
    // unread and the check for trailing letters rejects the number.
    if ((peek() == 'e' || peek() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      is_float = true;
      digits.push_back('e');
      advance();
      if (peek() == '+' || peek() == '-') {
        digits.push_back(peek());
        advance();
      }
      take_digits();
    }
    // A number may not run into a name: "12ab" is consumed to its end so that the message shows
    // all of it.
    if (!at_end() && is_ident_start(peek())) {
      while (!at_end() && is_ident_char(peek())) advance();
      fail("Invalid number: '" + std::string(src_.substr(start, i_ - start)) + "'", pos);
    }
    if (is_float) {
      double d = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
      // A literal too large for a double, such as 1e999, is an error and does not become infinity.
      if (ec != std::errc() || !std::isfinite(d))
        fail("Invalid number: '" + std::string(src_.substr(start, i_ - start)) + "'", pos);
      t.kind = Tok::Float;
      t.float_value = d;
      return;
    }
    int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    t.kind = Tok::Int;
    // The magnitude of INT64_MIN is one more than INT64_MAX, so it does not fit before the minus
    // is applied. This is the only number token given a text, which marks it out from the others.
    if (ec == std::errc::result_out_of_range && digits == "9223372036854775808") {
      // Only valid after a minus sign; the parser decides.
      t.int_value = INT64_MIN;
      t.text = std::string(src_.substr(start, i_ - start));
      return;
    }
    if (ec != std::errc()) fail("Invalid number: '" + std::string(src_.substr(start, i_ - start)) + "'", pos);
    t.int_value = v;
  }

  // Reads the escape after a backslash; returns false for a line continuation.
  bool read_escape(std::string& out, Position pos) {
    char e = peek();
    if (at_end()) fail("Open string is not terminated", pos);
    // Worked out before advance, while the cursor is just past the backslash. That is one column
    // wide and on the same line, so subtracting one is exact.
    Position esc_pos{line_, col_ - 1};  // the backslash
    advance();
    switch (e) {
      case 'n':
        out.push_back('\n');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case '0':
        out.push_back('\0');
        return true;
      case '\\':
      case '"':
      case '\'':
        out.push_back(e);
        return true;
      case '\n':
        // A backslash at the end of a line joins the next line, without its indentation.
        while (peek() == ' ' || peek() == '\t') advance();
        return false;
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        std::string seq(1, e);
        for (int k = 0; k < n; ++k) {
          char h = peek();
          const int d = base::hex_digit_value(h);
          if (d < 0) fail("Invalid escape sequence: '\\" + seq + "'", esc_pos);
          seq.push_back(h);
          advance();
          v = v * 16 + static_cast<uint32_t>(d);
        }
        // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form.
        // Eight hex digits just fit in v, so it cannot wrap before this test.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
          fail("Invalid escape sequence: '\\" + seq + "'", esc_pos);
        append_utf8(out, v);
        return true;
      }
      default: {
        std::string seq;
        seq.push_back(e);
        fail("Invalid escape sequence: '\\" + seq + "'", esc_pos);
      }
    }
  }

  void lex_string(Token& t) {
    Position pos = here();
    advance();
    std::string out;
    for (;;) {
      if (at_end()) fail("Open string is not terminated", pos);
      char c = peek();
      if (c == '"') {
        advance();
        break;
      }
      // A raw newline ends the string with an error. One after a backslash never gets here,
      // because read_escape consumes it.
      if (c == '\n') fail("Open string is not terminated", pos);
      if (c == '\\') {
        advance();
        // The result is not needed: a line continuation has added nothing to out, and the loop
        // simply goes on.
        read_escape(out, pos);
        continue;
      }
      // Bytes are copied as they stand, so a multi-byte character passes through one byte at a
      // time.
      out.push_back(c);
      advance();
    }
    t.kind = Tok::String;
    t.text = std::move(out);
  }

  void lex_char(Token& t) {
    Position pos = here();
    advance();
    std::string buf;
    if (peek() == '\\') {
      advance();
      read_escape(buf, pos);
    } else if (!at_end() && peek() != '\'' && peek() != '\n') {
      append_utf8(buf, read_char());
    }
    // Rejects the empty '' as well as 'ab', where a second character stands in place of the quote.
    // A line continuation leaves buf empty and fails here too.
    if (peek() != '\'' || buf.empty()) {
      while (!at_end() && peek() != '\'' && peek() != '\n') advance();
      fail("Invalid character: '" + buf + "'", pos);
    }
    advance();
    // Decode the single character gathered in buf.
    auto b0 = static_cast<unsigned char>(buf[0]);
    char32_t c = b0;
    if (buf.size() > 1) {
      // buf holds one encoded character, so its length gives the number of continuation bytes. For
      // é (C3 A9), c starts as 3 and becomes 0xE9.
      int extra = static_cast<int>(buf.size()) - 1;
      c = extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
      for (size_t k = 1; k < buf.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(buf[k]) & 0x3F);
    }
    t.kind = Tok::Char;
    t.char_value = c;
  }

  // `...${expr}...`: raw text (no escapes), "``" stands for one back-tick.
  void lex_backtick(Token& t) {
    Position pos = here();
    advance();
    InterpPart lit;
    for (;;) {
      if (at_end()) fail("Open string is not terminated", pos);
      char c = peek();
      if (c == '`') {
        // A doubled back-tick must be tested before the closing one, or the string would end at
        // its first half.
        if (peek(1) == '`') {
          lit.text.push_back('`');
          advance();
          advance();
          continue;
        }
        advance();
        break;
      }
      if (c == '$' && peek(1) == '{') {
        // Empty literals are left out, so `${a}${b}` gives two expression parts and an empty
        // string gives no parts.
        if (!lit.text.empty()) t.parts.push_back(std::move(lit));
        lit = InterpPart{};
        advance();
        advance();
        InterpPart expr;
        expr.is_expr = true;
        // The position right after "${". Together with the part's text it is what tokenize needs
        // to report places in the whole script.
        expr.pos = here();
        size_t start = i_;
        // Counts braces so that a map or block inside the expression does not end it: in "${ #{a:
        // 1} }" the depth goes 1, 2, 1, 0.
        int depth = 1;
        while (depth > 0) {
          if (at_end()) fail("Open string is not terminated", pos);
          char d = peek();
          if (d == '{') ++depth;
          if (d == '}') --depth;
          if (d == '"' || d == '\'') {
            // Skip quoted text so its braces do not count.
            char q = d;
            advance();
            while (!at_end() && peek() != q && peek() != '\n') {
              // A backslash is passed together with the character after it, so an escaped quote
              // does not end the skipped text.
              if (peek() == '\\') advance();
              if (!at_end()) advance();
            }
            if (!at_end()) advance();
            continue;
          }
          // At the closing brace the cursor stays put, so the substr below leaves the brace out.
          if (depth > 0) advance();
        }
        expr.text = std::string(src_.substr(start, i_ - start));
        advance();  // the closing brace
        t.parts.push_back(std::move(expr));
        continue;
      }
      lit.text.push_back(c);
      advance();
    }
    if (!lit.text.empty()) t.parts.push_back(std::move(lit));
    t.kind = Tok::Interp;
  }

  std::string_view src_;
  size_t i_ = 0;
  uint32_t line_;
  uint32_t col_;
};

}  // namespace

// Pass the position of the first character when source is a piece of a larger script, so that
// tokens and errors point into that script.
std::vector<Token> tokenize(std::string_view source, Position start) {
  return Lexer(source, start).run();
}

// Names a kind for messages. Kinds whose text varies get a general word; the others are found by
// searching the two tables, with "?" if neither has the kind. The views point at literals and stay
// valid.
std::string_view token_spelling(Tok kind) {
  switch (kind) {
    case Tok::Eof:
      return "end of script";
    case Tok::Int:
    case Tok::Float:
      return "number";
    case Tok::Char:
      return "character";
    case Tok::String:
    case Tok::Interp:
      return "string";
    case Tok::Ident:
      return "identifier";
    default:
      break;
  }
  for (const auto& [text, k] : keywords())
    if (k == kind) return text;
  for (const auto& p : kPuncts)
    if (p.kind == kind) return p.text;
  return "?";
}

}  // namespace corvane::script
